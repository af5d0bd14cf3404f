// REST routes of the DHCP server.
#pragma once

#include "web/http.h"

namespace vesk::dhcp::restapi {

web::Task<web::Response> get_api_dhcp(web::Request& req);
web::Task<web::Response> post_api_dhcp(web::Request& req);
web::Task<web::Response> delete_api_dhcp(web::Request& req);

}  // namespace vesk::dhcp::restapi
