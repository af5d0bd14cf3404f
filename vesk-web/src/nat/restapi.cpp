/*
 * Provides the REST counterparts of the NAT page. GET routes need NetworkView and return JSON
 * arrays built from the iptables info; POST and DELETE routes need NetworkAdmin, run the same
 * scripts as the page forms and answer with an empty 200. A NAT interface comes from the route
 * parameter "interface", while a port-forwarding rule comes from a JSON or form body and goes
 * through check_port_forwarding and rule_args, as on the page.
 */
#include "nat/restapi.h"

#include "common/iptables.h"
#include "common/process.h"
#include "common/restapi/check.h"
#include "common/restapi/json.h"
#include "common/restapi/records.h"
#include "common/script_args.h"
#include "nat/mod.h"

namespace vesk::nat::restapi {

namespace {

using web::Request;
using web::Response;
using web::Task;
using web::http::status;
namespace rest = common::restapi;
namespace iptables = common::iptables;
using rest::TokenPermission;

// The route parameter passes the same name check as a page form before it reaches a script.
std::string interface_param(Request& req) {
    std::string interface = req.params.at("interface");
    common::script_args::require_name_argument("interface", interface);
    return interface;
}

// Authorization is checked before the body is read.
Task<Response> run_rule_script(Request& req, const char* script) {
    co_await rest::check_rest_auth(req, TokenPermission::NetworkAdmin);
    auto rule = co_await rest::JsonOrForm<iptables::PortForwardingInfo>::read(req);
    check_port_forwarding(rule);
    co_await common::process::run_command(rule_args(script, std::move(rule)));
    co_return Response::empty(status::ok);
}

}  // namespace

Task<Response> get_api_nat(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::NetworkView);
    auto info = co_await iptables::get_iptables_info();
    nlohmann::ordered_json body = nlohmann::ordered_json::array();
    // Each interface becomes an object such as {"interface":"eth0"}.
    for (const auto& interface : info.nat_interfaces) body.push_back({{"interface", interface}});
    co_return Response::json(body);
}

Task<Response> post_api_nat(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::NetworkAdmin);
    std::vector<std::string> args{"nat_setup.sh", interface_param(req)};
    co_await common::process::run_command(std::move(args));
    co_return Response::empty(status::ok);
}

Task<Response> delete_api_nat(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::NetworkAdmin);
    std::vector<std::string> args{"nat_delete.sh", interface_param(req)};
    co_await common::process::run_command(std::move(args));
    co_return Response::empty(status::ok);
}

Task<Response> get_api_port_forwarding(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::NetworkView);
    auto info = co_await iptables::get_iptables_info();
    nlohmann::ordered_json body = nlohmann::ordered_json::array();
    for (const auto& rule : info.port_forwarding) body.push_back(iptables::to_json(rule));
    co_return Response::json(body);
}

Task<Response> post_api_port_forwarding(Request& req) {
    // This returns run_rule_script's task directly; req is held by reference, so it must outlive
    // that task.
    return run_rule_script(req, "port_forwarding_setup.sh");
}

Task<Response> delete_api_port_forwarding(Request& req) {
    return run_rule_script(req, "port_forwarding_delete.sh");
}

}  // namespace vesk::nat::restapi
