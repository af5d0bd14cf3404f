/*
 * Runs an owner-supplied script from the script directory for POST /api/custom/:script and streams
 * its output back. After the token check, the optional JSON or form body is read for extra
 * arguments and a root flag; the name then passes the character check, and the path is kScriptDir
 * joined with it. A root run first checks the file on a blocking thread, and only after that is
 * the command started with privileges.
 */
#include "custom_rest/restapi.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/process.h"
#include "common/restapi/check.h"
#include "common/restapi/json.h"
#include "common/restapi/json_stream.h"
#include "common/restapi/records.h"
#include "error/error.h"
#include "web/blocking.h"

namespace vesk::custom_rest::restapi {

namespace {

using web::Request;
using web::Response;
using web::Task;
namespace rest = common::restapi;

// Only ASCII letters, digits and the three punctuation marks pass; any other byte, including a
// slash or a UTF-8 byte, fails.
bool allowed_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '_' || c == '-';
}

}  // namespace

void check_script_name(std::string_view name) {
    for (char c : name)
        if (!allowed_char(c))
            throw ApiError(
                "script must only contain alphanumeric characters or the following "
                "characters: ._-");
    // ".", ".." and hidden files are not scripts of the owner's.
    if (name.starts_with('.')) throw ApiError("script must not begin with \".\"");
}

void check_root_script(const std::string& path) {
    // lstat does not follow links, so a symlink fails the regular-file test even when its target
    // would pass.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        throw ApiError("Cannot run script as root: " + common::process::os_error_text(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw ApiError(
            "Cannot run script as root: it must be a regular file owned by root and not "
            "writable by group or others");
}

// GCC 12 pairs the coroutine frame's delete with the allocation Asio's
// frame operator new inlines to, and calls them mismatched (GCC bug 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Response> post_custom(Request& req) {
    co_await rest::check_rest_auth(req, rest::TokenPermission::Custom);
    std::string script = req.params.at("script");
    auto param = co_await rest::OptionalJsonOrForm<rest::CustomRestParam>::read(req);
    check_script_name(script);
    std::string path = std::string(kScriptDir) + "/" + script;
    std::vector<std::string> args{path};
    bool root = false;
    if (param) {
        if (param->args) args.insert(args.end(), param->args->begin(), param->args->end());
        root = param->root.value_or(false);
    }
    if (root) {
        // lstat blocks, so it runs off the event loop; the lambda holds its own copy of path.
        auto check = [path] { check_root_script(path); };
        co_await web::run_blocking(check);
    }
    common::process::CommandOptions options;
    options.script = false;
    options.privileged = root;
    options.keep_running = false;
    co_return co_await rest::json_stream::json_stream_response(std::move(args), options);
}
#pragma GCC diagnostic pop

}  // namespace vesk::custom_rest::restapi
