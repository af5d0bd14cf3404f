// REST routes of the containers under /api/containers.
#pragma once

#include "web/http.h"

namespace vesk::container::restapi {

web::Task<web::Response> get_api_containers(web::Request& req);
web::Task<web::Response> post_api_container_start(web::Request& req);
web::Task<web::Response> post_api_container_stop(web::Request& req);
web::Task<web::Response> get_api_container_logs(web::Request& req);

}  // namespace vesk::container::restapi
