// Runs a system tool by name from the PATH (never through doas) when the caller
// needs its exit status and output whatever the status, as the client-address
// filter and the start-up check do.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

namespace vesk::common {

struct ToolRun {
    int wait_status = 0;  // raw, as waitpid reports it
    std::string stdout_data;
    std::string stderr_data;
};

// Throws the runner's error when the tool cannot be started or waited for.
boost::asio::awaitable<ToolRun> run_tool(std::vector<std::string> args);

}  // namespace vesk::common
