// REST routes of NAT and port forwarding.
#pragma once

#include "web/http.h"

namespace vesk::nat::restapi {

// The GET handlers need NetworkView and the others need NetworkAdmin; the changing handlers answer
// with an empty 200.
web::Task<web::Response> get_api_nat(web::Request& req);
web::Task<web::Response> post_api_nat(web::Request& req);
web::Task<web::Response> delete_api_nat(web::Request& req);
web::Task<web::Response> get_api_port_forwarding(web::Request& req);
web::Task<web::Response> post_api_port_forwarding(web::Request& req);
web::Task<web::Response> delete_api_port_forwarding(web::Request& req);

}  // namespace vesk::nat::restapi
