#include "settings/reset.h"

#include "common/logged_in.h"
#include "common/process.h"
#include "common/restapi/check.h"
#include "common/restapi/json_stream.h"
#include "common/ws.h"
#include "error/error.h"
#include "web/websocket_upgrade.h"

namespace vesk::settings::reset {

namespace {

using common::restapi::TokenPermission;
using web::Request;
using web::Response;
using web::Task;

constexpr std::size_t kIgnoredMessageMax = 1024;

// A reset cut off half-way leaves the device broken, so neither route stops
// the script when its client leaves: the rest of its output is read and
// dropped. The WebSocket route keeps the idle flush (its sink never fails);
// the REST route runs with keep_running.
common::process::CommandOptions reset_options(bool keep_running) {
    common::process::CommandOptions o;
    o.script = true;
    o.privileged = true;
    o.keep_running = keep_running;
    return o;
}

// Forwards the lines while the client listens; after the first failed send
// it only notes the failure and lets the script go on.
class ResetSink : public common::process::StreamSink {
public:
    explicit ResetSink(web::WebSocket& ws) : ws_(ws) {}

    Task<void> on_line(bool, std::string line) override {
        if (failure_) co_return;
        try {
            co_await common::ws::ws_send_line(ws_, std::move(line));
        } catch (...) {
            failure_ = std::current_exception();
        }
    }

    Task<void> on_idle() override {
        if (failure_) co_return;
        try {
            co_await common::ws::ws_flush(ws_);
        } catch (...) {
            failure_ = std::current_exception();
        }
    }

    std::exception_ptr failure() const { return failure_; }

private:
    web::WebSocket& ws_;
    std::exception_ptr failure_;
};

Task<void> reset_default_ws_session(std::shared_ptr<web::WebSocket> ws) {
    ResetSink sink(*ws);
    std::string final_message;
    try {
        std::vector<std::string> args{"reset_default.sh"};
        co_await common::process::run_command_stream(std::move(args), reset_options(false), sink);
        final_message = "reset default exited";
    } catch (const std::exception& e) {
        final_message = std::string("Error reset default: ") + e.what();
    }
    // The client has gone: nobody is left to tell.
    if (sink.failure()) co_return;
    try {
        co_await ws->send_text(std::move(final_message));
        co_await ws->close();
        // Our Close is out; wait for the client's answer, dropping anything
        // it still sends.
        while (co_await ws->receive()) {
        }
    } catch (const std::exception&) {
    }
}

}  // namespace

Task<Response> get_settings_reset_default_ws(Request& req) {
    if (auto refusal = web::websocket_upgrade_refusal(req)) co_return std::move(*refusal);
    bool logged_in = false;
    if (auto* session = req.ext.get<web::SessionHandle>(); session && *session)
        logged_in = co_await common::logged_in::is_logged_in(**session);
    if (!logged_in) throw error_with_status(web::http::status::unauthorized, "not logged in");
    // The browser sends nothing here: any message is refused past a few bytes.
    co_return web::websocket_accept(reset_default_ws_session, {.message_max = kIgnoredMessageMax});
}

Task<Response> post_api_reset_default(Request& req) {
    co_await common::restapi::check_rest_auth(req, TokenPermission::ResetDefault);
    std::vector<std::string> args{"reset_default.sh"};
    co_return co_await common::restapi::json_stream::json_stream_response(std::move(args),
                                                                          reset_options(true));
}

Task<Response> post_api_veskweb_restart(Request& req) {
    co_await common::restapi::check_rest_auth(req, TokenPermission::VeskWebRestart);
    // The script does whatever the restart needs; we only report how it went.
    std::vector<std::string> args{"veskweb_restart.sh"};
    co_await common::process::run_command(std::move(args));
    co_return Response::empty(web::http::status::ok);
}

ResetRoutes reset_routes() {
    using web::http::verb;
    ResetRoutes r;
    r.pages.route(verb::get, "/settings_reset_default_ws",
                  api_handler(get_settings_reset_default_ws));
    r.rest.route(verb::post, "/api/veskweb/restart", api_handler(post_api_veskweb_restart));
    r.unguarded.route(verb::post, "/api/reset_default", api_handler(post_api_reset_default));
    return r;
}

}  // namespace vesk::settings::reset
