// The container pages: the list with start, stop and log buttons, and the
// log of one container.
#pragma once

#include <string>
#include <vector>

#include "common/container.h"
#include "web/http.h"

namespace vesk::container {

// The content blocks; throw vesk::Error when rendering fails.
std::string render_container_content(const std::vector<common::container::ContainerInfo>& list);
std::string render_container_log_content(const std::string& name, std::string_view log_text);

web::Task<web::Response> get_container(web::Request& req);
web::Task<web::Response> post_container_start(web::Request& req);
web::Task<web::Response> post_container_stop(web::Request& req);
web::Task<web::Response> get_container_log(web::Request& req);

}  // namespace vesk::container
