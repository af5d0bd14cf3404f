/*
 * Handles the REST routes for the cellular link and its SMS messages. Each handler first awaits
 * check_rest_auth with a permission for the action: NetworkAdmin to change the link, NetworkView
 * to read modem facts, SmsView or SmsSend for messages. It then either runs a helper script
 * through run_command or calls mmcli directly through run_command_noscript, and answers with JSON
 * or an empty 200. SMS listing and bulk deletion start from the message path list that
 * list_sms_paths pulls out of mmcli's JSON. Failures are thrown as Error.
 */
#include "wwan/restapi.h"

#include <regex>

#include "common/process.h"
#include "common/restapi/check.h"
#include "common/restapi/json.h"
#include "common/restapi/records.h"
#include "common/script_args.h"
#include "error/error.h"
#include "wwan/mmcli.h"
#include "wwan/mod.h"

namespace vesk::wwan::restapi {

namespace {

using web::Request;
using web::Response;
using web::Task;
using web::http::status;
namespace rest = common::restapi;
namespace process = common::process;
using rest::TokenPermission;

// The "modem.messaging.sms" member (one name with dots, not a nested path).
Task<nlohmann::ordered_json> list_sms_paths() {
    auto modem = co_await mmcli_modem_num();
    auto doc = co_await mmcli_list_sms(std::move(modem));
    nlohmann::ordered_json list;
    if (doc.is_object()) {
        auto it = doc.find("modem.messaging.sms");
        if (it != doc.end()) list = *it;
    }
    // A non-object document, a missing member and a non-array value all end in this same Error.
    if (!list.is_array()) throw Error("mmcli response badly formatted");
    co_return list;
}

// Reads the :message_id route parameter and passes it through require_message_id before it can
// become an mmcli argument.
std::string message_id_param(Request& req) {
    std::string id = req.params.at("message_id");
    require_message_id(id);
    return id;
}

}  // namespace

// Fills defaults before checking: device becomes kDevice, auth_type "CHAP", and ipv6 true maps to
// "auto" and false to "ignore". Unlike the page form, every optional that is present is passed,
// even an empty user.
Task<Response> post_api_wwan(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::NetworkAdmin);
    auto param = co_await rest::JsonOrForm<rest::WwanSetupParam>::read(req);
    std::string device = param.device.value_or(kDevice);
    common::script_args::require_name_argument("device", device);
    check_wwan_setup(param.apn, param.auth_type.value_or(""), param.user.value_or(""),
                     param.password.value_or(""), param.mccmnc.value_or(""));
    std::vector<std::string> args{"wwan_setup.sh",
                                  kConnectionName,
                                  std::move(device),
                                  std::move(param.apn),
                                  param.auth_type.value_or("CHAP"),
                                  param.ipv6.value_or(true) ? "auto" : "ignore"};
    std::set<std::size_t> secrets;
    if (param.user) {
        args.push_back("--user");
        args.push_back(std::move(*param.user));
    }
    if (param.password) {
        args.push_back("--password");
        // Marks the index the password is about to occupy as secret, exactly as the page form
        // does.
        secrets.insert(args.size());
        args.push_back(std::move(*param.password));
    }
    if (param.mccmnc) {
        args.push_back("--mccmnc");
        args.push_back(std::move(*param.mccmnc));
    }
    auto out = co_await process::run_command(std::move(args), std::move(secrets));
    // Takes the new connection's uuid from the script's stdout, from the quoted text after "Setup
    // WWAN connection". If that line is absent the request fails even though the script ran. The
    // regex is compiled once.
    static const std::regex pattern("Setup WWAN connection '([^']*)'");
    std::smatch m;
    if (!std::regex_search(out.stdout_data, m, pattern))
        throw Error("Connected, but could not get uuid");
    co_return Response::json({{"uuid", process::utf8_lossy(m[1].str())}});
}

