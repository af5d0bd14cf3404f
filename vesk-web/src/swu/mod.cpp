/*
 * Serves the software-update page and its WebSocket. get_swu shows the installed versions, the
 * last update's outcome and the configured watch URLs. get_swu_ws checks the login session before
 * accepting the upgrade. swu_ws_session then reads one text command and runs one of three actions:
 * stream an uploaded image to swupdate.sh, gather URLs for it, or send the latest log. It then
 * closes the socket. Script output reaches the browser through WsLineSink, and sends whose failure
 * does not matter go through send_quietly.
 */
#include "swu/mod.h"

#include "common/config/config.h"
#include "common/logged_in.h"
#include "common/process.h"
#include "common/script_args.h"
#include "common/text.h"
#include "common/title.h"
#include "common/ws.h"
#include "error/error.h"
#include "log.h"
#include "templates/page_frame.h"
#include "templates/templates.h"
#include "web/websocket_upgrade.h"

namespace vesk::swu {

namespace {

using web::Request;
using web::Response;
using web::Task;
using web::WsEvent;
namespace process = common::process;

// Passed as the size hint to both the template render and the frame render.
constexpr std::size_t kPageSizeHint = 1585;
// Binary messages stream to the tool whatever their size; a text message is
// a command, the end marker or URLs.
constexpr std::size_t kSwuTextMax = 1024 * 1024;

// Created once on first use and shared by every session.
const std::shared_ptr<spdlog::logger>& log() {
    static auto l = vesk::logger("vesk_web::swu");
    return l;
}

// An update goes on to its end whatever happens to the browser.
process::CommandOptions update_options() {
    process::CommandOptions options;
    options.script = true;
    options.privileged = true;
    options.keep_running = true;
    return options;
}

std::string or_dashes(const std::optional<std::string>& v) { return v.value_or("--"); }

// Messages to a browser that may have gone: a failed send changes nothing.
Task<void> send_quietly(web::WebSocket& ws, std::string text) {
    try {
        co_await ws.send_text(std::move(text));
    } catch (const std::exception&) {
    }
}

// Binary messages, control events and other event kinds all count as not text.
bool is_text(const WsEvent& e) { return e.kind == WsEvent::Kind::message && !e.message.binary; }

// The argument "stdin" makes the script take the image from `input`, which reads the socket's
// binary messages. If the stream throws, the error is only logged, and "swupdate exited" is sent
// only after a normal end.
Task<void> install_file(web::WebSocket& ws) {
    common::ws::WsLineSink sink(ws);
    common::ws::WsFileInput input(ws);
    // An upload refused before its first byte starts no update.
    if (!co_await input.begin()) co_return;
    std::vector<std::string> args{"swupdate.sh", "stdin"};
    try {
        co_await process::run_command_stream(std::move(args), update_options(), sink, &input);
    } catch (const std::exception& e) {
        log()->warn("Error streaming swupdate file: {}", diagnostic(e));
        co_return;
    }
    co_await send_quietly(ws, "swupdate exited");
}

// Each text message adds its URLs to args. A non-text event, such as binary data or a close, ends
// the gathering just as "END" does. Passing a bound logs a warning and returns before anything
// starts.
Task<void> install_url(web::WebSocket& ws) {
    std::vector<std::string> args{"swupdate.sh", "url"};
    for (;;) {
        auto event = co_await ws.receive_event();
        if (!is_text(event)) break;
        auto gathered = gather_urls(event.message.data, args);
        if (gathered == Gathered::end) break;
        if (gathered == Gathered::past_bound) {
            log()->warn(
                "URL list past its bound on websocket: more than {} URLs or one of more "
                "than {} bytes",
                kUrlsMax, kUrlMax);
            co_return;
        }
    }
    // args still holds only the script and "url", so no URL was gathered.
    if (args.size() == 2) {
        co_await send_quietly(ws, "No URL given?");
        co_return;
    }
    // Every URL is checked before the script starts, and the first refusal is sent back and stops
    // the session.
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (auto refusal = common::script_args::update_url_refusal(args[i])) {
            co_await send_quietly(ws, *refusal);
            co_return;
        }
    }
    log()->trace("Starting {}", process::debug_args(args));
    common::ws::WsLineSink sink(ws);
    try {
        co_await process::run_command_stream(std::move(args), update_options(), sink);
    } catch (const std::exception& e) {
        log()->warn("Error streaming swupdate url: {}", diagnostic(e));
        co_return;
    }
    co_await send_quietly(ws, "swupdate exited");
}

// If the script fails, a fixed message is sent in place of the log, so the browser always gets one
// reply.
Task<void> send_latest_log(web::WebSocket& ws) {
    std::string text;
    std::vector<std::string> args{"get_latest_swupdate_log.sh"};
    try {
        auto out = co_await process::run_command(std::move(args));
        text = process::utf8_lossy(out.stdout_data);
    } catch (const std::exception&) {
        text = "ログを取得できませんでした";
    }
    co_await send_quietly(ws, std::move(text));
}

}  // namespace

