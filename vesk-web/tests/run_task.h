// Runs a coroutine to completion on a private io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "web/http.h"

namespace vesk::testing {

// On `io`, which may have run tasks before: its timers' descriptors, made the
// first time, are then there already.
template <class T>
T run_task(boost::asio::io_context& io, web::Task<T> task) {
    std::optional<T> out;
    std::exception_ptr err;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        err = e;
        if (!e) out.emplace(std::move(v));
    });
    io.restart();
    io.run();
    if (err) std::rethrow_exception(err);
    return std::move(*out);
}

template <class T>
T run_task(web::Task<T> task) {
    boost::asio::io_context io;
    return run_task(io, std::move(task));
}

}  // namespace vesk::testing
