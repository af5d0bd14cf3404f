// REST routes of the time settings under /api/time.
#pragma once

#include "web/http.h"

namespace vesk::time_settings::restapi {

web::Task<web::Response> get_ntp_config(web::Request& req);
web::Task<web::Response> get_ntp_info(web::Request& req);
web::Task<web::Response> post_ntp_config(web::Request& req);
web::Task<web::Response> get_timezone(web::Request& req);
web::Task<web::Response> post_timezone(web::Request& req);
web::Task<web::Response> post_time_set(web::Request& req);

}  // namespace vesk::time_settings::restapi
