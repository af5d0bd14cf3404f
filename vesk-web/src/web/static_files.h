// The static-file service under "/static": the customisation directory first,
// then the default assets.
#pragma once

#include <string>
#include <vector>

#include "web/http.h"

namespace vesk::web {

inline const std::vector<std::string> kStaticDirs{"/etc/korvane/vesk_web/customize/static",
                                                  "/usr/share/vesk-web/static"};

// Serves GET and HEAD of "/static/<path>" from the first base directory that
// holds the file; a directory is served through its index.html. A path that
// could leave a base directory is not found. Other methods: 405.
Handler static_files(std::vector<std::string> base_dirs = kStaticDirs);

// The relative file path for the part of the request path after "/static",
// or nullopt when the path must not be served ("..", NUL, an encoded slash).
std::optional<std::string> static_relative_path(std::string_view rest);

std::string content_type_for(std::string_view file_name);

}  // namespace vesk::web
