/*
 * Serves the containers over REST: the list as JSON, start and stop through podman.sh, and the log
 * of one container streamed back as JSON lines. Reads need the container view permission and start
 * and stop the admin one; the token check is awaited before the name is read or anything runs. The
 * log route reads an optional follow flag from the query and picks between the logs and
 * logs_follow actions.
 */
#include "container/restapi.h"

#include "common/container.h"
#include "common/process.h"
#include "common/restapi/check.h"
#include "common/restapi/json_stream.h"
#include "common/restapi/query.h"
#include "common/script_args.h"

namespace vesk::container {

struct LogsQuery {
    std::optional<bool> follow;
};

}  // namespace vesk::container

namespace vesk::common::restapi {

template <>
const Schema<vesk::container::LogsQuery>& record_schema<vesk::container::LogsQuery>() {
    using T = vesk::container::LogsQuery;
    static const Schema<T> s{"LogsQuery", {optional_bool_field("follow", &T::follow)}};
    return s;
}

}  // namespace vesk::common::restapi

namespace vesk::container::restapi {

namespace {

using web::Request;
using web::Response;
using web::Task;
using web::http::status;
namespace rest = common::restapi;
using rest::TokenPermission;

// The name goes to the container tool as one argument: one that reads as an
// option is refused before anything runs.
std::string container_param(Request& req) {
    std::string name = req.params.at("container");
    common::script_args::require_name_argument("container", name);
    return name;
}

Task<Response> run_action(Request& req, const char* action) {
    co_await rest::check_rest_auth(req, TokenPermission::ContainerAdmin);
    std::vector<std::string> args{"podman.sh", action, container_param(req)};
    co_await common::process::run_command(std::move(args));
    co_return Response::empty(status::ok);
}

}  // namespace

Task<Response> get_api_containers(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::ContainerView);
    auto list = co_await common::container::get_containers();
    nlohmann::ordered_json containers = nlohmann::ordered_json::array();
    for (const auto& c : list) containers.push_back(common::container::to_json(c));
    // An empty list still gives {"containers":[]}.
    co_return Response::json({{"containers", std::move(containers)}});
}

Task<Response> post_api_container_start(Request& req) { return run_action(req, "start"); }

Task<Response> post_api_container_stop(Request& req) { return run_action(req, "stop"); }

Task<Response> get_api_container_logs(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::ContainerView);
    auto name = container_param(req);
    // Parsed against the LogsQuery schema; the router wraps this route in with_form_rejections for
    // its query handling.
    auto query = rest::read_query<LogsQuery>(req);
    common::process::CommandOptions options;
    options.script = true;
    options.privileged = true;
    // A followed log ends when its reader goes away.
    options.keep_running = false;
    std::vector<std::string> args{
        "podman.sh", query.follow.value_or(false) ? "logs_follow" : "logs", std::move(name)};
    co_return co_await rest::json_stream::json_stream_response(std::move(args), std::move(options));
}

}  // namespace vesk::container::restapi
