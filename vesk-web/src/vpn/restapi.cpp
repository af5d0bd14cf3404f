/*
 * REST versions of the VPN page's actions. Every handler first requires VpnAdmin and then runs a
 * script. The OpenVPN set-up reads a multipart body with the optional parts allowed to be missing,
 * then deletes the present setting. prepare_setup then saves the files and builds a quiet command,
 * which runs to the end with its secret argument positions passed along; nothing is streamed.
 */
#include "vpn/restapi.h"

#include "common/process.h"
#include "common/restapi/check.h"
#include "vpn/setup.h"

namespace vesk::vpn::restapi {

namespace {

using web::Request;
using web::Response;
using web::Task;
using web::http::status;
namespace rest = common::restapi;
namespace process = common::process;
using rest::TokenPermission;

}  // namespace

Task<Response> post_api_vpn_openvpn(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::VpnAdmin);
    // Reading and checking come before vpn_delete.sh, so a bad request leaves the present setting
    // in place.
    auto settings = co_await read_vpn_settings(req, false);
    std::vector<std::string> args{"vpn_delete.sh"};
    co_await process::run_command(std::move(args));
    // If building fails, prepare_setup removes the saved files before the error propagates.
    auto cmd = co_await prepare_setup(std::move(settings), true);
    // secret_args holds the indexes of the password and askpass values in cmd.args.
    co_await process::run_command(std::move(cmd.args), std::move(cmd.secret_args));
    co_return Response::empty(status::ok);
}

Task<Response> delete_api_vpn_openvpn(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::VpnAdmin);
    std::vector<std::string> args{"vpn_delete.sh"};
    co_await process::run_command(std::move(args));
    co_return Response::empty(status::ok);
}

// Starting and stopping the tunnel changes how the device is reached, so
// these ask for VpnAdmin like the other VPN routes; a logged-in page session
// passes that check.
Task<Response> post_api_vpn_up(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::VpnAdmin);
    std::vector<std::string> args{"podman.sh", "start", "vesk_web_openvpn"};
    co_await process::run_command(std::move(args));
    co_return Response::empty(status::ok);
}

// Stopping uses the same container name that post_api_vpn_up starts.
Task<Response> post_api_vpn_down(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::VpnAdmin);
    std::vector<std::string> args{"podman.sh", "stop", "vesk_web_openvpn"};
    co_await process::run_command(std::move(args));
    co_return Response::empty(status::ok);
}

}  // namespace vesk::vpn::restapi
