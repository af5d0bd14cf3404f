/*
 * Serves the /api/time REST handlers. Each one first awaits check_rest_auth, asking TimeView for
 * reads and TimeAdmin for changes, and only then reads a JSON or form body. The work itself is
 * handed to the ntp, timezone and time_sync modules. NTP routes answer with the chrony
 * configuration as JSON; the timezone and clock changes answer an empty 200.
 */
#include "time_settings/restapi.h"

#include "common/localtime.h"
#include "common/restapi/check.h"
#include "common/restapi/json.h"
#include "common/restapi/records.h"
#include "time_settings/ntp.h"
#include "time_settings/time_sync.h"
#include "time_settings/timezone.h"

namespace vesk::time_settings::restapi {

namespace {

using web::Request;
using web::Response;
using web::Task;
using web::http::status;
namespace rest = common::restapi;
using rest::TokenPermission;

}  // namespace

Task<Response> get_ntp_config(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::TimeView);
    co_return Response::json(ntp::to_json(co_await ntp::read_chrony_config()));
}

Task<Response> get_ntp_info(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::TimeView);
    auto info = co_await ntp::ntp_info();
    std::int64_t now = common::localtime::now_seconds();
    if (now < 0) throw ApiError("Bad time: second time provided was later than self");
    nlohmann::ordered_json body;
    // With no NTP info both server fields are JSON null, while time_now is still filled in.
    body["ntp_server_ip"] = info ? nlohmann::ordered_json(info->ntp_server_ip) : nullptr;
    body["ntp_server_offset"] = info ? nlohmann::ordered_json(info->ntp_server_offset) : nullptr;
    body["time_now"] = now;
    co_return Response::json(body);
}

Task<Response> post_ntp_config(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::TimeAdmin);
    auto param = co_await rest::JsonOrForm<rest::NtpSettingsParam>::read(req);
    // An omitted servers or initstepslew field reaches ntp_setup as an empty list.
    co_await ntp::ntp_setup(param.servers.value_or(std::vector<std::string>{}),
                            param.initstepslew.value_or(std::vector<std::string>{}));
    // The configuration is read back from disk after ntp_setup, so the answer shows what was
    // written rather than what was sent.
    co_return Response::json(ntp::to_json(co_await ntp::read_chrony_config()));
}

Task<Response> get_timezone(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::TimeView);
    nlohmann::ordered_json body;
    body["timezone"] = co_await timezone::current_timezone();
    co_return Response::json(body);
}

Task<Response> post_timezone(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::TimeAdmin);
    auto param = co_await rest::JsonOrForm<rest::TimezoneParam>::read(req);
    // set_timezone throws for any name that is not a zone listed on the device.
    co_await timezone::set_timezone(std::move(param.timezone));
    co_return Response::empty(status::ok);
}

Task<Response> post_time_set(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::TimeAdmin);
    auto param = co_await rest::JsonOrForm<rest::TimeSyncParam>::read(req);
    // A string timestamp is checked so it cannot read as an option; an integer goes to the script
    // in decimal.
    co_await time_sync::time_sync(std::move(param.timestamp));
    co_return Response::empty(status::ok);
}

}  // namespace vesk::time_settings::restapi
