// REST routes of the connection profiles.
#pragma once

#include <string>

#include "common/networkmanager.h"
#include "web/http.h"

namespace vesk::connection::restapi {

// The compact JSON object of a profile.
std::string write_connection_json(const common::networkmanager::NmConnection& c);

web::Task<web::Response> get_connections(web::Request& req);
web::Task<web::Response> get_connection(web::Request& req);
web::Task<web::Response> patch_connection(web::Request& req);
web::Task<web::Response> delete_connection(web::Request& req);
web::Task<web::Response> post_connection_up(web::Request& req);
web::Task<web::Response> post_connection_down(web::Request& req);

}  // namespace vesk::connection::restapi
