/*
 * Implements the REST handlers of the software update. Each one first checks the token's
 * permission: SwuView for reading versions and the last update, SwuInstall for either install.
 * Both installs run swupdate.sh with the same options as the update page and answer through
 * json_stream_response, which streams the script's output. An upload's body is fed to the script
 * through a bounded queue filled by a detached coroutine.
 */
#include "swu/restapi.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/restapi/check.h"
#include "common/restapi/json.h"
#include "common/restapi/json_stream.h"
#include "common/restapi/records.h"
#include "common/script_args.h"
#include "error/error.h"
#include "swu/mod.h"
#include "swu/versions.h"
#include "web/multipart.h"

namespace vesk::swu::restapi {

namespace {

using web::Request;
using web::Response;
using web::Task;
namespace rest = common::restapi;
using Json = nlohmann::ordered_json;
using rest::TokenPermission;
namespace asio = boost::asio;
namespace json_stream = rest::json_stream;

// Chunks of an upload waiting for the update tool: the body is read only as
// the tool asks for its input (forward_body_to_command), one chunk at a time,
// and never held whole.
constexpr std::size_t kUploadQueue = 1;

// An absent value becomes JSON null rather than being left out.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The same options as the update page: a privileged script that keeps running.
common::process::CommandOptions update_options() {
    common::process::CommandOptions options;
    options.script = true;
    options.privileged = true;
    options.keep_running = true;
    return options;
}

}  // namespace

// The body maps each component to its version, e.g. {"c": "v"}.
Task<Response> get_versions(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::SwuView);
    auto versions = co_await read_sw_versions();
    // One member per component: a later line wins.
    Json body = Json::object();
    for (auto& v : versions) body[v.component] = std::move(v.version);
    co_return Response::json(body);
}

// With no last update the request fails with "No update found". Each changed component maps to a
// pair [old, new], with null for a side that is absent. rollback_ok is the running_updated result,
// and the timestamp is the UTC form.
Task<Response> get_status(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::SwuView);
    auto versions = co_await read_sw_versions();
    auto last = co_await last_update_versions(std::move(versions));
    if (!last) throw error_new("No update found");
    Json changes = Json::object();
    for (const auto& c : last->changes)
        changes[c.component] =
            Json::array({optional_text(c.old_version), optional_text(c.new_version)});
    Json body = {{"rollback_ok", last->running_updated()},
                 {"last_update_timestamp", last->update_time.utc},
                 {"last_update_versions", std::move(changes)}};
    co_return Response::json(body);
}

// Takes exactly one URL, read from JSON or form data. A refused URL throws before the script
// starts.
Task<Response> post_install_url(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::SwuInstall);
    auto param = co_await rest::JsonOrForm<rest::SwuUrl>::read(req);
    if (auto refusal = common::script_args::update_url_refusal(param.url))
        throw error_new(*refusal);
    std::vector<std::string> args{"swupdate.sh", "url", std::move(param.url)};
    co_return co_await rest::json_stream::json_stream_response(std::move(args), update_options());
}

// forward_body_to_command runs detached on the same executor and pushes body chunks into tx. The
// script's input is read from rx. With a queue of kUploadQueue, the body is read only as fast as
// the script consumes it. Authorization is checked before any of the body is read.
Task<Response> post_install_upload(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::SwuInstall);
    auto body = web::multipart::MultipartStream::from_request(req);
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = json_stream::make_queue<std::string>(ex, kUploadQueue);
    asio::co_spawn(ex, json_stream::forward_body_to_command(std::move(body), std::move(tx)),
                   asio::detached);
    std::vector<std::string> args{"swupdate.sh", "stdin"};
    co_return co_await json_stream::json_stream_response(std::move(args), update_options(),
                                                         std::move(rx));
}

}  // namespace vesk::swu::restapi
