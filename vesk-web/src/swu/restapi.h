// REST routes of the software update: versions, the last update's outcome,
// and installation from a URL or an uploaded image.
#pragma once

#include "web/http.h"

namespace vesk::swu::restapi {

web::Task<web::Response> get_versions(web::Request& req);
web::Task<web::Response> get_status(web::Request& req);
web::Task<web::Response> post_install_url(web::Request& req);
// The first part of a multipart body flows to the update tool as it arrives.
web::Task<web::Response> post_install_upload(web::Request& req);

}  // namespace vesk::swu::restapi
