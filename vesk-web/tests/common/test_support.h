// Running coroutines to completion and reading error chains in tests.
#pragma once

#include <sched.h>
#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"

namespace vesk::test {

namespace asio = boost::asio;

// Messages from the outermost inward, joined by ": ".
inline std::string chain(const std::exception& e) {
    std::string out = e.what();
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        out += ": " + chain(inner);
    }
    return out;
}

// On `io`, which may have run tasks before: its reactor's descriptors, made
// the first time, are then there already.
template <class T>
T run_sync(asio::io_context& io, asio::awaitable<T> a) {
    std::optional<T> out;
    std::exception_ptr err;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
        err = e;
        if (!e) out = std::move(v);
    });
    io.restart();
    io.run();
    if (err) std::rethrow_exception(err);
    return std::move(*out);
}

template <class T>
T run_sync(asio::awaitable<T> a) {
    asio::io_context io;
    return run_sync(io, std::move(a));
}

inline void run_sync(asio::awaitable<void> a) {
    asio::io_context io;
    std::exception_ptr err;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) { err = e; });
    io.run();
    if (err) std::rethrow_exception(err);
}

// The error chain a call ends with, or "" when it succeeds.
template <class T>
std::string error_of(asio::awaitable<T> a) {
    try {
        run_sync(std::move(a));
    } catch (const std::exception& e) {
        return chain(e);
    }
    return "";
}

[[gnu::no_sanitize_address]] inline int vfork_probe_child(void* flag) {
    *static_cast<volatile int*>(flag) = 1;
    return 0;
}

// Whether a child started as the spawner starts commands (CLONE_VM |
// CLONE_VFORK) shares our memory until its exec, as the kernel does. qemu-user
// runs such a clone as a fork: a child whose exec fails cannot hand its error
// back, so there the start succeeds and the child exits with status 127. The
// tests of start failures expect that form under the emulator (the armhf unit
// tests), and the OS error everywhere else.
inline bool vfork_shares_memory() {
    static const bool shared = [] {
        alignas(64) static char stack[16 * 1024];
        volatile int flag = 0;
        pid_t pid = ::clone(vfork_probe_child, stack + sizeof stack,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<int*>(&flag));
        if (pid < 0) return true;
        ::waitpid(pid, nullptr, 0);
        return flag == 1;
    }();
    return shared;
}

// The failure text of a command that exited with status 127 and no output:
// how a failed exec shows when the child cannot report it.
inline std::string exited_127(const std::vector<std::string>& argv) {
    std::string out = "Command [";
    for (std::size_t i = 0; i < argv.size(); ++i) out += (i ? ", \"" : "\"") + argv[i] + "\"";
    return out + "] failed with exit status: 127:\nstderr:\n\nstdout:\n";
}

// Collects the lines of one log target at every level while alive.
class LogCapture {
public:
    explicit LogCapture(const std::string& target) : logger_(vesk::logger(target)) {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink_->set_pattern("%l %v");
        old_level_ = logger_->level();
        saved_ = logger_->sinks();
        logger_->sinks() = {sink_};
        logger_->set_level(spdlog::level::trace);
    }
    ~LogCapture() {
        logger_->sinks() = saved_;
        logger_->set_level(old_level_);
    }
    std::string text() const { return out_.str(); }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::vector<spdlog::sink_ptr> saved_;
    spdlog::level::level_enum old_level_;
};

}  // namespace vesk::test
