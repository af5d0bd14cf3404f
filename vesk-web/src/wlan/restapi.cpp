/*
 * REST handlers for WLAN scanning, connecting to a network and setting up or removing the access
 * point, each running one helper script or tool. Every handler first checks the token's
 * permission, then reads its parameters from JSON or a form, validates each value that becomes a
 * command argument, and only then builds the argument vector. Arguments holding a passphrase are
 * passed to run_command by their index so that it can treat them as secrets. Access-point handlers
 * share ap_interface_or to pick the interface, and every access-point script gets kBridge as its
 * bridge name.
 */
#include "wlan/restapi.h"

#include <regex>

#include "common/interfaces.h"
#include "common/process.h"
#include "common/restapi/check.h"
#include "common/restapi/json.h"
#include "common/restapi/records.h"
#include "common/script_args.h"
#include "error/error.h"
#include "wlan/mod.h"

namespace vesk::wlan::restapi {

namespace {

using web::Request;
using web::Response;
using web::Task;
using web::http::status;
namespace rest = common::restapi;
using rest::TokenPermission;

// A caller-supplied interface is validated as a name argument; without one, the detected
// access-point interface is used, and having neither is an error.
std::string ap_interface_or(std::optional<std::string> given) {
    if (given) {
        common::script_args::require_name_argument("interface", *given);
        return std::move(*given);
    }
    auto found = common::interfaces::ap_interface();
    if (!found) throw Error("Could not find wlan network interface.");
    return std::move(*found);
}

// Captures the text between single quotes after "activated with" in nmcli's output; a construction
// failure is rethrown with context.
std::regex uuid_regex() {
    try {
        return std::regex("activated with '([^']*)'");
    } catch (...) {
        rethrow_with_context("Could not build regex?!");
    }
}

}  // namespace

Task<Response> get_scan(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::NetworkView);
    auto param = co_await rest::JsonOrForm<rest::ScanParam>::read(req);
    // Only a rescan parameter equal to false adds "--no-rescan"; otherwise the script rescans.
    std::vector<std::string> args{"get_ssid_list.sh"};
    if (param.rescan == false) args.push_back("--no-rescan");
    auto out = co_await common::process::run_command(std::move(args));
    std::string text = common::process::utf8_lossy(out.stdout_data);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto line : output_lines(text)) {
        auto item = parse_ssid_list_entry(line);
        // Lines that parse_ssid_list_entry rejects, such as headers or blank lines, are skipped,
        // so an empty output yields "[]".
        if (!item) continue;
        list.push_back({{"id", std::move(item->id)},
                        {"signal", item->signal},
                        {"bssid", std::move(item->bssid)},
                        {"chan", item->chan},
                        {"rate", std::move(item->rate)},
                        {"security", std::move(item->security)}});
    }
    // Compact dump; the replace handler substitutes invalid UTF-8 instead of throwing.
    co_return Response::text(
        status::ok, list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
        "application/json");
}

Task<Response> post_connect(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::NetworkAdmin);
    auto param = co_await rest::JsonOrForm<rest::ConnectParam>::read(req);
    // Built before nmcli runs, so a regex failure aborts before any connection is attempted.
    std::regex activated = uuid_regex();
    // An SSID is its owner's choice, a leading "-" too ("-=HOME=-"). nmcli
    // takes the word after "connect" as the SSID unless it is one of the two
    // options it still looks for there; the others follow their keys.
    common::script_args::require_no_tool_option("SSID", param.ssid, "nmcli",
                                                {"ask", "show-secrets"});
    if (param.passphrase)
        common::script_args::require_text_argument("passphrase", *param.passphrase);
    if (param.interface) common::script_args::require_name_argument("interface", *param.interface);
    if (param.bssid) common::script_args::require_text_argument("bssid", *param.bssid);
    std::vector<std::string> args{"nmcli.sh", "wifi_connect", std::move(param.ssid)};
    std::set<std::size_t> secrets;
    if (param.passphrase) {
        args.push_back("password");
        // The index is taken before the push, so it is the passphrase's position: after
        // {"nmcli.sh", "wifi_connect", ssid, "password"} the size is 4, and the passphrase lands
        // at index 4.
        secrets.insert(args.size());
        args.push_back(std::move(*param.passphrase));
    }
    if (param.interface) {
        args.push_back("ifname");
        args.push_back(std::move(*param.interface));
    }
    if (param.bssid) {
        args.push_back("bssid");
        args.push_back(std::move(*param.bssid));
    }
    if (param.hidden) {
        args.push_back("hidden");
        args.push_back(*param.hidden ? "yes" : "no");
    }
    auto out = co_await common::process::run_command(std::move(args), std::move(secrets));
    std::smatch m;
    // Output without the activation line is an error even though nmcli already connected.
    if (!std::regex_search(out.stdout_data, m, activated))
        throw Error("Connected, but could not get uuid");
    nlohmann::ordered_json body = {{"uuid", common::process::utf8_lossy(m[1].str())}};
    co_return Response::text(
        status::ok, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
        "application/json");
}

Task<Response> post_ap(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::NetworkAdmin);
    auto param = co_await rest::JsonOrForm<rest::ApSetupParam>::read(req);
    std::string iface = ap_interface_or(std::move(param.interface));
    // A missing channel reads as 0, which is then passed to the script as "0" when only hw_mode is
    // given.
    std::uint32_t channel = param.channel.value_or(0);
    std::string hw_mode;
    if (param.hw_mode) {
        hw_mode = std::move(*param.hw_mode);
    } else if (channel == 0) {
        throw Error("At least either hw_mode or channel must be set");
    } else {
        // The mode follows from the channel: channel 6 gives "g", channel 36 gives "a".
        hw_mode = channel < 20 ? "g" : "a";
    }
    std::string channel_text = std::to_string(channel);
    // Checked before the values are moved into args, which leaves the moved-from strings empty.
    check_ap_setup(param.bridge_addr, hw_mode, channel_text, param.ssid, param.passphrase);
    std::vector<std::string> args{"ap_setup.sh",
                                  kBridge,
                                  std::move(param.bridge_addr),
                                  std::move(hw_mode),
                                  std::move(channel_text),
                                  std::move(param.ssid),
                                  std::move(param.passphrase),
                                  std::move(iface)};
    // Index 6 counts ap_setup.sh, kBridge, bridge address, mode, channel and SSID before the
    // passphrase.
    std::set<std::size_t> secret{6};  // the passphrase
    co_await common::process::run_command(std::move(args), std::move(secret));
    co_return Response::empty(status::ok);
}

Task<Response> delete_ap(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::NetworkAdmin);
    // The body may be absent; then the interface is detected.
    auto param = co_await rest::OptionalJsonOrForm<rest::ApDeleteParam>::read(req);
    std::optional<std::string> given;
    if (param) given = std::move(param->interface);
    std::vector<std::string> args{"ap_delete.sh", kBridge, ap_interface_or(std::move(given))};
    co_await common::process::run_command(std::move(args));
    co_return Response::empty(status::ok);
}

}  // namespace vesk::wlan::restapi
