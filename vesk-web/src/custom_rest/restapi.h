// User REST scripts: any executable the device's owner puts in the script
// directory runs through POST /api/custom/:script, its output streamed back
// as JSON lines.
#pragma once

#include <string>
#include <string_view>

#include "web/http.h"

namespace vesk::custom_rest::restapi {

inline constexpr const char* kScriptDir = "/etc/korvane/vesk_web/customize_rest";

// Throws ApiError unless `name` is a plain file name of the allowed
// characters that does not begin with ".".
void check_script_name(std::string_view name);

// Throws ApiError unless the file at `path` may run as root: a regular file
// (not a link) owned by root and writable by nobody else.
void check_root_script(const std::string& path);

web::Task<web::Response> post_custom(web::Request& req);

}  // namespace vesk::custom_rest::restapi