Task<Response> delete_api_wwan(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::NetworkAdmin);
    std::vector<std::string> args{"wwan_delete.sh", kConnectionName};
    co_await process::run_command(std::move(args));
    co_return Response::empty(status::ok);
}

Task<Response> get_api_wwan_imei(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::NetworkView);
    auto doc = co_await mmcli_modem_info();
    const auto& v = json_at(doc, {"modem", "generic", "equipment-identifier"});
    // Answers with an empty string for any value at that path that is not a string.
    co_return Response::json({{"imei", v.is_string() ? v.get<std::string>() : std::string()}});
}

Task<Response> get_api_wwan_phone_numbers(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::NetworkView);
    auto doc = co_await mmcli_modem_info();
    const auto& v = json_at(doc, {"modem", "generic", "own-numbers"});
    // Sends "" rather than an empty array when own-numbers is not an array.
    nlohmann::ordered_json numbers = v.is_array() ? nlohmann::ordered_json(v) : "";
    co_return Response::json({{"phone_numbers", std::move(numbers)}});
}

Task<Response> get_api_wwan_signal_quality(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::NetworkView);
    std::vector<std::string> args{"wwan_get_signal_quality.sh"};
    auto out = co_await process::run_command(std::move(args));
    // Passes the script's output through as text without parsing it.
    co_return Response::json({{"signal_quality", process::utf8_lossy(out.stdout_data)}});
}

Task<Response> get_api_wwan_sms(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::SmsView);
    auto list = co_await list_sms_paths();
    nlohmann::ordered_json ids = nlohmann::ordered_json::array();
    // Skips elements for which sms_id_from_path yields no id.
    for (const auto& element : list)
        if (auto id = sms_id_from_path(element)) ids.push_back(std::move(*id));
    co_return Response::json({{"message_ids", std::move(ids)}});
}

Task<Response> delete_api_wwan_sms(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::SmsView);
    auto list = co_await list_sms_paths();
    for (const auto& element : list) {
        // Stops the loop on a non-string path, and deletions already done stay done.
        if (!element.is_string()) throw Error("sms path wasn't a string");
        // One failed deletion does not stop the others.
        try {
            co_await mmcli_delete_sms(element.get<std::string>());
        } catch (const std::exception&) {
        }
    }
    co_return Response::empty(status::ok);
}

Task<Response> post_api_wwan_sms(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::SmsSend);
    auto param = co_await rest::JsonOrForm<rest::SmsMessageParam>::read(req);
    // Checked before anything runs.
    std::string create = sms_create_argument(param.phone_number, param.message);
    // Sends the message in two mmcli steps: create an SMS on the modem, then send it by the path
    // reported in modem.messaging.created-sms.
    auto modem = co_await mmcli_modem_num();
    std::vector<std::string> args{"mmcli", "-m", std::move(modem), std::move(create), "-J"};
    auto out = co_await process::run_command_noscript(std::move(args));
    auto doc = parse_mmcli_json(out.stdout_data);
    const auto& created = json_at(doc, {"modem", "messaging", "created-sms"});
    if (!created.is_string()) throw Error("mmcli create sms response not formatted as expected");
    std::vector<std::string> send{"mmcli", "-s", created.get<std::string>(), "--send"};
    co_await process::run_command_noscript(std::move(send));
    co_return Response::empty(status::ok);
}

// Fetches one message by its checked id and reshapes mmcli's JSON with sms_json.
Task<Response> get_api_wwan_sms_message(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::SmsView);
    auto id = message_id_param(req);
    std::vector<std::string> args{"mmcli", "-s", std::move(id), "-J"};
    auto out = co_await process::run_command_noscript(std::move(args));
    co_return Response::json(sms_json(parse_mmcli_json(out.stdout_data)));
}

Task<Response> delete_api_wwan_sms_message(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::SmsView);
    co_await mmcli_delete_sms(message_id_param(req));
    co_return Response::empty(status::ok);
}

}  // namespace vesk::wwan::restapi
