/*
 * Runs a tool without wrapping it in a script and returns its raw status and output even when the
 * tool fails. A CommandFailed exception is caught and its output kept, so only other errors, such
 * as failing to start the tool, reach the caller.
 */
#include "common/run_tool.h"

#include "common/process.h"

namespace vesk::common {

boost::asio::awaitable<ToolRun> run_tool(std::vector<std::string> args) {
    process::CommandOutput out;
    try {
        out = co_await process::run_command_noscript(std::move(args));
    } catch (process::CommandFailed& e) {
        out = std::move(e.output);
    }
    co_return ToolRun{out.status, std::move(out.stdout_data), std::move(out.stderr_data)};
}

}  // namespace vesk::common
