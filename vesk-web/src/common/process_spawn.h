// Starting child processes without a shell and collecting their exit through a
// pidfd. A child is never killed: one nobody waits for any more is reaped in
// the background, so no zombie and no descriptor stays behind.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::common::process {

enum class Stdio { inherit, pipe, null };

class Child {
public:
    // argv[0] is the program: looked up in PATH when it has no "/". The child
    // gets default signal dispositions, an empty signal mask, the server's
    // environment and working directory, and no descriptor above 2. Throws
    // std::system_error with the errno of a failed start (exec included).
    static std::unique_ptr<Child> spawn(const boost::asio::any_io_executor& ex,
                                        const std::vector<std::string>& argv, Stdio in, Stdio out,
                                        Stdio err);

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Hands a child whose exit was not collected to the background reaper.
    ~Child();

    pid_t pid() const { return pid_; }

    // Our ends of the pipes (present for Stdio::pipe); reset one to close it.
    std::optional<boost::asio::posix::stream_descriptor> stdin_pipe;
    std::optional<boost::asio::posix::stream_descriptor> stdout_pipe;
    std::optional<boost::asio::posix::stream_descriptor> stderr_pipe;

    // The raw wait status once the child has terminated. Throws
    // std::system_error when waiting fails.
    boost::asio::awaitable<int> wait();

private:
    Child(const boost::asio::any_io_executor& ex, pid_t pid, int pidfd);

    pid_t pid_;
    boost::asio::posix::stream_descriptor pidfd_;
    bool reaped_ = false;
};

}  // namespace vesk::common::process
