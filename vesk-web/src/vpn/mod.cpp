#include "vpn/mod.h"

#include <mutex>
#include <utility>

#include "common/interfaces.h"
#include "common/logged_in.h"
#include "common/once.h"
#include "common/process.h"
#include "common/text.h"
#include "common/title.h"
#include "common/ws.h"
#include "error/error.h"
#include "templates/page_frame.h"
#include "vpn/setup.h"
#include "web/websocket_upgrade.h"

namespace vesk::vpn {

namespace {

using web::Request;
using web::Response;
using web::Task;
using web::http::status;
namespace process = common::process;

// The browser's progress socket between its GET /vpn_ws and the POST
// /vpn_setup that streams to it. The lock is held only to put or take.
struct VpnWs {
    std::mutex m;
    std::shared_ptr<web::WebSocket> ws;
};

common::OnceValue<std::shared_ptr<VpnWs>> VPN_WS("VPN_WS once cell not initialized",
                                                 "VPN_WS once cell already set!");

const std::vector<std::string> kStart{"podman.sh", "start", "vesk_web_openvpn"};
const std::vector<std::string> kStop{"podman.sh", "stop", "vesk_web_openvpn"};

}  // namespace

void init_vpn_ws() { VPN_WS.set(std::make_shared<VpnWs>()); }

Task<void> vpn_ws_session(std::shared_ptr<web::WebSocket> ws) {
    auto& slot = *VPN_WS.get();
    {
        std::lock_guard lock(slot.m);
        slot.ws.swap(ws);
    }
    // `ws` now holds the older socket, if any: letting it go drops its
    // connection without a closing handshake.
    co_return;
}

std::shared_ptr<web::WebSocket> take_vpn_ws() {
    auto& slot = *VPN_WS.get();
    std::lock_guard lock(slot.m);
    return std::exchange(slot.ws, nullptr);
}

Task<Response> get_vpn(Request& req) {
    auto* title = req.ext.get<common::title::Title>();
    if (!title) throw Error("Missing request extension: Title");
    std::string page_title = title->text;
    std::vector<std::string> args{"vpn_info.sh"};
    auto info = co_await process::run_command(std::move(args));
    std::string setting_name(common::text::trim(process::utf8_lossy(info.stdout_data)));
    auto address = co_await common::interfaces::get_address("tun0", "tun0");
    bool connected = address["current_ip_addr"] != "--";
    bool has_setting = !setting_name.empty();
    nlohmann::ordered_json data = {
        {"setting_name", setting_name},
        {"has_setting", has_setting},
        {"connected", connected},
        {"can_connect", has_setting && !connected},
        {"ip_addr", address["current_ip_addr"]},
        {"netmask", address["current_netmask"]},
        {"gw_addr", address["current_gw_addr"]},
    };
    co_return page_frame::render_page(std::move(page_title), "vpn", data);
}

Task<Response> get_vpn_ws(Request& req) {
    auto* session = req.ext.get<web::SessionHandle>();
    if (!session || !*session) throw Error("Missing request extension: Session");
    if (auto refusal = web::websocket_upgrade_refusal(req)) co_return std::move(*refusal);
    if (!co_await common::logged_in::is_logged_in(**session))
        throw ApiError("not logged in", status::unauthorized);
    // Nothing reads this socket: what the browser sends waits in the
    // kernel's buffers.
    co_return web::websocket_accept(vpn_ws_session, {.message_max = 1024});
}

Task<Response> post_vpn_setup(Request& req) {
    auto settings = co_await read_vpn_settings(req, true);
    std::vector<std::string> args{"vpn_delete.sh"};
    co_await process::run_command(std::move(args));
    auto cmd = co_await prepare_setup(std::move(settings), false);
    auto ws = take_vpn_ws();
    if (!ws) throw ApiError("websocket does not exist.");
    std::optional<int> exit_status;
    std::string failure;
    {
        common::ws::WsLineSink sink(*ws);
        process::CommandOptions options{.script = true,
                                        .privileged = true,
                                        .keep_running = false,
                                        .secret_args = std::move(cmd.secret_args)};
        try {
            exit_status =
                co_await process::run_command_stream(std::move(cmd.args), std::move(options), sink);
        } catch (const std::exception& e) {
            failure = e.what();  // the outermost message only
        }
    }
    // A browser that has gone, or does not read, must not hold the answer:
    // the Close goes out on its own and nothing waits for the reply.
    ws->close_in_background();
    ws.reset();
    if (!exit_status) throw ApiError("Could not start vpn: " + failure);
    co_return Response::empty(status::ok);
}

Task<Response> post_vpn_delete(Request&) {
    std::vector<std::string> args{"vpn_delete.sh"};
    co_await process::run_command(std::move(args));
    co_return Response::redirect(status::see_other, "/vpn");
}

Task<Response> post_vpn_connect(Request&) {
    co_await process::run_command(kStart);
    co_return Response::redirect(status::see_other, "/vpn");
}

Task<Response> post_vpn_disconnect(Request&) {
    co_await process::run_command(kStop);
    co_return Response::redirect(status::see_other, "/vpn");
}

}  // namespace vesk::vpn
