#include "server/client_hold.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/http_serve.h"
#include "server/room.h"
#include "server/tls_openssl.h"

namespace vesk::server::client_hold_test {
namespace {

namespace ip = boost::asio::ip;

constexpr std::size_t kMiB = 1 << 20;
constexpr auto kNoLimit = std::numeric_limits<std::size_t>::max();

// Connections without a socket: what closing one does is recorded in `left`.
struct Connections {
    // Lingering closes of servers an earlier test ran hold descriptors the
    // room-maker counts, and ends first when descriptors are short.
    Connections() {
        for (int i = 0; i < 400 && lingering() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(lingering(), 0u);
    }
    std::vector<std::string> left;
    std::vector<std::shared_ptr<Occupant>> open;
    std::vector<std::string> names;

    // A connection of `client` charged `mib` MiB, and waiting on it from now
    // on: the later it is opened, the more recently it was active. `served`:
    // idle after a request; otherwise just let in, its first request to come.
    Occupant* open_one(const std::string& client, std::size_t mib, const std::string& name,
                       bool served = true) {
        auto account = ClientHold::of(ip::make_address(client));
        // Let in once the connections chosen to close for it have ended, as
        // the accept loop does.
        auto o = Occupant::arrive(account, -1, {});
        std::shared_ptr<RoomWait> coming;
        auto chosen = left.size();
        auto entry = o->enter(nullptr, coming);
        if (entry == Occupant::Entry::coming) {
            EXPECT_GT(left.size(), chosen) << name << ": waits with none chosen for it";
            end_chosen();
            entry = o->enter(nullptr, coming);
        }
        if (entry != Occupant::Entry::in) return nullptr;
        auto charge = std::make_shared<HoldCharge>(account->take(mib * kMiB, o.get()));
        EXPECT_TRUE(*charge) << name;
        o->keep_charge(charge);
        o->on_leave([this, name] { left.push_back(name); });
        // The clock the order is kept by moves in steps of a few ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        if (served) o->request_begins(false);
        o->waiting();
        open.push_back(o);
        names.push_back(name);
        return o.get();
    }
    // The connections chosen to close end (as they do once their goodbye is
    // over), and their charges with them.
    void end_chosen() {
        for (const auto& name : left)
            for (std::size_t i = 0; i < names.size(); ++i)
                if (names[i] == name) {
                    open.erase(open.begin() + i);
                    names.erase(names.begin() + i);
                    break;
                }
    }
    // `n` of `account`, as a charge that waits for room has it: room that
    // connections chosen to close still hold is not given, and once they
    // have ended it is.
    HoldCharge take(ClientHold& account, std::size_t n, const Occupant* asker = nullptr) {
        auto chosen = left.size();
        auto charge = account.take(n, asker, true);
        if (left.size() == chosen) return charge;
        EXPECT_FALSE(charge) << "given what a connection chosen to close still holds";
        end_chosen();
        return account.take(n, asker, true);
    }
    ~Connections() { set_room_limits({kNoLimit, kNoLimit}); }
};

using Left = std::vector<std::string>;

// Whether a newcomer of `client` is let in, at once or once what was chosen
// to close for it has gone.
bool let_in_or_coming(const std::string& client) {
    auto o = Occupant::arrive(ClientHold::of(ip::make_address(client)), -1, {});
    std::shared_ptr<RoomWait> coming;
    return o->enter(nullptr, coming) != Occupant::Entry::refused;
}

// A client whose allowance is full gets room from its own connections that
// wait on it, the least recently active first; never from one the server
// works on, nor from the connection that asks, nor from one let in moments
// ago whose first request is on its way; nothing is closed for another
// client's sake; refused only when nothing can be closed.
TEST(MakeRoom, FromTheClientsOwnWaitingConnectionsOldestFirst) {
    struct Case {
        const char* name;
        std::vector<int> working;  // of a, b, c
        int asker;                 // -1: none
        bool granted;
        Left left;
        int fresh = -1;  // of a, b, c: no request begun on it yet
    };
    const Case cases[] = {
        {"oldest first", {}, -1, true, {"a"}},
        {"not one being worked on", {0}, -1, true, {"b"}},
        {"not the one that asks", {}, 0, true, {"b"}},
        {"refused when none waits", {0, 1, 2}, -1, false, {}},
        {"not one just let in", {}, -1, true, {"b"}, 0},
        {"refused when the rest was just let in", {1, 2}, -1, false, {}, 0},
    };
    for (const auto& c : cases) {
        Connections conns;
        Occupant* o[] = {conns.open_one("10.1.0.1", 10, "a", c.fresh != 0),
                         conns.open_one("10.1.0.1", 10, "b", c.fresh != 1),
                         conns.open_one("10.1.0.1", 10, "c", c.fresh != 2)};
        conns.open_one("10.1.0.2", 10, "other");
        for (int i : c.working) o[i]->work_begin();
        auto account = ClientHold::of(ip::make_address("10.1.0.1"));
        auto charge = conns.take(*account, 4 * kMiB, c.asker >= 0 ? o[c.asker] : nullptr);
        EXPECT_EQ(static_cast<bool>(charge), c.granted) << c.name;
        EXPECT_EQ(conns.left, c.left) << c.name;
        for (int i : c.working) o[i]->work_end();
    }
}

// What a connection chosen to close still holds is held until it has ended
// (its session, TLS and buffers live on through its goodbye): a charge asked
// meanwhile is not given it, and waits; it is room coming, and no second
// connection is chosen for it. Once the connection ends, those who wait are
// woken and the charge is taken. A charge that cannot wait (a stream's
// first frames) is given room coming, as it was. Two connections of one host
// hold 16 MiB each, its whole allowance, or the whole budget.
TEST(MakeRoom, RoomComingIsGivenOnlyOnceItsConnectionHasEnded) {
    const struct {
        const char* name;
        const char* asker;
        std::size_t budget;
    } cases[] = {
        {"the account's limit", "10.2.0.1", kNoLimit},
        {"the budget", "10.2.1.1", 32 * kMiB},
    };
    for (const auto& c : cases) {
        Connections conns;
        conns.open_one("10.2.0.1", 16, "a");
        conns.open_one("10.2.0.1", 16, "b");
        set_room_limits({kNoLimit, c.budget});
        auto account = ClientHold::of(ip::make_address(c.asker));
        EXPECT_FALSE(account->take(6 * kMiB, nullptr, true)) << c.name;
        EXPECT_FALSE(account->take(6 * kMiB, nullptr, true)) << c.name;
        EXPECT_EQ(conns.left, Left{"a"}) << c.name;
        EXPECT_FALSE(account->fits(6 * kMiB)) << c.name;
        int woken = 0;
        auto wait = account->wait_for_room(6 * kMiB, [&] { ++woken; });
        ASSERT_TRUE(wait) << c.name;
        EXPECT_TRUE(account->take(kMiB)) << c.name;
        EXPECT_EQ(woken, 0) << c.name;
        conns.end_chosen();
        EXPECT_EQ(woken, 1) << c.name;
        auto first = account->take(6 * kMiB);
        auto second = account->take(6 * kMiB);
        EXPECT_TRUE(first && second) << c.name;
        EXPECT_EQ(conns.left, Left{"a"}) << c.name;
    }
}

// What a connection chosen to close still holds counts, for the room-maker,
// as coming until it has ended, and no more: what its charge gives back
// meanwhile comes once (before, what it held when chosen stayed coming until
// it ended, and what it gave back came twice), what it takes meanwhile is not
// coming, and once it has ended what others still hold of its charge is held
// for good again. An account of 32 MiB: a connection holding 20 MiB and a
// request 10 MiB; 8 MiB more closes the connection (and waits for it to end).
TEST(MakeRoom, WhatAConnectionChosenToCloseHoldsIsFreedOnce) {
    using Then = std::function<void(std::shared_ptr<HoldCharge>&, std::shared_ptr<Occupant>&)>;
    const struct {
        const char* name;
        Then then;
        std::size_t used;  // what counts as held, not coming, afterwards
    } cases[] = {
        {"nothing more", [](auto&, auto&) {}, 10 * kMiB},
        {"its charge shrinks", [](auto& c, auto&) { c->shrink(15 * kMiB); }, 10 * kMiB},
        {"its charge shrinks to nothing", [](auto& c, auto&) { c->shrink(20 * kMiB); }, 10 * kMiB},
        {"its charge is released", [](auto& c, auto&) { c->release(); }, 10 * kMiB},
        {"its charge grows", [](auto& c, auto&) { c->grow_past(3 * kMiB); }, 13 * kMiB},
        {"its charge shrinks, then grows",
         [](auto& c, auto&) {
             c->shrink(15 * kMiB);
             c->grow_past(5 * kMiB);
         },
         15 * kMiB},
        {"it ends",
         [](auto& c, auto& o) {
             c.reset();
             o.reset();
         },
         10 * kMiB},
        {"it ends, its charge still held", [](auto&, auto& o) { o.reset(); }, 30 * kMiB},
    };
    for (const auto& c : cases) {
        auto account = ClientHold::of(ip::make_address("10.14.0.1"));
        auto o = Occupant::admit(account, -1, {});
        auto charge = std::make_shared<HoldCharge>(account->take(20 * kMiB, o.get()));
        o->keep_charge(charge);
        bool left = false;
        o->on_leave([&left] { left = true; });
        o->request_begins(false);
        o->waiting();
        auto request = account->take(10 * kMiB);
        auto more = account->take(8 * kMiB, nullptr, true);
        ASSERT_TRUE(request && !more && left) << c.name;
        c.then(charge, o);
        EXPECT_EQ(Room::measure(*account, Room::Short::memory), c.used) << c.name;
        o.reset();
        charge.reset();
    }
}

// Room made by closing a connection wakes those who wait for it once the
// connection has ended and given it back (not when it is chosen: it still
// holds it all until then), as a give-back does: those it has room for, of
// its own account or of the budget.
TEST(MakeRoom, RoomMadeByClosingAConnectionWakesItsWaiters) {
    const struct {
        const char* name;
        const char* closed;  // its client, holding `closed_mib` on one connection
        std::size_t closed_mib;
        const char* waiter;  // its client, holding `busy_mib` of what is short
        std::size_t busy_mib;
        std::size_t budget;
        const char* asker;  // asks for 8 MiB
        std::size_t room;   // once the connection has ended
    } cases[] = {
        {"the account's limit", "10.15.0.1", 20, "10.15.0.1", 12, kNoLimit, "10.15.0.1", 20 * kMiB},
        {"the budget", "10.15.1.1", 16, "10.15.2.1", 8, 24 * kMiB, "10.15.3.1", 16 * kMiB},
    };
    for (const auto& c : cases) {
        Connections conns;
        conns.open_one(c.closed, c.closed_mib, "closed");
        set_room_limits({kNoLimit, c.budget});
        auto waiter = ClientHold::of(ip::make_address(c.waiter));
        auto busy = waiter->take(c.busy_mib * kMiB);
        ASSERT_TRUE(busy) << c.name;
        int fits = 0, too_much = 0;
        auto wait = waiter->wait_for_room(c.room, [&] { ++fits; });
        auto wait_more = waiter->wait_for_room(c.room + 1, [&] { ++too_much; });
        ASSERT_TRUE(wait && wait_more) << c.name;
        auto asker = ClientHold::of(ip::make_address(c.asker));
        EXPECT_FALSE(asker->take(8 * kMiB, nullptr, true)) << c.name;
        EXPECT_EQ(conns.left, Left{"closed"}) << c.name;
        EXPECT_EQ(fits, 0) << c.name << ": woken while the room was still held";
        conns.end_chosen();
        EXPECT_EQ(fits, 1) << c.name;
        EXPECT_EQ(too_much, 0) << c.name;
        EXPECT_TRUE(asker->take(8 * kMiB)) << c.name;
    }
}

// The server's budget and its descriptors: room is made from the client that
// holds most, its least recently active waiting connection first, whoever
// asks, a connection just let in included (a flood of new connections would
// otherwise hold it all); refused only when no connection anywhere waits on
// its client.
TEST(MakeRoom, WhenTheServerRunsShortTheLargestClientMakesIt) {
    {
        Connections conns;
        conns.open_one("10.3.0.1", 8, "small");
        conns.open_one("10.3.0.2", 6, "large-old", false);
        conns.open_one("10.3.0.2", 6, "large-new");
        set_room_limits({kNoLimit, 24 * kMiB});
        auto charge = conns.take(*ClientHold::of(ip::make_address("10.3.0.3")), 8 * kMiB);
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
        conns.open_one("10.4.0.2", 2, "large-old", false);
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
        for (int host = 1; host <= 3; ++host) {
            auto h = std::to_string(host);
            for (int i = 0; i < (host == 1 ? 3 : 2); ++i)
                attacker.push_back(
                    conns.open_one("fd00:1::" + h, 2, "a" + h + "-" + std::to_string(i)));
        }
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
            granted =
                static_cast<bool>(conns.take(*ClientHold::of(ip::make_address(c.asker)), kMiB));
        }
        EXPECT_EQ(granted, c.granted) << c.name;
        EXPECT_EQ(conns.left, c.left) << c.name;
        if (c.attacker_works)
            for (auto* o : attacker) o->work_end();
    }
}

// A TCP connection on loopback: the server's end, and the client's.
// A socket the kernel tells no TCP counts of: a connection on it that
// answers is never taken as waiting on its client, whatever the time.
struct UncountedSocket {
    int fds[2] = {-1, -1};
    UncountedSocket() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~UncountedSocket() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fd() const { return fds[0]; }
};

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

// A connection of `client` on `pair` that holds 1 MiB of its allowance;
// `left` is set once it is closed.
std::shared_ptr<Occupant> holding_a_mib(const char* client, SocketPair& pair, bool& left) {
    auto account = ClientHold::of(ip::make_address(client));
    auto o = Occupant::admit(account, pair.server, pair.peer);
    o->keep_charge(std::make_shared<HoldCharge>(account->take(kMiB, o.get())));
    o->on_leave([&left] { left = true; });
    return o;
}

// The descriptors' count, as the room-maker keeps it.
std::size_t held_descriptors() {
    auto& room = Room::get();
    std::lock_guard lock(room.mutex);
    return room.held_descriptors;
}

// A connection of `client` on a socket of its own, waiting on its client
// from now on; what closing it does is recorded in `left`.
std::shared_ptr<Occupant> waiting_connection(const std::string& client, SocketPair& pair,
                                             Left& left, const std::string& name) {
    auto o = Occupant::admit(ClientHold::of(ip::make_address(client)), pair.server, pair.peer);
    EXPECT_TRUE(o) << name;
    if (!o) return o;
    o->on_leave([&left, name] { left.push_back(name); });
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    o->request_begins(false);
    o->waiting();
    return o;
}

// Its goodbye, as the server's is: the end of our side, then a linger,
// which keeps the descriptor (and its count) after the connection has ended.
void goodbye_and_linger(boost::asio::io_context& io, SocketPair& pair,
                        std::shared_ptr<Occupant>& o) {
    boost::asio::ip::tcp::socket s(io);
    s.assign(boost::asio::ip::tcp::v4(), std::exchange(pair.server, -1));
    ::shutdown(s.native_handle(), SHUT_WR);
    linger_close(std::move(s));
    o.reset();
}

// A descriptor chosen to close for a newcomer is held until it is closed,
// through its connection's goodbye and linger: the newcomer is let in only
// then, and no other connection is closed for the same room meanwhile. Before,
// the newcomer was let in at once, and once the one leaving lingered the
// count went one past the limit (a limit of 2, 3 open). Two newcomers each
// have one chosen for them as they come: the first is let in once one is
// closed, the second once both are.
TEST(MakeRoom, ANewcomerIsLetInOnceTheDescriptorClosedForItIs) {
    const struct {
        const char* name;
        bool lingers;
        int newcomers;
        Left left;
    } cases[] = {
        {"its connection ends", false, 1, {"a"}},
        {"its connection lingers", true, 1, {"a"}},
        {"two newcomers", false, 2, {"a", "b"}},
    };
    for (const auto& c : cases) {
        Connections conns;
        boost::asio::io_context io;
        SocketPair pairs[2];
        Left left;
        std::shared_ptr<Occupant> open[] = {waiting_connection("10.6.0.1", pairs[0], left, "a"),
                                            waiting_connection("10.6.0.1", pairs[1], left, "b")};
        auto before = held_descriptors();
        set_room_limits({before, kNoLimit});
        std::atomic<int> woken = 0;
        std::vector<std::shared_ptr<Occupant>> newcomers;
        std::vector<std::shared_ptr<RoomWait>> waits(c.newcomers);
        auto enter = [&](std::size_t i, Occupant::Entry expected, const char* when) {
            EXPECT_EQ(newcomers[i]->enter([&] { ++woken; }, waits[i]), expected)
                << c.name << ": newcomer " << i << " " << when;
        };
        for (int i = 0; i < c.newcomers; ++i) {
            newcomers.push_back(
                Occupant::arrive(ClientHold::of(ip::make_address("10.6.1.1")), -1, {}));
            enter(i, Occupant::Entry::coming, "as it comes");
        }
        EXPECT_EQ(left, c.left) << c.name;
        // The chosen end one by one; the newcomers wait while one is held.
        for (std::size_t k = 0; k < c.left.size(); ++k) {
            auto& chosen = open[k];
            if (c.lingers) {
                goodbye_and_linger(io, pairs[k], chosen);
                for (std::size_t i = k; i < newcomers.size(); ++i)
                    enter(i, Occupant::Entry::coming, "while the one chosen lingers");
                EXPECT_EQ(left, c.left) << c.name << ": another chosen for the same room";
                // Its peer has taken all: it ends within a second or two.
                for (int turn = 0; turn < 100 && lingering() > 0; ++turn)
                    io.run_for(std::chrono::milliseconds(50));
                EXPECT_EQ(lingering(), 0u) << c.name;
            } else {
                chosen.reset();
            }
            EXPECT_GT(woken.load(), 0) << c.name;
            woken = 0;
            // The first to come is let in first, each as soon as one has gone.
            for (std::size_t i = 0; i < newcomers.size(); ++i)
                enter(i, i <= k ? Occupant::Entry::in : Occupant::Entry::coming,
                      "once one has gone");
        }
        EXPECT_LE(held_descriptors(), before) << c.name;
        EXPECT_EQ(left, c.left) << c.name;
    }
}

// Newcomers that wait past the limit for room coming each hold a descriptor
// of the reserve kept for the work under way (a helper's pipes, a file): as
// many as may wait do, and the accept loop takes no more until a descriptor
// is given back. Before, it took newcomers until the descriptors ran out, and
// the filter's helper, started for them, found none and was answered 503.
TEST(MakeRoom, TheNewcomersThatWaitPastTheLimitAreBounded) {
    Connections conns;
    auto limit = held_descriptors();
    set_room_limits({limit, kNoLimit, 2});
    std::atomic<int> woken = 0;
    auto wake = [&] { ++woken; };
    std::vector<std::shared_ptr<Occupant>> newcomers;
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(wait_to_accept(wake)) << "with " << i << " waiting";
        newcomers.push_back(Occupant::arrive(ClientHold::of(ip::make_address("10.8.1.1")), -1, {}));
    }
    auto full = wait_to_accept(wake);
    EXPECT_TRUE(full);
    newcomers.pop_back();
    EXPECT_EQ(woken.load(), 1);
    EXPECT_FALSE(wait_to_accept(wake));
    newcomers.clear();
    set_room_limits({kNoLimit, kNoLimit});
}

// A host's lingers are its own when room is made for descriptors: the host
// that holds most with them gives way, not one that holds more without them.
// A host with two lingers whose peers have yet to take their goodbye (their
// receive buffers full) and one connection, another with two connections; a
// newcomer of a third host: the first host's connection is closed (before,
// lingers were counted as no host's, and the second host's was).
TEST(MakeRoom, AHostsLingersCountAsItsOwn) {
    Connections conns;
    boost::asio::io_context io;
    SocketPair lingers[2], x, y[2];
    Left left;
    for (auto& pair : lingers) {
        auto o = waiting_connection("10.7.0.1", pair, left, "linger");
        ::fcntl(pair.server, F_SETFL, O_NONBLOCK);
        std::string piece(65536, 'x');
        while (::send(pair.server, piece.data(), piece.size(), MSG_NOSIGNAL) > 0) {
        }
        goodbye_and_linger(io, pair, o);
    }
    auto x1 = waiting_connection("10.7.0.1", x, left, "x1");
    auto y1 = waiting_connection("10.7.1.1", y[0], left, "y1");
    auto y2 = waiting_connection("10.7.1.1", y[1], left, "y2");
    set_room_limits({held_descriptors(), kNoLimit});
    auto newcomer = Occupant::arrive(ClientHold::of(ip::make_address("10.7.2.1")), -1, {});
    std::shared_ptr<RoomWait> coming;
    EXPECT_EQ(newcomer->enter(nullptr, coming), Occupant::Entry::coming);
    EXPECT_EQ(left, Left{"x1"});
    x1.reset();
    EXPECT_EQ(newcomer->enter(nullptr, coming), Occupant::Entry::in);
    EXPECT_EQ(left, Left{"x1"});
    newcomer.reset();
    // The lingers end on their own once their peers have taken nothing for
    // a while: later tables begin with none.
    for (int turn = 0; turn < 400 && lingering() > 0; ++turn)
        io.run_for(std::chrono::milliseconds(50));
}

// A connection closed for room lingers while its client, back from a pause,
// has yet to take its goodbye; a second newcomer comes with nothing else to
// close: it waits for what is coming, and the linger is left to give its
// goodbye. Before, the linger (counted as coming already, so ending it made
// no room) was ended under its client, and the newcomer refused all the same.
TEST(MakeRoom, ALingerClosedForRoomIsNotEndedAgainForAnotherNewcomer) {
    Connections conns;
    boost::asio::io_context io;
    SocketPair pair;
    Left left;
    auto o = waiting_connection("10.7.3.1", pair, left, "paused");
    ::fcntl(pair.server, F_SETFL, O_NONBLOCK);
    std::string piece(65536, 'x');
    while (::send(pair.server, piece.data(), piece.size(), MSG_NOSIGNAL) > 0) {
    }
    set_room_limits({held_descriptors(), kNoLimit});
    std::shared_ptr<RoomWait> coming[2];
    auto first = Occupant::arrive(ClientHold::of(ip::make_address("10.7.4.1")), -1, {});
    EXPECT_EQ(first->enter(nullptr, coming[0]), Occupant::Entry::coming);
    EXPECT_EQ(left, Left{"paused"});
    goodbye_and_linger(io, pair, o);
    ASSERT_EQ(lingering(), 1u);
    auto second = Occupant::arrive(ClientHold::of(ip::make_address("10.7.5.1")), -1, {});
    EXPECT_EQ(second->enter(nullptr, coming[1]), Occupant::Entry::coming);
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(lingering(), 1u) << "its goodbye cut short";
    second.reset();
    first.reset();
    set_room_limits({kNoLimit, kNoLimit});
    // Its client takes all: the linger ends, and later tables begin with none.
    char buf[65536];
    for (int turn = 0; turn < 400 && lingering() > 0; ++turn) {
        while (::recv(pair.client, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        io.run_for(std::chrono::milliseconds(50));
    }
}

// A body the server holds back (its client's allowance full, its socket
// unread) is stopped for the server's sake: however long its client is then
// silent, and for a while after the hold ends, it is not closed to make room;
// a client silent for as long without a hold is.
TEST(MakeRoom, ABodyHeldBackIsNotWaitingOnItsClient) {
    Connections conns;
    SocketPair pair;
    bool left = false;
    auto o = holding_a_mib("10.8.0.1", pair, left);
    o->request_begins(true);
    ASSERT_EQ(::send(pair.client, "password=a", 10, 0), 10);
    auto newcomer = [&] {
        set_room_limits({1, kNoLimit});
        bool in = let_in_or_coming("10.8.0.2");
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

// An answer held back (its next piece waits for room) is stopped for the
// server's sake only once its client has taken what it was sent: one whose
// client leaves what is in its socket unread for 2 s waits on its client, and
// is closed to make room, however long the hold; one whose client has taken
// it all is not.
TEST(MakeRoom, AnAnswerHeldBackWithItsSocketUnreadWaitsOnItsClient) {
    for (bool unread : {true, false}) {
        Connections conns;
        SocketPair pair;
        bool left = false;
        auto o = holding_a_mib("10.8.0.3", pair, left);
        o->request_begins(true);
        o->answering(true);
        if (unread) {
            // Until its client's window and our socket are full.
            std::string answer(64 << 10, 'a');
            while (::send(pair.server, answer.data(), answer.size(), MSG_DONTWAIT) > 0) {
            }
        } else {
            ASSERT_EQ(::send(pair.server, "a", 1, 0), 1);
            char got = 0;
            ASSERT_EQ(::recv(pair.client, &got, 1, 0), 1);
        }
        {
            Occupant::HeldBack held(o.get());  // for its own allowance: it gives way to none
            // The kernel goes on sending for a moment after the socket is full.
            std::this_thread::sleep_for(std::chrono::milliseconds(2700));
            set_room_limits({1, kNoLimit});
            bool in = let_in_or_coming("10.8.0.4");
            set_room_limits({kNoLimit, kNoLimit});
            EXPECT_EQ(in, unread) << (unread ? "unread" : "taken");
            EXPECT_EQ(left, unread) << (unread ? "unread" : "taken");
        }
    }
}

// A body held back for the server's budget alone (its host's own allowance
// has room) is neither the server's work nor its client's doing: it gives way
// to a host that holds less than its own, as a connection waiting on its
// client does. Held back because its host's allowance is full, it waits; and
// it never gives way to a host that holds as much (hosts would close one
// another's in turn), to its own host, or while its connection has other
// work. So does an HTTP/2 answer whose next piece waits for room, which no
// handler works on any more (before, it was never closed: a newcomer told
// that it would give way waited for it for ever).
TEST(MakeRoom, ABodyHeldBackForTheBudgetGivesWayToAHostThatHoldsLess) {
    struct Case {
        const char* name;
        bool for_budget;
        int handlers;  // of its connection's requests, those the server works on: 0, an answer
        const char* asker;
        std::size_t asker_mib;  // what the asker holds already, in work
        bool granted;
    };
    const Case cases[] = {
        {"held for the budget, a newcomer asks", true, 1, "10.11.0.2", 0, true},
        {"held for the budget, a host that holds less asks", true, 1, "10.11.0.2", 4, true},
        {"held for its own allowance, a newcomer asks", false, 1, "10.11.0.2", 0, false},
        {"held for the budget, a host that holds as much asks", true, 1, "10.11.0.2", 8, false},
        {"held for the budget, its own host asks", true, 1, "10.11.0.1", 0, false},
        {"held for the budget beside other work", true, 2, "10.11.0.2", 0, false},
        {"an answer held for the budget, a newcomer asks", true, 0, "10.11.0.2", 0, true},
        {"an answer held for the budget, a host that holds less asks", true, 0, "10.11.0.2", 4,
         true},
        {"an answer held for its own allowance, a newcomer asks", false, 0, "10.11.0.2", 0, false},
        {"an answer held for the budget, a host that holds as much asks", true, 0, "10.11.0.2", 8,
         false},
        {"an answer held for the budget, its own host asks", true, 0, "10.11.0.1", 0, false},
    };
    for (const auto& c : cases) {
        Connections conns;
        auto* holder = conns.open_one("10.11.0.1", 8, "held");
        auto* asker = c.asker_mib ? conns.open_one(c.asker, c.asker_mib, "asker") : nullptr;
        if (asker) asker->work_begin();
        for (int i = 0; i < c.handlers; ++i) holder->work_begin();
        set_room_limits({kNoLimit, (8 + c.asker_mib) * kMiB});
        bool granted = false;
        {
            Occupant::HeldBack held(holder);
            held.for_budget(c.for_budget);
            // Room made is given once the connection closed has ended.
            EXPECT_FALSE(ClientHold::of(ip::make_address(c.asker))->take(kMiB, nullptr, true))
                << c.name;
            granted = !conns.left.empty();
        }
        EXPECT_EQ(granted, c.granted) << c.name;
        EXPECT_EQ(conns.left, c.granted ? Left{"held"} : Left{}) << c.name;
        for (int i = 0; i < c.handlers; ++i) holder->work_end();
        if (asker) asker->work_end();
    }
}

// While the budget is full, a newcomer refused at the door is refused only
// when nothing will give way to it: a body of a host that holds more, on its
// way or held back for the budget beside other work, is held back for the
// budget as soon as it needs room (moments later), and gives way then. It
// waits and asks again meanwhile (before, it was refused between the two).
// A stream's first frames, which cannot wait, are given room past the
// budget then, up to a sixteenth of it.
TEST(MakeRoom, ANewcomerWaitsForBodiesOfHostsThatHoldMoreThatWillGiveWay) {
    struct Case {
        const char* name;
        const char* asker;
        bool receiving, held_for_budget;
        Occupant::Door door;
    };
    constexpr std::size_t kStart = 200 << 10;  // first frames, a sixteenth of 8 MiB is 512 KiB
    const Case cases[] = {
        {"a larger host's body on its way", "10.12.0.2", true, false, Occupant::Door::rejudge},
        {"a larger host's body held back for the budget beside other work", "10.12.0.2", false,
         true, Occupant::Door::rejudge},
        {"a larger host's request the server works on", "10.12.0.2", false, false,
         Occupant::Door::refused},
        {"its own host's body on its way", "10.12.0.1", true, false, Occupant::Door::refused},
    };
    for (const auto& c : cases) {
        Connections conns;
        auto* holder = conns.open_one("10.12.0.1", 8, "holder");
        holder->work_begin();  // its handler, and another beside it
        holder->work_begin();
        set_room_limits({kNoLimit, 8 * kMiB});
        {
            std::optional<Occupant::Wait> body;
            if (c.receiving) body.emplace(holder);
            Occupant::HeldBack held(c.held_for_budget ? holder : nullptr);
            held.for_budget(true);
            auto account = ClientHold::of(ip::make_address(c.asker));
            EXPECT_FALSE(account->take(kMiB, nullptr, true)) << c.name;
            EXPECT_EQ(conns.left, Left{}) << c.name;
            EXPECT_EQ(Occupant::at_the_door(*account, kMiB), c.door) << c.name;
            bool past = c.door == Occupant::Door::rejudge;
            std::vector<HoldCharge> starts;
            for (int i = 0; i < 3; ++i) starts.push_back(account->take(kStart, nullptr, false));
            EXPECT_EQ(bool(starts[0]), past) << c.name;
            EXPECT_EQ(bool(starts[1]), past) << c.name;
            EXPECT_FALSE(starts[2]) << c.name << ": past a sixteenth of the budget";
            EXPECT_EQ(conns.left, Left{}) << c.name;
        }
        holder->work_end();
        holder->work_end();
    }
}

// The rate rule: once its request has been under way for 10 s, a body that
// moves less than 500 bytes a second over its last 5 to 10 s waits on its
// client, however regularly its bytes come (a byte every half second, never
// 2 s of silence); one that moves 20 KB/s, as a phone on a slow link does,
// never does. Within the grace neither is closed.
TEST(MakeRoom, ABodyThatHardlyMovesWaitsOnItsClientOnceItsGraceHasPassed) {
    const struct {
        const char* name;
        std::size_t piece;
        int every_ms;
        bool closed;
    } bodies[] = {{"a byte every half second", 1, 500, true},
                  {"a phone's 20 KB/s", 2000, 100, false}};
    constexpr std::size_t kBodies = std::size(bodies);
    Connections conns;
    SocketPair pairs[kBodies];
    std::vector<std::shared_ptr<Occupant>> os;
    std::vector<std::optional<Occupant::Wait>> waits(kBodies);
    std::atomic<bool> left[kBodies] = {};
    for (std::size_t i = 0; i < kBodies; ++i) {
        auto account = ClientHold::of(ip::make_address("10.13.0." + std::to_string(i + 1)));
        auto o = Occupant::admit(account, pairs[i].server, pairs[i].peer);
        auto charge = std::make_shared<HoldCharge>(account->take(kMiB, o.get()));
        o->keep_charge(charge);
        o->on_leave([&left, i] { left[i] = true; });
        o->request_begins(true);
        o->work_begin();
        waits[i].emplace(o.get());
        os.push_back(o);
    }
    std::atomic<bool> done{false};
    std::thread sender([&] {
        std::string piece(2000, 'a');
        std::vector<std::chrono::steady_clock::time_point> next(kBodies,
                                                                std::chrono::steady_clock::now());
        char sink[65536];
        while (!done) {
            auto now = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < kBodies; ++i) {
                if (now >= next[i]) {
                    ::send(pairs[i].client, piece.data(), bodies[i].piece, MSG_DONTWAIT);
                    next[i] += std::chrono::milliseconds(bodies[i].every_ms);
                }
                while (::recv(pairs[i].server, sink, sizeof sink, MSG_DONTWAIT) > 0) {
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // One descriptor for the two: a newcomer asks for one of theirs.
    auto newcomer = [&] {
        set_room_limits({kBodies, kNoLimit});
        bool in = let_in_or_coming("10.13.1.1");
        set_room_limits({kNoLimit, kNoLimit});
        return in;
    };
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_FALSE(newcomer()) << "within the grace";
    std::this_thread::sleep_for(std::chrono::seconds(13));
    EXPECT_TRUE(newcomer()) << "past the grace";
    done = true;
    sender.join();
    for (std::size_t i = 0; i < kBodies; ++i) {
        EXPECT_EQ(left[i].load(), bodies[i].closed) << bodies[i].name;
        waits[i].reset();
        os[i]->work_end();
    }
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

// A wait for room is woken once, by the give-back (a shrink, a release)
// that leaves room for what it waits for, or by the overdraft's release;
// when the room is there already, or the overdraft free, it is told so and
// not kept waiting.
TEST(ClientHold, WaitersForRoomAreWokenByWhatGivesBack) {
    auto account = std::make_shared<ClientHold>(100);
    auto a = account->take(60);
    auto b = account->take(40);
    EXPECT_FALSE(account->wait_for_room(10, a, [] {}));  // it could overdraw
    ASSERT_TRUE(account->overdraw(b));
    int woken = 0;
    auto wait = account->wait_for_room(10, a, [&] { ++woken; });
    EXPECT_TRUE(wait);
    a.shrink(5);
    EXPECT_EQ(woken, 0);
    a.shrink(5);
    EXPECT_EQ(woken, 1);
    a.shrink(5);
    EXPECT_EQ(woken, 1);  // once per wait
    wait = account->wait_for_room(50, a, [&] { ++woken; });
    EXPECT_TRUE(wait);
    b.release();
    EXPECT_EQ(woken, 2);
    EXPECT_FALSE(account->wait_for_room(20, a, [] {}));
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
    auto wait = account->wait_for_room(1, b, [&] { ++woken; });
    EXPECT_TRUE(wait);
    moved.release();
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(account->overdraw(b));
}

// Runs take_room for `n` more bytes of `charge` on `io`; `turns` counts its
// looks at the room (each calls `gone`), and a loop that turned without
// waiting gives up after 1,000 of them.
struct Taking {
    bool done = false;
    bool taken = false;
    bool failed = false;
    int turns = 0;
    Taking(boost::asio::io_context& io, HoldCharge& charge, ClientHold& account, std::size_t n) {
        boost::asio::co_spawn(
            io, take_room(charge, account, n, charge.bytes(), [this] { return ++turns > 1000; }),
            [this](std::exception_ptr e, bool ok) {
                done = true;
                failed = static_cast<bool>(e);
                taken = ok;
            });
    }
};

// A wait for room waits on what is short and is woken when some of it is
// given back, or when the overdraft it waits behind is released; what gives
// back too little leaves it waiting, without looking again. The account
// gives `a` (32 MiB) to one client; the budget is 10 MiB.
TEST(TakeRoom, WaitsOnWhatIsShortUntilSomeIsGivenBack) {
    using GiveBack = std::function<void(HoldCharge & other, HoldCharge & first)>;
    struct Case {
        const char* name;
        std::size_t other_mib;  // another client's, of the budget
        std::size_t a_limit;    // of the account that asks
        std::size_t first_mib;  // its first request's, before the overdraft
        GiveBack too_little, enough;
    };
    const Case cases[] = {
        {"the budget, given back by another client", 9, 32 * kMiB, 1,
         [](HoldCharge& other, HoldCharge&) { other.shrink(kMiB / 8); },
         [](HoldCharge& other, HoldCharge&) { other.shrink(kMiB); }},
        {"the account's limit, given back by its other request", 0, kMiB, 1,
         [](HoldCharge&, HoldCharge& first) { first.shrink(kMiB / 8); },
         [](HoldCharge&, HoldCharge& first) { first.shrink(kMiB); }},
        {"the budget, the overdraft released", 10, 32 * kMiB, 0,
         [](HoldCharge& other, HoldCharge&) { other.shrink(1); },
         [](HoldCharge&, HoldCharge& first) { first.release(); }},
    };
    for (const auto& c : cases) {
        set_room_limits({kNoLimit, 10 * kMiB});
        auto other_account = std::make_shared<ClientHold>(kNoLimit);
        auto other = other_account->take(c.other_mib * kMiB);
        auto a = std::make_shared<ClientHold>(c.a_limit);
        // Its first request holds the overdraft, past what is short.
        auto first = a->take(c.first_mib * kMiB);
        ASSERT_FALSE(first.grow(kMiB / 4)) << c.name;
        ASSERT_TRUE(a->overdraw(first)) << c.name;
        first.grow_past(kMiB / 4);
        // Its second asks for 16 bytes.
        auto second = a->take(0);
        EXPECT_TRUE(second) << c.name;
        boost::asio::io_context io;
        Taking taking(io, second, *a, 16);
        io.poll();
        EXPECT_FALSE(taking.done) << c.name;
        auto waited = taking.turns;
        EXPECT_LE(waited, 2) << c.name;
        c.too_little(other, first);
        io.restart();
        io.poll();
        EXPECT_FALSE(taking.done) << c.name;
        EXPECT_EQ(taking.turns, waited) << c.name << ": looked again for nothing";
        c.enough(other, first);
        io.restart();
        io.poll();
        EXPECT_TRUE(taking.done && taking.taken && !taking.failed) << c.name;
        EXPECT_EQ(second.bytes(), 16u) << c.name;
        set_room_limits({kNoLimit, kNoLimit});
    }
}

// A connection or request waiting at the door for its host's allowance
// (full of what the server works on, or of an answer its client still
// takes, when the wait looks again with time) ends its wait as soon as its
// client has gone, closed or reset, without waiting for room to come back;
// one whose client stays is let in once some is given back.
TEST(TakeRoom, AWaitAtTheDoorEndsWhenItsClientLeaves) {
    enum How { closes, resets, stays };
    const struct {
        const char* name;
        How how;
        bool let_in;
        bool answer;  // the allowance is full of an answer, not of work
    } cases[] = {{"its client closes", closes, false, false},
                 {"its client resets", resets, false, false},
                 {"its client stays, room comes back", stays, true, false},
                 {"beside an answer, its client closes", closes, false, true},
                 {"beside an answer, its client resets", resets, false, true}};
    UncountedSocket answer_socket;
    for (const auto& c : cases) {
        SocketPair pair;
        auto account = ClientHold::of(ip::make_address("10.12.0.1"));
        auto worker = Occupant::admit(account, c.answer ? answer_socket.fd() : -1, {});
        auto work = std::make_shared<HoldCharge>(account->take(account->limit(), worker.get()));
        ASSERT_TRUE(*work) << c.name;
        worker->keep_charge(work);
        if (c.answer)
            worker->answering(true);
        else
            worker->work_begin();
        auto o = Occupant::admit(account, pair.server, pair.peer);
        boost::asio::io_context io;
        std::optional<bool> let_in;
        boost::asio::co_spawn(io, wait_for_account_room(o.get(), kHttp1Cost),
                              [&](std::exception_ptr, bool in) { let_in = in; });
        io.run_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(let_in) << c.name << ": did not wait";
        if (c.how == stays) {
            work->shrink(kHttp1Cost);
        } else {
            if (c.how == resets) {
                linger off{1, 0};  // the close sends a reset
                ::setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &off, sizeof off);
            }
            ::close(std::exchange(pair.client, -1));
        }
        for (int i = 0; i < 30 && !let_in; ++i) io.run_for(std::chrono::milliseconds(100));
        EXPECT_EQ(let_in, std::optional<bool>(c.let_in)) << c.name;
        if (c.answer)
            worker->answering(false);
        else
            worker->work_end();
    }
}

// What extra_room does for a connection's next step, counting the waits at
// the door that found no room (`waited`), and each time a wait ends for its
// connection to look again (`looks`): each look searches the account's
// connections for room, under the room's lock.
boost::asio::awaitable<void> enter_counting_looks(std::shared_ptr<HoldCharge> charge, Occupant* o,
                                                  std::size_t n, long& waited, long& looks,
                                                  std::unique_ptr<ExtraCharge>& in) {
    for (bool first = true;; first = false) {
        auto extra = std::make_unique<ExtraCharge>(charge, n);
        if (*extra) {
            in = std::move(extra);
            co_return;
        }
        extra.reset();
        if (first) ++waited;
        if (!co_await wait_for_account_room(o, n)) co_return;
        ++looks;
    }
}

// A host's waits at the door, its allowance full of answers that its client
// still takes, look again with time (an answer may come to wait on its
// client), but two thousand of them do not look a thousand times a second
// (each wait's turn comes every 2 s): after a look that found none of its
// connections waiting on its client, none looks for a while, so that they
// look a few times a second in all. What they do is counted, not the CPU
// time it takes (a busy machine slows both).
TEST(TakeRoom, AHostsManyWaitsAtTheDoorLookAFewTimesASecond) {
    UncountedSocket answer_socket;
    auto account = ClientHold::of(ip::make_address("10.13.0.1"));
    constexpr std::size_t kAnswers = 200, kWaits = 2000;
    std::vector<std::shared_ptr<Occupant>> answers, waits;
    std::vector<std::shared_ptr<HoldCharge>> charges;
    for (std::size_t i = 0; i < kAnswers; ++i) {
        auto o = Occupant::admit(account, answer_socket.fd(), {});
        charges.push_back(
            std::make_shared<HoldCharge>(account->take(account->limit() / kAnswers, o.get())));
        ASSERT_TRUE(*charges.back());
        o->keep_charge(charges.back());
        o->answering(true);
        answers.push_back(o);
    }
    std::size_t ended = 0;
    long waited = 0, looks = 0;
    std::vector<std::unique_ptr<ExtraCharge>> let_in(kWaits);
    auto count_let_in = [&] {
        return std::count_if(let_in.begin(), let_in.end(), [](auto& in) { return in != nullptr; });
    };
    {
        boost::asio::io_context io;
        for (std::size_t i = 0; i < kWaits; ++i) {
            waits.push_back(Occupant::admit(account, -1, {}));
            auto charge = std::make_shared<HoldCharge>(account->take(0, waits.back().get()));
            boost::asio::co_spawn(io,
                                  enter_counting_looks(charge, waits.back().get(), kHttp1Cost,
                                                       waited, looks, let_in[i]),
                                  [&](std::exception_ptr) { ++ended; });
        }
        // Each has looked once, and waits (each of these first looks keeps
        // the others from looking again: on a busy machine they take seconds).
        for (int i = 0; i < 600 && waited < static_cast<long>(kWaits); ++i)
            io.run_for(std::chrono::milliseconds(100));
        ASSERT_EQ(waited, static_cast<long>(kWaits));
        auto before = looks;
        auto start = std::chrono::steady_clock::now();
        io.run_for(std::chrono::seconds(6));
        auto seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        auto per_second = static_cast<double>(looks - before) / seconds;
        EXPECT_EQ(ended, 0u) << "a wait ended while its allowance stayed full";
        EXPECT_GT(looks, before) << "the waits did not look again with time";
        EXPECT_LT(per_second, 10) << looks - before << " looks in " << seconds << " s";
        std::printf("%ld looks in %.2f s\n", looks - before, seconds);
        // An answer gives back the room of one wait: it is let in.
        charges[0]->shrink(kHttp1Cost);
        io.run_for(std::chrono::milliseconds(500));
        EXPECT_EQ(count_let_in(), 1);
        for (auto& o : answers) o->answering(false);
        // The io_context ends the waits' frames before their occupants go.
    }
    let_in.clear();
    waits.clear();
    answers.clear();
    charges.clear();
}

// Taking nothing gives a charge of the account, past the budget too; the
// overdraft belongs to a real charge and ends with it, so the account may
// overdraw again; a charge of no account never takes it.
TEST(TakeRoom, TheOverdraftEndsWithTheChargeThatTookIt) {
    set_room_limits({kNoLimit, kMiB});
    auto other_account = std::make_shared<ClientHold>(kNoLimit);
    auto other = other_account->take(kMiB);
    ASSERT_TRUE(other_account->overdraw(other));
    other.grow_past(1);  // the server's total is past its budget
    auto a = std::make_shared<ClientHold>(32 * kMiB);
    HoldCharge none;
    EXPECT_FALSE(a->overdraw(none));
    auto empty = a->take(0);
    EXPECT_TRUE(empty);
    EXPECT_FALSE(a->take(16));
    EXPECT_TRUE(a->overdraw(empty));
    empty.grow_past(16);
    EXPECT_EQ(a->held(), 16u);
    empty.release();
    EXPECT_EQ(a->held(), 0u);
    auto next = a->take(0);
    EXPECT_TRUE(a->overdraw(next));
    next.release();
    set_room_limits({kNoLimit, kNoLimit});
}

// A threaded model of two accounts and a budget smaller than both: 16
// requests on their own strands, run by four threads, each take room (waiting
// for it), hold it a moment and give it back, 100 times, while two more
// threads race them with charges that never wait (grow, and grow_within that
// makes no room), given back at once. None waits for ever, each looks at the
// room again only after some was given back (its turns are bounded by the
// give-backs), and all is given back at the end. Run twice: with the
// overdraft free to take, and with each account's turn kept by the model, so
// that nothing may pass an account's limit or the budget, where each grow is
// checked once made and the requests go on until the racers have grown half
// a million times. (A look under the room's lock and a take after it let a
// lock-free take pass in between: 20 to 150 grows in a run ended past a
// bound.)
TEST(TakeRoom, AThreadedModelOfTwoAccountsAndTheBudget) {
    namespace asio = boost::asio;
    for (bool turn_kept : {false, true}) {
        SCOPED_TRACE(turn_kept ? "the turn kept" : "the overdraft free");
        set_room_limits({kNoLimit, 3 * kMiB});
        std::shared_ptr<ClientHold> accounts[] = {std::make_shared<ClientHold>(2 * kMiB),
                                                  std::make_shared<ClientHold>(2 * kMiB)};
        std::vector<HoldCharge> turns_kept;
        if (turn_kept)
            for (auto& account : accounts) {
                turns_kept.push_back(account->take(0));
                ASSERT_TRUE(account->overdraw(turns_kept.back()));
            }
        // The racers' grows that end past a bound were a few in 100,000.
        constexpr int kTasks = 16, kRounds = 100;
        constexpr long kRaces = 500'000;
        asio::io_context io;
        std::atomic<long> turns{0}, takes{0}, gives{0}, races{0}, past{0};
        std::atomic<int> finished{0}, refused{0};
        asio::steady_timer watchdog(io, std::chrono::seconds(120));
        watchdog.async_wait([&](boost::system::error_code ec) {
            if (!ec) io.stop();  // a wait that never ends fails the test, not hangs it
        });
        // Nothing may be past its bound while the turn is kept.
        auto check = [&](const ClientHold& account) {
            if (turn_kept && !account.fits(0)) ++past;
        };
        auto task = [&](int t) -> asio::awaitable<void> {
            auto& account = *accounts[t % 2];
            auto ex = co_await asio::this_coro::executor;
            std::mt19937 rng(t);
            asio::steady_timer hold(ex);
            auto charge = account.take(0);
            for (int r = 0; r < kRounds || (turn_kept && races < kRaces); ++r) {
                std::size_t n = (rng() % 512 + 1) << 10;
                ++takes;
                if (co_await take_room(charge, account, n, charge.bytes(), [&] {
                        ++turns;
                        return false;
                    }))
                    check(account);
                else
                    ++refused;
                hold.expires_after(std::chrono::microseconds(rng() % 500));
                co_await hold.async_wait(asio::use_awaitable);
                ++gives;
                if (rng() % 4 == 0) {
                    charge.release();
                    charge = account.take(0);
                } else {
                    charge.shrink(n);
                }
            }
            charge.release();
            if (++finished == kTasks) watchdog.cancel();
        };
        for (int t = 0; t < kTasks; ++t)
            asio::co_spawn(asio::make_strand(io), task(t), asio::detached);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
        std::atomic<bool> running{true};
        std::vector<std::thread> racers;
        for (int i = 0; i < 2; ++i)
            racers.emplace_back([&, i] {
                std::mt19937 rng(100 + i);
                std::vector<HoldCharge> charges;
                for (auto& account : accounts) charges.push_back(account->take(0));
                while (running) {
                    auto which = rng() % 2;
                    auto& charge = charges[which];
                    std::size_t n = rng() % (16 << 10) + 1;
                    if (rng() % 2 ? charge.grow(n, true) : charge.grow_within(n)) {
                        check(*accounts[which]);
                        charge.shrink(n);
                    }
                    ++races;
                }
            });
        for (auto& th : threads) th.join();
        running = false;
        for (auto& th : racers) th.join();
        EXPECT_EQ(finished, kTasks);
        EXPECT_EQ(refused, 0);
        EXPECT_LE(turns, takes + gives * kTasks);
        EXPECT_EQ(past, 0) << "charges that ended past an account's limit or the budget";
        turns_kept.clear();
        for (auto& account : accounts) {
            EXPECT_EQ(account->held(), 0u);
            auto charge = account->take(0);
            EXPECT_TRUE(account->overdraw(charge));  // the turn was given back too
        }
        std::printf("%ld takes, %ld turns, %ld racing grows\n", takes.load(), turns.load(),
                    races.load());
        set_room_limits({kNoLimit, kNoLimit});
    }
}

}  // namespace
}  // namespace vesk::server::client_hold_test
