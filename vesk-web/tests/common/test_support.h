// Running coroutines to completion and reading error chains in tests.
#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <sstream>
#include <string>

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

template <class T>
T run_sync(asio::awaitable<T> a) {
    asio::io_context io;
    std::optional<T> out;
    std::exception_ptr err;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
        err = e;
        if (!e) out = std::move(v);
    });
    io.run();
    if (err) std::rethrow_exception(err);
    return std::move(*out);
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
