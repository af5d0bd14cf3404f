#include "common/run_tool.h"

#include "common/process.h"
#include "error/error.h"

namespace vesk::common {

boost::asio::awaitable<ToolRun> run_tool(std::vector<std::string> args) {
    std::optional<ToolRun> failed;
    try {
        auto out = co_await process::run_command_noscript(std::move(args));
        co_return ToolRun{out.status, std::move(out.stdout_data), std::move(out.stderr_data)};
    } catch (const std::exception& e) {
        ToolRun run;
        if (!parse_failure_text(e.what(), run)) throw;
        failed = std::move(run);
    }
    co_return std::move(*failed);
}

}  // namespace vesk::common
