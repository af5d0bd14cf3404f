// Blocking work (file access, password hashing) runs on a pool of its own so
// that the worker threads of the io_context never block. The pool grows on
// demand up to 512 threads; threads idle for a while leave again.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include "web/http.h"

namespace vesk::web {

class BlockingPool {
public:
    static constexpr std::size_t kMaxThreads = 512;
    // Runs job on a pool thread; never blocks the caller.
    void submit(std::function<void()> job);
};

BlockingPool& blocking_pool();

// Whether an open, a pipe or a start failed for want of descriptors or kernel
// memory, which says nothing of what was opened or started.
bool running_short(int err);

// A shortage lasts moments as a rule: connections closed to make room keep
// their descriptors until their goodbye is out. Work under way (a download's
// next piece, a page's file, a helper) waits through it: each call waits the
// next of a few growing pauses, under 2 s in all (short of the silence that
// makes a download count as waiting on its client); false once all were
// waited, and the work is then refused or cut.
// `err`, what the work failed with: when it was short of descriptors, room
// is made for one first (see set_descriptor_room), as for a new connection.
Task<bool> paused_while_short(std::size_t& pauses, int err = 0);

// How room is made for a descriptor (set once at start by the server): a
// connection that waits on its client is closed, of the client that holds
// most; true when some was made or is coming.
void set_descriptor_room(bool (*make)());

// Runs f() on the blocking pool and resumes the calling coroutine on its own
// executor with the result (or the exception f threw). Pass a named job:
// g++ 12 destroys a temporary lambda argument of a co_await expression twice.
template <class F, class R = std::invoke_result_t<F&>>
Task<R> run_blocking(F f) {
    using Result = std::conditional_t<std::is_void_v<R>, bool, R>;
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                void(std::exception_ptr, std::optional<Result>)>(
        [&f](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            using H = decltype(handler);
            auto h = std::make_shared<H>(std::move(handler));
            // The guard keeps the io_context running until the result is back.
            auto work = asio::make_work_guard(ex);
            blocking_pool().submit([f = std::move(f), h, ex, work]() mutable {
                std::exception_ptr ep;
                std::optional<Result> r;
                try {
                    if constexpr (std::is_void_v<R>) {
                        f();
                        r.emplace(true);
                    } else {
                        r.emplace(f());
                    }
                } catch (...) {
                    ep = std::current_exception();
                }
                asio::post(ex, [h, ep, r = std::move(r), work]() mutable {
                    std::move (*h)(ep, std::move(r));
                });
                work.reset();
            });
        },
        asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace vesk::web
