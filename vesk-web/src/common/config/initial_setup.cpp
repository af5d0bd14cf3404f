/*
 * Asks vesk-ctrl whether the one-time certificate setup is installed; exit status 0 means yes. A
 * run that fails is wrapped with context and logged as a warning, and the setup is then counted as
 * installed.
 */
#include "common/config/load_parts.h"
#include "common/run_tool.h"

namespace vesk::common::config {

boost::asio::awaitable<bool> check_initial_setup() {
    try {
        try {
            std::vector<std::string> args{"vesk-ctrl", "status", "--onetime-cert"};
            auto run = co_await run_tool(std::move(args));
            co_return run.wait_status == 0;
        } catch (const std::exception&) {
            rethrow_with_context("Could not execute vesk-ctrl status");
        }
    } catch (const std::exception& e) {
        logger("vesk_web::common::config::swu")
            ->warn("checking for initial_setup status failed: {}", diagnostic(e));
    }
    co_return true;
}

}  // namespace vesk::common::config
