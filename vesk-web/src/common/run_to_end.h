// Work that must not stop half way because the request that started it went.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

namespace vesk::common {

// Runs `work` to its end even when the caller is cancelled meanwhile: a
// password check keeps its failure hold (were the throttle given back at
// once, a guesser could reset every late guess and skip all holds), a script
// keeps the files it reads. The caller still ends at its next wait afterwards.
inline boost::asio::awaitable<void> run_to_end(boost::asio::awaitable<void> work) {
    namespace asio = boost::asio;
    bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto ex = co_await asio::this_coro::executor;
    // An unconnected slot: the caller's cancellation does not reach the work.
    auto op = asio::co_spawn(
        ex, std::move(work),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    std::exception_ptr failure;
    try {
        co_await std::move(op);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await asio::this_coro::throw_if_cancelled(throws);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vesk::common
