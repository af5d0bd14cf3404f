#include "server/client_hold.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vesk::server::client_hold_test {
namespace {

namespace ip = boost::asio::ip;

constexpr std::size_t kMiB = 1 << 20;
constexpr auto kNoLimit = std::numeric_limits<std::size_t>::max();

// Connections without a socket: what closing one does is recorded in `left`.
struct Connections {
    std::vector<std::string> left;
    std::vector<std::shared_ptr<Occupant>> open;
    std::vector<std::string> names;

    // A connection of `client` charged `mib` MiB, and waiting on it from now
    // on: the later it is opened, the more recently it was active.
    Occupant* open_one(const std::string& client, std::size_t mib, const std::string& name) {
        auto account = ClientHold::of(ip::make_address(client));
        auto o = Occupant::admit(account, -1, {});
        if (!o) return nullptr;
        auto charge = std::make_shared<HoldCharge>(account->take(mib * kMiB, o.get()));
        EXPECT_TRUE(*charge) << name;
        o->keep_charge(charge);
        o->on_leave([this, name] { left.push_back(name); });
        // The clock the order is kept by moves in steps of a few ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        o->waiting();
        open.push_back(o);
        names.push_back(name);
        return o.get();
    }
    ~Connections() { set_room_limits({kNoLimit, kNoLimit}); }
};

using Left = std::vector<std::string>;

// A client whose allowance is full gets room from its own connections that
// wait on it, the least recently active first; never from one the server
// works on, nor from the connection that asks; nothing is closed for another
// client's sake; refused only when nothing can be closed.
TEST(MakeRoom, FromTheClientsOwnWaitingConnectionsOldestFirst) {
    struct Case {
        const char* name;
        std::vector<int> working;  // of a, b, c
        int asker;                 // -1: none
        bool granted;
        Left left;
    };
    const Case cases[] = {
        {"oldest first", {}, -1, true, {"a"}},
        {"not one being worked on", {0}, -1, true, {"b"}},
        {"not the one that asks", {}, 0, true, {"b"}},
        {"refused when none waits", {0, 1, 2}, -1, false, {}},
    };
    for (const auto& c : cases) {
        Connections conns;
        Occupant* o[] = {conns.open_one("10.1.0.1", 10, "a"), conns.open_one("10.1.0.1", 10, "b"),
                         conns.open_one("10.1.0.1", 10, "c")};
        conns.open_one("10.1.0.2", 10, "other");
        for (int i : c.working) o[i]->work_begin();
        auto account = ClientHold::of(ip::make_address("10.1.0.1"));
        auto charge = account->take(4 * kMiB, c.asker >= 0 ? o[c.asker] : nullptr);
        EXPECT_EQ(static_cast<bool>(charge), c.granted) << c.name;
        EXPECT_EQ(conns.left, c.left) << c.name;
        for (int i : c.working) o[i]->work_end();
    }
}

// What a connection closed to make room still holds counts as free already:
// the next charge does not close another for the same room.
TEST(MakeRoom, ALeavingConnectionsChargeCountsAsFree) {
    Connections conns;
    conns.open_one("10.2.0.1", 12, "a");
    conns.open_one("10.2.0.1", 12, "b");
    auto account = ClientHold::of(ip::make_address("10.2.0.1"));
    auto first = account->take(6 * kMiB);
    auto second = account->take(6 * kMiB);
    EXPECT_TRUE(first && second);
    EXPECT_EQ(conns.left, Left{"a"});
    conns.open.clear();  // the connections end, and their charges with them
    EXPECT_EQ(account->held(), 12 * kMiB);
}

// The server's budget and its descriptors: room is made from the client that
// holds most, its least recently active waiting connection first, whoever
// asks; refused only when no connection anywhere waits on its client.
TEST(MakeRoom, WhenTheServerRunsShortTheLargestClientMakesIt) {
    {
        Connections conns;
        conns.open_one("10.3.0.1", 8, "small");
        conns.open_one("10.3.0.2", 6, "large-old");
        conns.open_one("10.3.0.2", 6, "large-new");
        set_room_limits({kNoLimit, 24 * kMiB});
        auto charge = ClientHold::of(ip::make_address("10.3.0.3"))->take(8 * kMiB);
        EXPECT_TRUE(charge);
        EXPECT_EQ(conns.left, Left{"large-old"});
        for (auto& o : conns.open) o->work_begin();
        EXPECT_FALSE(ClientHold::of(ip::make_address("10.3.0.3"))->take(8 * kMiB));
        for (auto& o : conns.open) o->work_end();
    }
    {
        Connections conns;
        set_room_limits({3, kNoLimit});
        conns.open_one("10.4.0.1", 1, "small");
        conns.open_one("10.4.0.2", 2, "large-old");
        conns.open_one("10.4.0.2", 2, "large-new");
        EXPECT_TRUE(conns.open_one("10.4.0.3", 1, "newcomer"));
        EXPECT_EQ(conns.left, Left{"large-old"});
        for (auto& o : conns.open) o->work_begin();
        EXPECT_FALSE(conns.open_one("10.4.0.3", 1, "refused"));
        for (auto& o : conns.open) o->work_end();
    }
}

// Room for the server is taken from whoever holds most of what is short,
// counted by prefix (an IPv6 /64), then by host within it: an attacker spread
// over many hosts of one /64, each holding less than a browser, still holds
// most; and nothing is closed for a client whose prefix (or, in its own
// prefix, whose host) holds more than the one closed. The browser's two
// connections are the least recently active and hold most memory of any one
// host.
TEST(MakeRoom, FromThePrefixThenTheHostThatHoldsMostOfWhatIsShort) {
    enum Short { descriptors, memory };
    struct Case {
        const char* name;
        Short what;
        const char* asker;
        bool attacker_works;  // nothing of the attacker's waits on its client
        bool granted;
        Left left;
    };
    const Case cases[] = {
        {"descriptors: a newcomer", descriptors, "10.9.0.1", false, true, {"a1-0"}},
        {"memory: a newcomer", memory, "10.9.0.1", false, true, {"a1-0"}},
        {"descriptors: the attacker's prefix asks",
         descriptors,
         "fd00:1::9",
         false,
         true,
         {"a1-0"}},
        {"descriptors: the attacker asks, none of its own waits",
         descriptors,
         "fd00:1::9",
         true,
         false,
         {}},
        {"memory: the attacker asks, none of its own waits", memory, "fd00:1::1", true, false, {}},
        {"descriptors: the browser asks, none of the attacker's waits",
         descriptors,
         "fd00:2::b",
         true,
         true,
         {"b-0"}},
    };
    for (const auto& c : cases) {
        Connections conns;
        conns.open_one("fd00:2::b", 5, "b-0");
        conns.open_one("fd00:2::b", 5, "b-1");
        std::vector<Occupant*> attacker;
        for (int host = 1; host <= 3; ++host)
            for (int i = 0; i < (host == 1 ? 3 : 2); ++i)
                attacker.push_back(
                    conns.open_one("fd00:1::" + std::to_string(host), 2,
                                   "a" + std::to_string(host) + "-" + std::to_string(i)));
        if (c.attacker_works)
            for (auto* o : attacker) o->work_begin();
        // 9 connections, 24 MiB: full.
        if (c.what == descriptors)
            set_room_limits({9, kNoLimit});
        else
            set_room_limits({kNoLimit, 24 * kMiB});
        bool granted = false;
        if (c.what == descriptors) {
            granted = conns.open_one(c.asker, 1, "newcomer") != nullptr;
        } else {
            granted = static_cast<bool>(ClientHold::of(ip::make_address(c.asker))->take(kMiB));
        }
        EXPECT_EQ(granted, c.granted) << c.name;
        EXPECT_EQ(conns.left, c.left) << c.name;
        if (c.attacker_works)
            for (auto* o : attacker) o->work_end();
    }
}

// A TCP connection on loopback: the server's end, and the client's.
struct SocketPair {
    int server = -1, client = -1;
    ip::tcp::endpoint peer;
    SocketPair() {
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), len), 0);
        server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        len = static_cast<socklen_t>(peer.capacity());
        EXPECT_EQ(::getpeername(server, peer.data(), &len), 0);
        peer.resize(len);
    }
    ~SocketPair() {
        ::close(server);
        ::close(client);
    }
};

