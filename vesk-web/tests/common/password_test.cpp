#include "common/password.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/run_to_end.h"

namespace password_test {
namespace {

using namespace vesk::common::password;
using vesk::common::run_to_end;
namespace asio = boost::asio;

// The published SHA-512-crypt vectors.
TEST(Sha512Crypt, PublishedVectors) {
    struct Case {
        const char* setting;
        const char* key;
        const char* expected;
    };
    const Case cases[] = {
        {"$6$saltstring", "Hello world!",
         "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/"
         "O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1"},
        {"$6$rounds=10000$saltstringsaltstring", "Hello world!",
         "$6$rounds=10000$saltstringsaltst$OW1/"
         "O6BYHV6BcXZu8QVeXbDWra3Oeqh0sbHbbMCVNSnCM/UrjmM0Dp8vOuZeHBy/YTBmSK6H9qs/y3RnOaw5v."},
        {"$6$rounds=5000$toolongsaltstring", "This is just a test",
         "$6$rounds=5000$toolongsaltstrin$lQ8jolhgVRVhY4b5pZKaysCLi0QBxGoNeKQzQ3glMhwllF7oGDZxUhx1y"
         "xdYcz/e1JSbq3y6JMxxl8audkUEm0"},
        {"$6$rounds=1400$anotherlongsaltstring",
         "a very much longer text to encrypt.  This one even stretches over morethan one line.",
         "$6$rounds=1400$anotherlongsalts$POfYwTEok97VWcjxIiSOjiykti.o/"
         "pQs.wPvMxQ6Fm7I6IoYN3CmLs66x9t0oSwbtEW7o7UmJEiDwGqd8p4ur1"},
        {"$6$rounds=77777$short", "we have a short salt string but not a short password",
         "$6$rounds=77777$short$WuQyW2YR.hBNpjjRhpYD/"
         "ifIw05xdfeEyQoMxIXbkvr0gge1a1x3yRULJ5CCaUeOxFmtlcGZelFl5CxtgfiAc0"},
        {"$6$rounds=123456$asaltof16chars..", "a short string",
         "$6$rounds=123456$asaltof16chars..$BtCwjqMJGx5hrJhZywWvt0RLE8uZ4oPwcelCjmw2kSYu."
         "Ec6ycULevoBK25fs2xXgMNrCzIMVcgEJAstJeonj1"},
        {"$6$rounds=10$roundstoolow", "the minimum number is still observed",
         "$6$rounds=1000$roundstoolow$kUMsbe306n21p9R.FRkW3IGn.S9NPN0x50YhH1xhLsPuWGsUSklZt58jaTfF4"
         "ZEQpyUNGc0dqbpBYYBaHHrsX."},
    };
    for (const auto& c : cases) EXPECT_EQ(sha512_crypt(c.key, c.setting), c.expected) << c.setting;
    // The empty key (openssl passwd refuses it), as the C library computes it.
    EXPECT_EQ(sha512_crypt("", "$6$saltsalt"),
              "$6$saltsalt$qkTgsCrWMTAS9gBGcf9W60sFfH.hU0oTCAOJjhbz5tSp/sU3/"
              "xXZK4OFwCtq8lIIdpJ6CatVdOTSHKp97TPkt/");
}

std::string openssl_passwd(const std::string& salt, const std::string& key) {
    // Key and salt are plain test words: no quoting needed.
    std::string cmd = "openssl passwd -6 -salt '" + salt + "' '" + key + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    char buf[256];
    std::string out;
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Key lengths around the 64-byte block and the empty key exercise the
// stretching branches of the scheme.
TEST(Sha512Crypt, AgreesWithOpensslPasswd) {
    const std::string keys[] = {"a",
                                "password",
                                std::string(63, 'x'),
                                std::string(64, 'y'),
                                std::string(65, 'z'),
                                std::string(200, 'q'),
                                "\xe3\x83\x91\xe3\x82\xb9\xe3\x83\xaf\xe3\x83\xbc\xe3\x83\x89"};
    const std::string salts[] = {"a", "abcdefgh", "0123456789abcdef"};
    for (const auto& salt : salts) {
        for (const auto& key : keys) {
            std::string expected = openssl_passwd(salt, key);
            ASSERT_TRUE(expected.starts_with("$6$")) << "openssl passwd -6 unavailable";
            EXPECT_EQ(sha512_crypt(key, "$6$" + salt), expected) << salt << " / " << key;
            EXPECT_TRUE(matches(key, expected));
            EXPECT_FALSE(matches(key + "!", expected));
        }
    }
}

TEST(Sha512Crypt, StoredHashForms) {
    const std::string good = *sha512_crypt("secret", "$6$saltsalt");
    const std::string r5000 = *sha512_crypt("secret", "$6$rounds=5000$saltsalt");
    const std::string r500 = "$6$rounds=500$saltsalt$" + good.substr(good.rfind('$') + 1);
    struct Case {
        std::string stored;
        bool match;
    };
    const Case cases[] = {
        {good, true},
        {r5000, true},
        {good + "x", false},  // trailing characters
        {good + "$", false},
        {"!" + good, false},
        {"!!", false},
        {"", false},
        {"$5$saltsalt$" + good.substr(good.rfind('$') + 1), false},
        {"$6$rounds=$saltsalt$x", false},
        {"$6$rounds=abc$saltsalt$x", false},
        {"$6$rounds=5000", false},  // no salt after the rounds
        {r500, false},              // computed with 1000 rounds, names 1000
        {"$6$rounds=99999999999$s$x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(matches("secret", c.stored), c.match) << c.stored;
    // Rounds at or below the minimum compute and name the minimum.
    EXPECT_EQ(sha512_crypt("k", "$6$rounds=500$s"), sha512_crypt("k", "$6$rounds=1000$s"));
    EXPECT_TRUE(sha512_crypt("k", "$6$rounds=0$s")->starts_with("$6$rounds=1000$s$"));
}

// Hashing cost is quadratic in the password length: a longer candidate is
// refused unhashed, even when its hash is the stored one.
TEST(Sha512Crypt, OverlongCandidateNeverMatches) {
    for (std::size_t n : {kMaxPasswordBytes, kMaxPasswordBytes + 1}) {
        const std::string pw(n, 'a');
        const std::string stored = *sha512_crypt(pw, "$6$saltsalt");
        EXPECT_EQ(matches(pw, stored), n <= kMaxPasswordBytes) << n;
    }
}

TEST(Sha512Crypt, WellFormedCheck) {
    const std::string good = *sha512_crypt("secret", "$6$saltsalt");
    const std::string hash = good.substr(good.rfind('$') + 1);
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {good, true},
        {"$6$rounds=5000$saltsalt$" + hash, true},
        {"$6$rounds=05000$saltsalt$" + hash, false},
        {"$6$rounds=500$saltsalt$" + hash, false},
        {"$6$saltsalt$" + hash.substr(1), false},
        {"$6$saltsalt$" + hash + "x", false},
        {"$6$" + std::string(17, 's') + "$" + hash, false},
        {"$6$$" + hash, false},
        {"$6$sa:t$" + hash, false},
        {"$6$saltsalt$" + hash.substr(1) + "\n", false},
        {"!", false},
        {"secret", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_sha512_crypt(c.text), c.ok) << c.text;
}

// One client's waiters get the lock in the order they asked; a waiter
// cancelled while queued does not take it.
TEST(FairLock, OneClientsWaitersInArrivalOrder) {
    asio::io_context io;
    FairLock lock;
    std::vector<int> order;
    auto worker = [&](int id) -> asio::awaitable<void> {
        auto g = co_await lock.lock();
        order.push_back(id);
        asio::steady_timer t(io, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
    };
    for (int i = 0; i < 5; ++i) asio::co_spawn(io, worker(i), asio::detached);
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Clients take turns in a round: a client that begins to wait joins its end,
// one whose turn ends while it still waits goes back to the end, so a client
// that queues many checks holds up a newcomer by the turn it is in at most.
TEST(FairLock, ClientsTakeTurns) {
    struct Case {
        std::string arrivals;  // one letter per waiter, its client; the first holds
        std::string granted;
    };
    const Case cases[] = {
        {"aaaab", "abaaa"},   {"aaaabc", "abcaaa"},
        {"aaabbc", "abcaba"}, {"abab", "abab"},
        {"aabbba", "ababab"}, {"a", "a"},
        {"aab", "aba"},       {"abba", "abab"},
        {"abaab", "ababa"},   {"aaabbbccc", "abcabcabc"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        FairLock lock;
        std::string granted;
        auto worker = [&](char client) -> asio::awaitable<void> {
            auto g = co_await lock.lock(std::string(1, client));
            granted += client;
            asio::steady_timer t(io, std::chrono::milliseconds(20));
            co_await t.async_wait(asio::use_awaitable);
        };
        for (char client : c.arrivals) asio::co_spawn(io, worker(client), asio::detached);
        io.run();
        EXPECT_EQ(granted, c.granted) << c.arrivals;
    }
}

// Clients that ask again as soon as their turn is over, one check at a time,
// do not count as newcomers: while client c waits, each of them gets the lock
// once at most before c does, however long they go on.
TEST(FairLock, ClientsAskingAgainDoNotPassAWaiterTwice) {
    asio::io_context io;
    FairLock lock;
    std::string granted;
    auto again = [&](char client) -> asio::awaitable<void> {
        for (int i = 0; i < 8; ++i) {
            auto g = co_await lock.lock(std::string(1, client));
            granted += client;
            asio::steady_timer t(io, std::chrono::milliseconds(10));
            co_await t.async_wait(asio::use_awaitable);
        }
    };
    auto once = [&]() -> asio::awaitable<void> {
        auto g = co_await lock.lock("c");
        granted += 'c';
        asio::steady_timer t(io, std::chrono::milliseconds(10));
        co_await t.async_wait(asio::use_awaitable);
    };
    for (char client : {'x', 'y', 'z'}) asio::co_spawn(io, again(client), asio::detached);
    for (int i = 0; i < 3; ++i) asio::co_spawn(io, once(), asio::detached);
    io.run();
    ASSERT_EQ(std::count(granted.begin(), granted.end(), 'c'), 3) << granted;
    // From the start to c's first turn, and between two of c's turns, no
    // other client appears twice.
    auto last_c = granted.rfind('c');
    std::string others;
    for (char g : granted.substr(0, last_c + 1)) {
        if (g == 'c') {
            others.clear();
            continue;
        }
        EXPECT_EQ(others.find(g), std::string::npos) << granted;
        others += g;
    }
}

// The lock driven step by step, each step a client asking or the holder
// letting go, against the round as the design states it. And what the round
// is for: from the moment a client waits to its turn, no other client has
// more than one turn, the one in progress when it asked included.
TEST(FairLock, FollowsItsModelOfTheRound) {
    for (unsigned seed = 1; seed <= 300; ++seed) {
        std::mt19937 rng(seed);
        asio::io_context io;
        FairLock lock;
        std::optional<FairLock::Guard> held;
        std::string granted;
        std::vector<std::size_t> window_starts;  // per grant: where its wait began
        // The model: who holds, who waits in which order, how many checks each.
        std::optional<char> holder;
        std::deque<char> round;
        std::map<char, int> queued;
        std::string expected;
        auto ask = [&](char client, std::size_t start) -> asio::awaitable<void> {
            auto g = co_await lock.lock(std::string(1, client));
            granted += client;
            window_starts.push_back(start);
            held.emplace(std::move(g));
        };
        auto let_go = [&] {
            held.reset();
            if (queued[*holder] > 0) round.push_back(*holder);
            holder.reset();
            if (round.empty()) return;
            holder = round.front();
            round.pop_front();
            --queued[*holder];
            expected += *holder;
        };
        auto settle = [&] {
            io.restart();
            io.poll();
            ASSERT_EQ(held.has_value(), holder.has_value()) << "seed " << seed;
        };
        for (int step = 0; step < 80; ++step) {
            if (holder && rng() % 2 == 0) {
                let_go();
            } else {
                char client = static_cast<char>('a' + rng() % 4);
                // The turn in progress counts against a client that begins to wait.
                std::size_t start = holder ? granted.size() - 1 : granted.size();
                asio::co_spawn(io, ask(client, start), asio::detached);
                if (!holder) {
                    holder = client;
                    expected += client;
                } else {
                    if (queued[client] == 0 && client != *holder) round.push_back(client);
                    ++queued[client];
                }
            }
            settle();
        }
        while (holder) {
            let_go();
            settle();
        }
        ASSERT_EQ(granted, expected) << "seed " << seed;
        for (std::size_t i = 0; i < granted.size(); ++i) {
            // A client waiting on after its turn waits anew from there.
            std::size_t start = window_starts[i];
            auto before = granted.rfind(granted[i], i == 0 ? 0 : i - 1);
            if (i > 0 && before != std::string::npos && before >= start) start = before + 1;
            std::string others = granted.substr(start, i - start);
            for (char c : others)
                EXPECT_EQ(std::count(others.begin(), others.end(), c), 1)
                    << "seed " << seed << ": " << granted << " at " << i;
        }
    }
}

// Two words per waiter, its prefix and its host: "a1" is host 1 of prefix a.
std::vector<std::pair<std::string, std::string>> waiters_of(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 3)
        out.emplace_back(text.substr(i, 1), text.substr(i, 2));
    return out;
}

// The round goes over prefixes and, in a prefix's turn, over its hosts that
// wait: a host queueing many checks holds up a neighbour in its /64 by the
// turn it is in, and many hosts of one /64 take one turn between them
// against another prefix.
TEST(FairLock, NeighboursInAPrefixTakeTurns) {
    struct Case {
        std::string arrivals;  // the first holds
        std::string granted;
    };
    const Case cases[] = {
        // One host keeps checks queued, a neighbour comes last.
        {"a1 a1 a1 a1 a2", "a1 a2 a1 a1 a1"},
        {"a1 a1 a1 a2 a3", "a1 a2 a3 a1 a1"},
        {"a1 a1 a2 a3 a2", "a1 a2 a3 a1 a2"},
        // Many hosts of one prefix against one IPv4 client.
        {"a1 a2 a3 a4 b1 b1 b1", "a1 b1 a2 b1 a3 b1 a4"},
        {"b1 a1 a2 a3 b1 b1", "b1 a1 b1 a2 b1 a3"},
        // A neighbour's place within its prefix, the prefix's in the round.
        {"a1 a1 a1 b1 a2 b1", "a1 b1 a2 b1 a1 a1"},
        {"a1 b1 a2 c1 a1 b2", "a1 b1 c1 a2 b2 a1"},
        // A prefix of one host is a client as before.
        {"a1 a1 a1 a1 b1", "a1 b1 a1 a1 a1"},
        {"a1 a1 a1 b1 b1 c1 c1 c1", "a1 b1 c1 a1 b1 c1 a1 c1"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        FairLock lock;
        std::string granted;
        auto worker = [&](std::string prefix, std::string host) -> asio::awaitable<void> {
            auto g = co_await lock.lock(prefix, host);
            granted += (granted.empty() ? "" : " ") + host;
            asio::steady_timer t(io, std::chrono::milliseconds(20));
            co_await t.async_wait(asio::use_awaitable);
        };
        for (const auto& [prefix, host] : waiters_of(c.arrivals))
            asio::co_spawn(io, worker(prefix, host), asio::detached);
        io.run();
        EXPECT_EQ(granted, c.granted) << c.arrivals;
    }
}

// The lock driven step by step, each step a host asking, the holder letting
// go or a waiter cancelled, against the round of rounds as the design states
// it. And what the rounds are for: from the moment a host waits to its turn,
// no other prefix has more than one turn, and no neighbour of the host more
// than one of its prefix's turns, the one in progress when it asked included.
TEST(FairLock, FollowsItsModelOfTheRoundOfPrefixes) {
    struct Ask {
        char prefix, host;
        std::size_t start;  // how many grants there were when its wait began
        bool granted = false, cancelled = false;
        asio::cancellation_signal cancel;
    };
    for (unsigned seed = 1; seed <= 300; ++seed) {
        std::mt19937 rng(seed);
        asio::io_context io;
        FairLock lock;
        std::optional<FairLock::Guard> held;
        std::deque<Ask> asks;
        std::vector<std::size_t> grants;  // which ask, in the order granted
        // The model: who holds, the round of prefixes, each prefix's round of
        // hosts and how many checks each host has queued.
        std::optional<std::pair<char, char>> holder;
        std::deque<char> round;
        std::map<char, std::deque<char>> hosts;
        std::map<std::pair<char, char>, int> queued;
        std::vector<std::pair<char, char>> expected;
        auto waits = [&](char prefix) {
            int n = 0;
            for (const auto& [key, count] : queued)
                if (key.first == prefix) n += count;
            return n > 0;
        };
        auto take = [&](std::size_t i) -> asio::awaitable<void> {
            auto g = co_await lock.lock(std::string(1, asks[i].prefix),
                                        std::string(1, asks[i].prefix) + asks[i].host);
            asks[i].granted = true;
            grants.push_back(i);
            held.emplace(std::move(g));
        };
        auto let_go = [&] {
            held.reset();
            auto [p, h] = *holder;
            if (queued[{p, h}] > 0) hosts[p].push_back(h);
            if (waits(p)) round.push_back(p);
            holder.reset();
            if (round.empty()) return;
            p = round.front();
            round.pop_front();
            h = hosts[p].front();
            hosts[p].pop_front();
            --queued[{p, h}];
            holder = {p, h};
            expected.emplace_back(p, h);
        };
        auto leave = [](auto& q, char x) {
            if (auto it = std::find(q.begin(), q.end(), x); it != q.end()) q.erase(it);
        };
        auto settle = [&] {
            io.restart();
            io.poll();
            ASSERT_EQ(held.has_value(), holder.has_value()) << "seed " << seed;
        };
        for (int step = 0; step < 100; ++step) {
            std::vector<std::size_t> waiting;
            for (std::size_t i = 0; i < asks.size(); ++i)
                if (!asks[i].granted && !asks[i].cancelled) waiting.push_back(i);
            auto what = rng() % 5;
            if (holder && what < 2) {
                let_go();
            } else if (!waiting.empty() && what == 2) {
                auto& a = asks[waiting[rng() % waiting.size()]];
                a.cancelled = true;
                a.cancel.emit(asio::cancellation_type::all);
                if (--queued[{a.prefix, a.host}] == 0) {
                    leave(hosts[a.prefix], a.host);
                    if (!waits(a.prefix)) leave(round, a.prefix);
                }
            } else {
                char p = static_cast<char>('a' + rng() % 3);
                char h = static_cast<char>('1' + rng() % 3);
                // The turn in progress counts against a host that begins to wait.
                auto& a = asks.emplace_back();
                a.prefix = p;
                a.host = h;
                a.start = holder ? grants.size() - 1 : grants.size();
                asio::co_spawn(io, take(asks.size() - 1),
                               asio::bind_cancellation_slot(a.cancel.slot(), asio::detached));
                if (!holder) {
                    holder = {p, h};
                    expected.emplace_back(p, h);
                } else {
                    if (!waits(p) && p != holder->first) round.push_back(p);
                    if (queued[{p, h}] == 0 && std::make_pair(p, h) != *holder)
                        hosts[p].push_back(h);
                    ++queued[{p, h}];
                }
            }
            settle();
        }
        while (holder) {
            let_go();
            settle();
        }
        std::vector<std::pair<char, char>> got;
        for (auto i : grants) got.emplace_back(asks[i].prefix, asks[i].host);
        ASSERT_EQ(got, expected) << "seed " << seed;
        for (std::size_t g = 0; g < grants.size(); ++g) {
            const auto& a = asks[grants[g]];
            EXPECT_FALSE(a.cancelled) << "seed " << seed;
            // A prefix that has had a turn since waits anew from there, and a
            // host likewise within its prefix.
            std::size_t prefix_start = a.start, host_start = a.start;
            for (std::size_t k = a.start; k < g; ++k) {
                const auto& b = asks[grants[k]];
                if (b.prefix == a.prefix) prefix_start = k + 1;
                if (b.prefix == a.prefix && b.host == a.host) host_start = k + 1;
            }
            std::map<char, int> prefix_turns, host_turns;
            for (std::size_t k = prefix_start; k < g; ++k) ++prefix_turns[asks[grants[k]].prefix];
            for (std::size_t k = host_start; k < g; ++k)
                if (asks[grants[k]].prefix == a.prefix) ++host_turns[asks[grants[k]].host];
            for (const auto& [p, n] : prefix_turns)
                EXPECT_LE(n, 1) << "seed " << seed << ": prefix " << p << " before grant " << g;
            for (const auto& [h, n] : host_turns)
                EXPECT_LE(n, 1) << "seed " << seed << ": host " << a.prefix << h << " before grant "
                                << g;
        }
        // A host's own checks in the order they asked.
        std::map<std::pair<char, char>, std::size_t> last;
        for (auto i : grants) {
            auto key = std::make_pair(asks[i].prefix, asks[i].host);
            if (last.contains(key)) {
                EXPECT_LT(last[key], i) << "seed " << seed;
            }
            last[key] = i;
        }
    }
}

TEST(FairLock, CancelledWaiterLeavesQueue) {
    asio::io_context io;
    FairLock lock;
    std::vector<int> got;
    asio::cancellation_signal cancel;
    auto hold = [&]() -> asio::awaitable<void> {
        auto g = co_await lock.lock();
        got.push_back(0);
        asio::steady_timer t(io, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
    };
    auto wait = [&](int id) -> asio::awaitable<void> {
        auto g = co_await lock.lock();
        got.push_back(id);
    };
    asio::co_spawn(io, hold(), asio::detached);
    asio::co_spawn(io, wait(1), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::co_spawn(io, wait(2), asio::detached);
    asio::steady_timer t(io, std::chrono::milliseconds(5));
    t.async_wait([&](auto) { cancel.emit(asio::cancellation_type::all); });
    io.run();
    EXPECT_EQ(got, (std::vector<int>{0, 2}));
}

// A check that holds the lock runs to its end when its caller is dropped;
// the caller itself ends at its next wait; the next waiter gets the lock only
// after the hold.
TEST(FairLock, DroppedHolderKeepsItsHold) {
    asio::io_context io;
    FairLock lock;
    std::vector<std::string> events;
    asio::cancellation_signal cancel;
    auto held = [&]([[maybe_unused]] FairLock::Guard g) -> asio::awaitable<void> {
        asio::steady_timer t(io, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::use_awaitable);
        events.push_back("hold over");
    };
    auto guesser = [&]() -> asio::awaitable<void> {
        auto g = co_await lock.lock();
        co_await run_to_end(held(std::move(g)));
        events.push_back("caller resumed");
        asio::steady_timer t(io, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
        events.push_back("caller went on");
    };
    auto next = [&]() -> asio::awaitable<void> {
        auto g = co_await lock.lock();
        events.push_back("next");
    };
    std::exception_ptr dropped;
    asio::co_spawn(
        io, guesser(),
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { dropped = e; }));
    asio::co_spawn(io, next(), asio::detached);
    asio::steady_timer t(io, std::chrono::milliseconds(5));
    t.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
    io.run();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "hold over");
    EXPECT_THAT(events, testing::UnorderedElementsAre("hold over", "caller resumed", "next"));
    EXPECT_TRUE(dropped);
}

}  // namespace
}  // namespace password_test
