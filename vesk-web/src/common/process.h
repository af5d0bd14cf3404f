// Running helper scripts and system tools. Arguments are a vector: no shell.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <set>
#include <string>
#include <vector>

namespace vesk::common::process {

inline constexpr const char* kScriptDir = "/usr/libexec/vesk-web";

struct CommandOptions {
    bool script = false;
    bool privileged = false;
    bool keep_running = false;
    // Indices into the argument list (0 = program) of secrets, shown as "***"
    // in log lines and failure texts.
    std::set<std::size_t> secret_args;
};

struct CommandOutput {
    int status = 0;  // raw wait status
    std::string stdout_data;
    std::string stderr_data;
};

// Script from the helper directory, through doas when installed. Throws
// vesk::Error with the failure text when the wait status is not 0.
boost::asio::awaitable<CommandOutput> run_command(std::vector<std::string> args,
                                                  std::set<std::size_t> secret_args = {});
// A program by name from the PATH, as the server's own user.
boost::asio::awaitable<CommandOutput> run_command_noscript(std::vector<std::string> args);
// Script with `input` on its standard input.
boost::asio::awaitable<CommandOutput> run_command_with_stdin(std::vector<std::string> args,
                                                             std::string input,
                                                             std::set<std::size_t> secret_args = {});

}  // namespace vesk::common::process