// The message is trimmed and split at single spaces. "END" is checked before the bounds, so it
// still ends a full list. For example, with args {script, "url"} and " u1 u2 ", u1 and u2 are
// added and the result is more; a later "u3 END" adds u3 and gives end. args.size() - 2 counts the
// URLs so far, so once it reaches 64 any further non-END word gives past_bound.
Gathered gather_urls(std::string_view message, std::vector<std::string>& args) {
    auto rest = common::text::trim(message);
    for (;;) {
        auto space = rest.find(' ');
        auto piece = rest.substr(0, space);
        if (piece == "END") return Gathered::end;
        if (args.size() - 2 >= kUrlsMax || piece.size() > kUrlMax) return Gathered::past_bound;
        args.emplace_back(piece);
        if (space == std::string_view::npos) return Gathered::more;
        rest.remove_prefix(space + 1);
    }
}

// rollback and latest stay false unless a last update exists. A last update that is not running
// gives rollback with its root device. A running one with changes gives latest, with missing old
// or new versions shown as "--". A running one with no changes leaves both false.
std::string render_swu_content(const SwuContent& content) {
    nlohmann::ordered_json versions = nlohmann::ordered_json::array();
    for (const auto& v : content.versions)
        versions.push_back({{"component", v.component}, {"version", v.version}});
    nlohmann::ordered_json data = {{"initial_setup_installed", content.initial_setup_installed},
                                   {"rollback", false},
                                   {"url_placeholder", content.url_placeholder},
                                   {"latest", false},
                                   {"versions", versions}};
    if (const auto& last = content.last_update) {
        if (!last->running_updated()) {
            data["rollback"] = {{"root_device", last->root_device}};
        } else if (!last->changes.empty()) {
            nlohmann::ordered_json changes = nlohmann::ordered_json::array();
            for (const auto& c : last->changes)
                changes.push_back({{"component", c.component},
                                   {"old_version", or_dashes(c.old_version)},
                                   {"new_version", or_dashes(c.new_version)}});
            data["latest"] = {{"update_time", last->update_time.local_text()},
                              {"changes", changes}};
        }
    }
    return templates::render("swu", data, kPageSizeHint);
}

// Watched URLs are joined with single spaces into the placeholder. last_update_versions receives
// the versions read just before, which are empty if that read failed.
Task<Response> get_swu(Request& req) {
    auto* title = req.ext.get<common::title::Title>();
    if (!title) throw Error("Missing request extension: Title");
    std::string page_title = title->text;
    SwuContent content;
    try {
        content.versions = co_await read_sw_versions();
    } catch (const std::exception&) {
        // The page still shows, with an empty table.
    }
    content.last_update = co_await last_update_versions(content.versions);
    const auto& swu = common::config::get().swu;
    content.initial_setup_installed = swu.initial_setup_installed;
    for (const auto& url : swu.watch_urls) {
        if (!content.url_placeholder.empty()) content.url_placeholder += ' ';
        content.url_placeholder += url;
    }
    auto frame = page_frame::frame_texts(std::move(page_title));
    try {
        co_return Response::html(
            page_frame::render_frame(frame, render_swu_content(content), kPageSizeHint));
    } catch (const std::exception& e) {
        co_return Response::text(web::http::status::internal_server_error,
                                 "Failed to render template. Error: " + single_line(e));
    }
}

// An upgrade refusal is returned as the response before any session check. Only a present,
// non-null session for which is_logged_in holds gets through; anything else throws 401. Text
// messages are capped at kSwuTextMax, while binary arrives in pieces.
Task<Response> get_swu_ws(Request& req) {
    if (auto refused = web::websocket_upgrade_refusal(req)) co_return std::move(*refused);
    auto* session = req.ext.get<web::SessionHandle>();
    bool logged_in = false;
    if (session && *session) logged_in = co_await common::logged_in::is_logged_in(**session);
    if (!logged_in) throw error_with_status(web::http::status::unauthorized, "not logged in");
    co_return web::websocket_accept(
        swu_ws_session,
        {.message_max = kSwuTextMax, .control_first_ends = true, .binary_in_pieces = true});
}

// Only the first message chooses the action, and it must be text. An unknown command is logged,
// and the socket is then closed like after any action. A failed close is ignored, and the loop
// discards whatever the browser still sends until receive ends.
Task<void> swu_ws_session(std::shared_ptr<web::WebSocket> ws) {
    auto first = co_await ws->receive_event();
    if (!is_text(first)) {
        log()->warn("Socket first message was not text");
        co_return;
    }
    const std::string& command = first.message.data;
    log()->trace("Got {}", log_escape(command));
    if (command == "file") {
        co_await install_file(*ws);
    } else if (command == "url") {
        co_await install_url(*ws);
    } else if (command == "latest_log") {
        co_await send_latest_log(*ws);
    } else {
        log()->warn("Invalid command on websocket: {}", log_escape(command));
    }
    try {
        co_await ws->close();
    } catch (const std::exception&) {
    }
    // The browser closes in its own time; what it still sends is not read.
    while (co_await ws->receive()) {
    }
}

}  // namespace vesk::swu
