// REST routes of the OpenVPN client.
#pragma once

#include "web/http.h"

namespace vesk::vpn::restapi {

web::Task<web::Response> post_api_vpn_openvpn(web::Request& req);
web::Task<web::Response> delete_api_vpn_openvpn(web::Request& req);
web::Task<web::Response> post_api_vpn_up(web::Request& req);
web::Task<web::Response> post_api_vpn_down(web::Request& req);

}  // namespace vesk::vpn::restapi
