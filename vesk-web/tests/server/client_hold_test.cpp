#include "server/client_hold.h"

#include <gtest/gtest.h>

namespace vesk::server {
namespace {

// A waiter for room is woken by whatever gives some back (a shrink, a
// release), once; when the room is there already it is told so and not kept
// waiting.
TEST(ClientHold, WaitersForRoomAreWokenByWhatGivesBack) {
    auto account = std::make_shared<ClientHold>(100);
    auto a = account->take(60);
    auto b = account->take(40);
    int woken = 0;
    EXPECT_TRUE(account->wait_for_room(10, [&] { ++woken; }));
    a.shrink(5);
    EXPECT_EQ(woken, 1);
    a.shrink(5);
    EXPECT_EQ(woken, 1);  // once per wait
    EXPECT_TRUE(account->wait_for_room(20, [&] { ++woken; }));
    b.release();
    EXPECT_EQ(woken, 2);
    EXPECT_FALSE(account->wait_for_room(20, [] {}));
}

// One charge at a time may go past the limit: the turn is the first one's
// until it is released, or moved with it.
TEST(ClientHold, OneOverdraftAtATime) {
    auto account = std::make_shared<ClientHold>(100);
    auto a = account->take(90);
    auto b = account->take(10);
    EXPECT_FALSE(a.grow(1));
    EXPECT_TRUE(account->overdraw(a));
    a.grow_past(50);
    EXPECT_EQ(account->held(), 150u);
    EXPECT_TRUE(account->overdraw(a));
    EXPECT_FALSE(account->overdraw(b));
    HoldCharge moved = std::move(a);
    EXPECT_TRUE(account->overdraw(moved));
    EXPECT_FALSE(account->overdraw(b));
    int woken = 0;
    account->wait_for_room(1, [&] { ++woken; });
    moved.release();
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(account->overdraw(b));
}

}  // namespace
}  // namespace vesk::server
