#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "common/process_spawn.h"

namespace helper_slots_test {
namespace {

namespace asio = boost::asio;
using vesk::common::process::HelperSlots;
using vesk::common::process::Slot;

// Helpers of clients a, b, c, d fill the bound in turns; who gets the
// places that come free.
TEST(HelperSlots, BoundSharesAndArrivalOrder) {
    asio::io_context io;
    HelperSlots slots(4, 2);
    std::map<std::string, std::vector<Slot>> held;
    std::vector<std::string> order;  // clients in the order they got a slot
    std::list<asio::cancellation_signal> signals;
    auto take = [&](std::string client) -> asio::cancellation_signal& {
        auto& sig = signals.emplace_back();
        asio::co_spawn(
            io, slots.take(client, false),
            asio::bind_cancellation_slot(sig.slot(), [&, client](std::exception_ptr e, Slot s) {
                order.push_back(e ? "dropped " + client : client);
                if (!e) held[client].push_back(std::move(s));
            }));
        return sig;
    };
    auto settle = [&] {
        io.restart();
        io.poll();
    };
    for (auto c : {"a", "a", "a", "b", "c", "b"}) take(c);
    settle();
    // a's third waits for its share although places were free; c passes it.
    EXPECT_EQ(order, (std::vector<std::string>{"a", "a", "b", "c"}));
    auto& late_d = take("d");
    settle();
    EXPECT_EQ(order.size(), 4u);

    // A place comes free: a's third is passed over (a still holds its
    // share), b's second, next in line, gets it.
    held["c"].clear();
    settle();
    EXPECT_EQ(order.back(), "b");
    // A waiter that is dropped leaves the queue without a place.
    late_d.emit(asio::cancellation_type::terminal);
    settle();
    EXPECT_EQ(order.back(), "dropped d");
    held["a"].pop_back();
    settle();
    EXPECT_EQ(order.back(), "a");
    held.clear();
    take("d");
    settle();
    EXPECT_EQ(order.back(), "d");
    held.clear();
}

}  // namespace
}  // namespace helper_slots_test
