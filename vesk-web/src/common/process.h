// Running helper scripts and system tools. Arguments are a vector: no shell.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "error/error.h"

namespace vesk::common::process {

inline constexpr const char* kScriptDir = "/usr/libexec/vesk-web";

struct CommandOptions {
    bool script = false;
    bool privileged = false;
    // Streamed runs only: go on when the output consumer fails or has gone,
    // and make no idle check.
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

// A command that ran and did not exit with 0: what() is the failure text,
// `output` what the command left, for callers that judge the status
// themselves.
struct CommandFailed : Error {
    CommandFailed(std::string text, CommandOutput output)
        : Error(std::move(text)), output(std::move(output)) {}
    CommandOutput output;
};

// A command that could not be started or waited for because descriptors or
// memory ran short, and stayed short through the pauses of
// web::paused_while_short: the device's state of the moment, not an answer
// of the command, which a caller must not take as one.
struct RunningShort : Error {
    using Error::Error;
};

// The argument vector to execute (element 0 is the program): the script
// directory prefixed with `script`, "doas" in front with `privileged` when
// "/usr/bin/doas" is a regular file (tested on every call). Throws
// vesk::Error "no arg" for an empty list, and refuses an argument holding a
// NUL byte, which exec would silently cut.
std::vector<std::string> build_command(const std::vector<std::string>& args, bool script,
                                       bool privileged);

// Script from the helper directory, through doas when installed. Throws
// CommandFailed when the wait status is not 0.
boost::asio::awaitable<CommandOutput> run_command(std::vector<std::string> args,
                                                  std::set<std::size_t> secret_args = {});
// As run_command, for a script that only reads: callers of one client asking
// for the same arguments while a run is under way share its result, and a
// run goes to its end even when all of them have gone. A run that began before a change made
// through this runner has ended is never shared with a caller arriving after
// it.
boost::asio::awaitable<CommandOutput> run_command_shared(std::vector<std::string> args);
class HelperSlots;
// As run_command, for a script that only reads, in a place of `slots`
// rather than one of the calling client's share: for a read that must not
// wait behind that client's own helpers.
boost::asio::awaitable<CommandOutput> run_command_in(HelperSlots& slots,
                                                     std::vector<std::string> args);
// A program by name from the PATH, as the server's own user.
boost::asio::awaitable<CommandOutput> run_command_noscript(std::vector<std::string> args);
// Script with `input` on its standard input; its output goes to the server's
// own standard output and error.
boost::asio::awaitable<CommandOutput> run_command_with_stdin(
    std::vector<std::string> args, std::string input, std::set<std::size_t> secret_args = {});

// Consumer of a streamed run. Its calls are never concurrent.
class StreamSink {
public:
    virtual ~StreamSink() = default;
    // One output line, with its "\n" when it had one.
    virtual boost::asio::awaitable<void> on_line(bool is_stderr, std::string line) = 0;
    // After 5 seconds without any event: throws when the consumer has gone.
    virtual boost::asio::awaitable<void> on_idle() = 0;
};

// Source of a streamed run's standard input.
class StreamInput {
public:
    virtual ~StreamInput() = default;
    // The next chunk, or nullopt at the end of the input. A pending call may
    // be cancelled (per-operation cancellation) when the run ends; it must
    // then complete promptly.
    virtual boost::asio::awaitable<std::optional<std::string>> next_chunk() = 0;
};

// Runs the command, handing every output line to `sink` and feeding `input`
// (when given) to its standard input, until both outputs end; then returns
// the raw wait status, whatever it is. Without keep_running the first error
// of the sink ends the run with that error; the child is left running.
boost::asio::awaitable<int> run_command_stream(std::vector<std::string> args,
                                               CommandOptions options, StreamSink& sink,
                                               StreamInput* input = nullptr);

// "[\"a\", \"b\"]" with debug escapes; secret indices shown as "***".
std::string debug_args(const std::vector<std::string>& args,
                       const std::set<std::size_t>& secret_args = {});
// One text in double quotes with debug escapes.
std::string debug_string(std::string_view s);
// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)".
std::string exit_status_text(int status);
// UTF-8 with each invalid sequence replaced by U+FFFD.
using common::utf8_lossy;
// The C library's description of errno `e`, then " (os error e)".
std::string os_error_text(int e);

}  // namespace vesk::common::process
