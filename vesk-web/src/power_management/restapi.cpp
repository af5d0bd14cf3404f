#include "power_management/restapi.h"

#include "common/process.h"
#include "common/restapi/check.h"

namespace vesk::power_management::restapi {

namespace {

using common::restapi::TokenPermission;

// The answer waits for the script: one that returns before the device goes
// down gives the client its 200.
web::Task<web::Response> run_power(web::Request& req, TokenPermission permission,
                                   const char* action) {
    co_await common::restapi::check_rest_auth(req, permission);
    std::vector<std::string> args{"power.sh", action};
    co_await common::process::run_command(std::move(args));
    co_return web::Response::empty(web::http::status::ok);
}

}  // namespace

web::Task<web::Response> post_api_reboot(web::Request& req) {
    return run_power(req, TokenPermission::Reboot, "reboot");
}

web::Task<web::Response> post_api_poweroff(web::Request& req) {
    return run_power(req, TokenPermission::Poweroff, "poweroff");
}

}  // namespace vesk::power_management::restapi
