/*
 * Handles the REST calls for the DHCP server: list the servers, set one up on an interface, or
 * delete one. Each handler checks the token's permission before it reads anything else from the
 * request. Setup and delete take the interface from the route, check that name, and pass it to a
 * helper script through run_command. Any failure is thrown out of the handler and is not turned
 * into a response here.
 */
#include "dhcp/restapi.h"

#include "common/dhcp.h"
#include "common/process.h"
#include "common/restapi/check.h"
#include "common/restapi/json.h"
#include "common/restapi/records.h"
#include "common/script_args.h"
#include "dhcp/mod.h"

namespace vesk::dhcp::restapi {

namespace {

using web::Request;
using web::Response;
using web::Task;
using web::http::status;
namespace rest = common::restapi;
using rest::TokenPermission;

// Reads the interface route parameter and passes it through require_name_argument before any
// script sees it as an argument.
std::string interface_param(Request& req) {
    std::string interface = req.params.at("interface");
    common::script_args::require_name_argument("interface", interface);
    return interface;
}

}  // namespace

// Listing needs only NetworkView permission. Servers appear in the order get_dhcp_info returns
// them, and an empty list gives the JSON array [].
Task<Response> get_api_dhcp(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::NetworkView);
    auto servers = co_await common::dhcp::get_dhcp_info();
    nlohmann::ordered_json body = nlohmann::ordered_json::array();
    for (const auto& s : servers) body.push_back(common::dhcp::to_json(s));
    co_return Response::json(body);
}

Task<Response> post_api_dhcp(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::NetworkAdmin);
    auto interface = interface_param(req);
    auto param = co_await rest::JsonOrForm<rest::DhcpSetupParam>::read(req);
    // An absent lease time is checked as an empty string, but the script receives 3600 for it.
    check_dhcp_setup(param.start_addr, param.end_addr, param.lease_time.value_or(""));
    // The arguments are positional: script name, start address, end address, lease time, then
    // interface.
    std::vector<std::string> args{"dhcp_setup.sh", std::move(param.start_addr),
                                  std::move(param.end_addr), param.lease_time.value_or("3600"),
                                  std::move(interface)};
    // The empty 200 is sent only if this await finishes without throwing.
    co_await common::process::run_command(std::move(args));
    co_return Response::empty(status::ok);
}

// The interface is checked inside the argument list, before the command runs.
Task<Response> delete_api_dhcp(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::NetworkAdmin);
    std::vector<std::string> args{"dhcp_delete.sh", interface_param(req)};
    co_await common::process::run_command(std::move(args));
    co_return Response::empty(status::ok);
}

}  // namespace vesk::dhcp::restapi
