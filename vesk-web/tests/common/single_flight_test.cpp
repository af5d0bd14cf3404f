#include "common/single_flight.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

namespace single_flight_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vesk::common::SingleFlight;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// What each asker ended with: a value, "failed: ..." or "dropped".
struct Askers {
    asio::io_context& io;
    SingleFlight<std::string>& flight;
    std::function<asio::awaitable<std::string>()> make;
    std::vector<std::string> outcomes;
    std::list<asio::cancellation_signal> signals;

    asio::cancellation_signal& ask(const std::string& key) {
        auto& sig = signals.emplace_back();
        auto i = outcomes.size();
        outcomes.emplace_back("waiting");
        asio::co_spawn(io, flight.run(key, make),
                       asio::bind_cancellation_slot(
                           sig.slot(), [this, i](std::exception_ptr e, std::string v) {
                               if (!e) {
                                   outcomes[i] = v;
                                   return;
                               }
                               try {
                                   std::rethrow_exception(e);
                               } catch (const boost::system::system_error&) {
                                   outcomes[i] = "dropped";
                               } catch (const std::exception& x) {
                                   outcomes[i] = std::string("failed: ") + x.what();
                               }
                           }));
        return sig;
    }
    // Runs `f` once `d` has passed on the io_context's clock.
    void at(std::chrono::milliseconds d, std::function<void()> f) {
        asio::co_spawn(
            io,
            [d, f]() -> asio::awaitable<void> {
                co_await pause(d);
                f();
            },
            asio::detached);
    }
};

TEST(SingleFlight, AskersShareOneRunAndItsOutcome) {
    asio::io_context io;
    SingleFlight<std::string> flight;
    int runs = 0;
    bool fail = false;
    Askers a{io, flight, [&]() -> asio::awaitable<std::string> {
                 int n = ++runs;
                 co_await pause(30ms);
                 if (fail) throw std::runtime_error("no route");
                 co_return "run " + std::to_string(n);
             }, {}, {}};
    for (int i = 0; i < 5; ++i) a.ask("10.0.0.1");
    a.ask("10.0.0.2");
    io.run();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(a.outcomes,
              (std::vector<std::string>{"run 1", "run 1", "run 1", "run 1", "run 1", "run 2"}));

    // A finished run is not reused; a failure reaches every asker.
    a.outcomes.clear();
    fail = true;
    a.ask("10.0.0.1");
    a.ask("10.0.0.1");
    io.restart();
    io.run();
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(a.outcomes, (std::vector<std::string>(2, "failed: no route")));
}

// The first asker and the one waiting behind it both go before the run ends:
// the run still lands, and those who ask later are answered.
TEST(SingleFlight, RunLandsWhenEveryAskerHasGone) {
    asio::io_context io;
    SingleFlight<std::string> flight;
    int runs = 0, finished = 0;
    Askers a{io, flight, [&]() -> asio::awaitable<std::string> {
                 ++runs;
                 // Long beside the askers' steps, so that an emulator on a busy
                 // machine cannot reorder them.
                 co_await pause(2s);
                 ++finished;
                 co_return "admitted";
             }, {}, {}};
    auto& first = a.ask("10.0.0.1");
    auto& second = a.ask("10.0.0.1");
    a.at(20ms, [&] {
        first.emit(asio::cancellation_type::terminal);
        second.emit(asio::cancellation_type::terminal);
    });
    a.at(40ms, [&] { a.ask("10.0.0.1"); });   // joins the run under way
    a.at(5s, [&] { a.ask("10.0.0.1"); });  // after it landed: a run of its own
    io.run_for(30s);
    EXPECT_EQ(a.outcomes, (std::vector<std::string>{"dropped", "dropped", "admitted", "admitted"}));
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(finished, 2);
}

}  // namespace
}  // namespace single_flight_test
