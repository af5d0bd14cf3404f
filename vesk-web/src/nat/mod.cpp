/*
 * Serves the NAT page and its four forms. get_nat combines the NAT interfaces and port-forwarding
 * rules from the iptables info with the names under /sys/class/net, then renders nat_model inside
 * the page frame; render_nat_content renders the same model without the frame. Each POST handler
 * reads a form record, checks its values with the script_args helpers before any script sees them,
 * runs a script and redirects to /nat. The delete form sends a rule back as the comma-joined
 * "value" that nat_model writes, and split_delete_pf turns it back into a rule.
 */
#include "nat/mod.h"

#include <dirent.h>

#include <memory>

#include "common/process.h"
#include "common/restapi/json.h"
#include "common/restapi/records.h"
#include "common/script_args.h"
#include "common/text.h"
#include "common/title.h"
#include "common/utf8.h"
#include "error/error.h"
#include "templates/page_frame.h"
#include "templates/templates.h"

namespace vesk::nat {

struct NatInterfaceForm {
    std::string interface;
};

struct PortForwardingDeleteForm {
    std::string delete_pf;
};

}  // namespace vesk::nat

namespace vesk::common::restapi {

// Unknown keys are rejected here, while the delete form below ignores them.
template <>
const Schema<nat::NatInterfaceForm>& record_schema<nat::NatInterfaceForm>() {
    using T = nat::NatInterfaceForm;
    static const Schema<T> s{"NatInterfaceForm",
                             {text_field("interface", &T::interface)},
                             json_record::UnknownKeys::Reject};
    return s;
}

template <>
const Schema<nat::PortForwardingDeleteForm>& record_schema<nat::PortForwardingDeleteForm>() {
    using T = nat::PortForwardingDeleteForm;
    static const Schema<T> s{"PortForwardingDeleteForm",
                             {text_field("delete_pf", &T::delete_pf)},
                             json_record::UnknownKeys::Ignore};
    return s;
}

}  // namespace vesk::common::restapi

namespace vesk::nat {

namespace {

using common::iptables::PortForwardingInfo;
using web::Request;
using web::Response;
using web::Task;
using web::http::status;
namespace rest = common::restapi;

// Loopback ("lo") is never offered as an interface choice.
nlohmann::ordered_json interface_options(const std::vector<std::string>& interfaces) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& name : interfaces)
        if (name != "lo") out.push_back(name);
    return out;
}

// A script failure propagates out of run_command, so only a successful run ends in the 303
// redirect to /nat.
Task<Response> run_and_return(std::vector<std::string> args) {
    co_await common::process::run_command(std::move(args));
    co_return Response::redirect(status::see_other, "/nat");
}

}  // namespace

// The rule is taken by value so its strings can be moved into the list in the fixed positional
// order the scripts expect.
std::vector<std::string> rule_args(const char* script, PortForwardingInfo rule) {
    return {script,
            std::move(rule.interface),
            std::move(rule.protocol),
            std::move(rule.dport),
            std::move(rule.destination),
            std::move(rule.destination_port)};
}

std::vector<std::string> list_interfaces() {
    std::vector<std::string> out;
    // closedir is the deleter, so the directory is closed on every return path.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/sys/class/net"), ::closedir);
    if (!dir) return out;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // A name that is not valid UTF-8 is kept as an empty string rather than dropped, so the
        // list keeps one entry per directory entry.
        out.push_back(common::is_valid_utf8(name) ? std::string(name) : std::string());
    }
    return out;
}

void check_port_forwarding(const PortForwardingInfo& rule) {
    common::script_args::require_name_argument("interface", rule.interface);
    common::script_args::require_positional_argument("protocol", rule.protocol);
    common::script_args::require_positional_argument("dport", rule.dport);
    common::script_args::require_positional_argument("destination", rule.destination);
    common::script_args::require_positional_argument("destination_port", rule.destination_port);
}

PortForwardingInfo split_delete_pf(std::string_view value) {
    auto pieces = common::text::split(value, ',');
    if (pieces.size() != 5)
        throw Error("Invalid delete_pf: it must be five fields joined with \",\"");
    return {std::string(pieces[0]), std::string(pieces[1]), std::string(pieces[2]),
            std::string(pieces[3]), std::string(pieces[4])};
}

namespace {

// "first" flags the first element of each list for the template, and "value" is the delete_pf
// string that split_delete_pf parses back.
nlohmann::ordered_json nat_model(const NatContent& content) {
    nlohmann::ordered_json nat = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < content.nat_interfaces.size(); ++i)
        nat.push_back({{"first", i == 0}, {"interface", content.nat_interfaces[i]}});
    nlohmann::ordered_json rules = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < content.port_forwardings.size(); ++i) {
        const auto& p = content.port_forwardings[i];
        rules.push_back({{"first", i == 0},
                         {"value", p.interface + "," + p.protocol + "," + p.dport + "," +
                                       p.destination + "," + p.destination_port},
                         {"interface", p.interface},
                         {"protocol", p.protocol},
                         {"dport", p.dport},
                         {"destination", p.destination},
                         {"destination_port", p.destination_port}});
    }
    nlohmann::ordered_json data = {{"nat_interfaces", nat},
                                   {"has_nat", !content.nat_interfaces.empty()},
                                   {"port_forwardings", rules},
                                   {"has_rules", !content.port_forwardings.empty()},
                                   {"interfaces", interface_options(content.interfaces)}};
    return data;
}

// Grows with the number of rules: three rules give 6144 + 1200 = 7344.
std::size_t nat_size_hint(const NatContent& content) {
    return 6144 + 400 * content.port_forwardings.size();
}

}  // namespace

std::string render_nat_content(const NatContent& content) {
    return templates::render("nat", nat_model(content), nat_size_hint(content));
}

// The Title extension must have been attached before this handler; its text is copied before the
// first await.
Task<Response> get_nat(Request& req) {
    auto* title = req.ext.get<common::title::Title>();
    if (!title) throw Error("Missing request extension: Title");
    std::string page_title = title->text;
    auto info = co_await common::iptables::get_iptables_info();
    NatContent content{std::move(info.nat_interfaces), std::move(info.port_forwarding),
                       list_interfaces()};
    co_return page_frame::render_page(std::move(page_title), "nat", nat_model(content),
                                      nat_size_hint(content));
}

Task<Response> post_nat_setup(Request& req) {
    auto form = co_await rest::read_page_form<NatInterfaceForm>(req);
    common::script_args::require_name_argument("interface", form.interface);
    std::vector<std::string> args{"nat_setup.sh", std::move(form.interface)};
    co_return co_await run_and_return(std::move(args));
}

Task<Response> post_nat_delete(Request& req) {
    auto form = co_await rest::read_page_form<NatInterfaceForm>(req);
    common::script_args::require_name_argument("interface", form.interface);
    std::vector<std::string> args{"nat_delete.sh", std::move(form.interface)};
    co_return co_await run_and_return(std::move(args));
}

Task<Response> post_port_forwarding_setup(Request& req) {
    auto rule = co_await rest::read_page_form<PortForwardingInfo>(req);
    check_port_forwarding(rule);
    co_return co_await run_and_return(rule_args("port_forwarding_setup.sh", std::move(rule)));
}

// The decoded rule passes the same checks as one that is being set up.
Task<Response> post_port_forwarding_delete(Request& req) {
    auto form = co_await rest::read_page_form<PortForwardingDeleteForm>(req);
    auto rule = split_delete_pf(form.delete_pf);
    check_port_forwarding(rule);
    co_return co_await run_and_return(rule_args("port_forwarding_delete.sh", std::move(rule)));
}

}  // namespace vesk::nat