// A body the server holds back (its client's allowance full, its socket
// unread) is stopped for the server's sake: however long its client is then
// silent, and for a while after the hold ends, it is not closed to make room;
// a client silent for as long without a hold is.
TEST(MakeRoom, ABodyHeldBackIsNotWaitingOnItsClient) {
    Connections conns;
    SocketPair pair;
    auto account = ClientHold::of(ip::make_address("10.8.0.1"));
    auto o = Occupant::admit(account, pair.server, pair.peer);
    auto charge = std::make_shared<HoldCharge>(account->take(kMiB, o.get()));
    o->keep_charge(charge);
    bool left = false;
    o->on_leave([&] { left = true; });
    o->request_begins(true);
    ASSERT_EQ(::send(pair.client, "password=a", 10, 0), 10);
    auto newcomer = [&] {
        set_room_limits({1, kNoLimit});
        bool in = Occupant::admit(ClientHold::of(ip::make_address("10.8.0.2")), -1, {}) != nullptr;
        set_room_limits({kNoLimit, kNoLimit});
        return in;
    };
    o->work_begin();  // the request's handler
    {
        Occupant::Wait body(o.get());
        {
            Occupant::HeldBack held(o.get());
            std::this_thread::sleep_for(std::chrono::milliseconds(2200));
            EXPECT_FALSE(newcomer());
            EXPECT_FALSE(left);
        }
        EXPECT_FALSE(newcomer());
        EXPECT_FALSE(left);
        std::this_thread::sleep_for(std::chrono::milliseconds(2200));
        EXPECT_TRUE(newcomer());
        EXPECT_TRUE(left);
    }
    o->work_end();
}

// Hosts of one IPv6 prefix each have an allowance of their own.
TEST(MakeRoom, EachHostOfAPrefixHasItsOwnAllowance) {
    auto a = ClientHold::of(ip::make_address("fd00::a"));
    auto b = ClientHold::of(ip::make_address("fd00::b"));
    auto mapped = ClientHold::of(ip::make_address("::ffff:10.5.0.1"));
    EXPECT_NE(a, b);
    EXPECT_EQ(a, ClientHold::of(ip::make_address("fd00::a")));
    EXPECT_EQ(mapped, ClientHold::of(ip::make_address("10.5.0.1")));
}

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
}  // namespace vesk::server::client_hold_test
