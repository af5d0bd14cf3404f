// Runs a coroutine to completion on a private io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "web/http.h"

namespace vesk::testing {

template <class T>
T run_task(web::Task<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    std::exception_ptr err;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        err = e;
        if (!e) out.emplace(std::move(v));
    });
    io.run();
    if (err) std::rethrow_exception(err);
    return std::move(*out);
}

}  // namespace vesk::testing
