// One run for many askers: requests that want the same read at the same time
// wait for the run already under way instead of each starting its own.
//
// A run is detached from the request that started it: once started it goes
// to its end and hands its result to everyone still waiting, even when every
// one of them has gone meanwhile. Tying the run to its first asker let a
// dropped request leave a flight that nobody ran, and every later asker
// waited on it for ever. A waiter that is dropped just stops waiting.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk::common {

template <class Value>
class SingleFlight {
public:
    // The result of `make()` (a function returning an awaitable of Value),
    // run once for all callers that ask for `key` while a run is under way;
    // its error is thrown to each of them. `make` and what it captures must
    // hold on their own: the run may outlive the caller.
    template <class Make>
    boost::asio::awaitable<Value> run(std::string key, Make make) {
        namespace asio = boost::asio;
        auto ex = co_await asio::this_coro::executor;
        auto wake = std::make_shared<Wake>(ex, 1);
        std::shared_ptr<Flight> flight;
        bool leader = false;
        {
            std::lock_guard lock(mutex_);
            auto& slot = flights_[key];
            if (!slot) {
                slot = std::make_shared<Flight>();
                leader = true;
            }
            flight = slot;
        }
        {
            std::lock_guard lock(flight->mutex);
            if (flight->landed)
                wake->try_send(boost::system::error_code{});
            else
                flight->waiters.push_back(wake);
        }
        // No wait between creating the flight and starting its run: a
        // flight exists only while a run is under way for it.
        if (leader)
            asio::co_spawn(ex, fly(this, std::move(key), flight, std::move(make)), asio::detached);
        auto [ec] = co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) throw boost::system::system_error(asio::error::operation_aborted);
        if (flight->error) std::rethrow_exception(flight->error);
        co_return *flight->value;
    }

private:
    using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    struct Flight {
        std::mutex mutex;
        bool landed = false;
        std::optional<Value> value;
        std::exception_ptr error;
        std::vector<std::shared_ptr<Wake>> waiters;
    };

    template <class Make>
    static boost::asio::awaitable<void> fly(SingleFlight* self, std::string key,
                                            std::shared_ptr<Flight> flight, Make make) {
        std::optional<Value> value;
        std::exception_ptr error;
        try {
            value.emplace(co_await make());
        } catch (...) {
            error = std::current_exception();
        }
        self->land(key, flight, std::move(value), error);
    }

    void land(const std::string& key, const std::shared_ptr<Flight>& flight,
              std::optional<Value> value, std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            auto it = flights_.find(key);
            if (it != flights_.end() && it->second == flight) flights_.erase(it);
        }
        std::vector<std::shared_ptr<Wake>> waiters;
        {
            std::lock_guard lock(flight->mutex);
            flight->value = std::move(value);
            flight->error = error;
            flight->landed = true;
            waiters.swap(flight->waiters);
        }
        for (auto& w : waiters) w->try_send(boost::system::error_code{});
    }

    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace vesk::common
