// REST routes of the WLAN module: scan, connect, access point.
#pragma once

#include "web/http.h"

namespace vesk::wlan::restapi {

web::Task<web::Response> get_scan(web::Request& req);
web::Task<web::Response> post_connect(web::Request& req);
web::Task<web::Response> post_ap(web::Request& req);
web::Task<web::Response> delete_ap(web::Request& req);

}  // namespace vesk::wlan::restapi
