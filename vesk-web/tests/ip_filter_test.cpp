/*
 * Tests the client address filter. canonical_address and address_text normalize addresses, and
 * check_subnets admits an address inside any configured network. In routing mode, a run of ip
 * decides whether the client is reached directly. judge_route turns one run's status and output
 * into a Verdict, and judge_cache decides whether a stored verdict still holds. check_routing ties
 * them together through a RouteCache and an injected RouteProbe, which these tests script, so they
 * cover cached answers and failures, shortages that are neither refused nor cached, and concurrent
 * requests sharing one run.
 */
#include "ip_filter.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/process.h"
#include "error/error.h"
#include "test_support.h"

namespace ip_filter_test {
namespace {

using namespace vesk;
using namespace std::chrono_literals;
namespace ipf = ip_filter;
using boost::asio::ip::make_address;

// An IPv4-mapped address becomes plain IPv4 and a scope id is dropped, so the same client reads
// the same whichever way its socket reports it.
TEST(IpFilter, CanonicalAddress) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"::ffff:192.168.10.5", "192.168.10.5"},
        {"192.168.10.5", "192.168.10.5"},
        {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
        {"::1", "::1"},
        {"::192.168.10.5", "::c0a8:a05"},  // IPv4-compatible, not mapped: stays IPv6
        {"fe80::1%1", "fe80::1"},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},       // the longer zero run is compressed
        {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // a single zero group is not
        {"::", "::"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ipf::address_text(ipf::canonical_address(make_address(c.in))), c.out) << c.in;
}

// An address is allowed when any network in any group contains it. fd12::5 is inside fd00::/8
// because only the first 8 bits, 0xfd, are compared.
TEST(IpFilter, SubnetMode) {
    std::vector<std::vector<IpNetwork>> subnets = {
        {{make_address("192.168.10.0"), 24}},
        {{make_address("10.1.0.0"), 16}, {make_address("fd00::"), 8}},
    };
    struct Case {
        std::string addr;
        bool allowed;
    };
    const Case cases[] = {
        {"192.168.10.77", true}, {"192.168.11.1", false}, {"10.1.200.3", true},
        {"10.0.0.1", false},     {"fd12::5", true},       {"2001:db8::1", false},
    };
    for (const auto& c : cases) {
        auto v = ipf::check_subnets(subnets, make_address(c.addr));
        EXPECT_EQ(v.allowed, c.allowed) << c.addr;
        if (!c.allowed) {
            EXPECT_EQ(v.reason, "not in allowed subnets");
        }
    }
}

// Success admits the client unless the output shows a "via" hop, whose gateway goes into the
// reason, with or without trailing lines. A non-zero wait status (2 << 8 is exit code 2) refuses
// with stderr attached.
TEST(IpFilter, JudgeRouteOutput) {
    struct Case {
        int status;
        std::string out, err;
        bool allowed;
        std::string reason;
    };
    const Case cases[] = {
        {0, "192.168.10.5 dev eth0 src 192.168.10.1 uid 0 \n    cache \n", "", true, ""},
        {0, "local 192.168.10.1 dev lo src 192.168.10.1 uid 0 \n    cache <local> \n", "", true,
         ""},
        {0, "8.8.8.8 via 192.168.10.254 dev eth0 src 192.168.10.1 uid 0 \n    cache \n", "", false,
         "routed via 192.168.10.254"},
        {0, "8.8.8.8 via 192.168.10.254", "", false, "routed via 192.168.10.254"},
        {2 << 8, "", "Error: any valid prefix is expected rather than \"x\".\n", false,
         "ip r command failed: Error: any valid prefix is expected rather than \"x\".\n"},
        {0, "8.8.8.8 dev \xff", "", false, "invalid utf-8 sequence from index 12"},
        {1 << 8, "",
         "RTNETLINK \xff\xfe"
         "answers",
         false,
         "ip r command failed: RTNETLINK \xef\xbf\xbd\xef\xbf\xbd"
         "answers"},
    };
    for (const auto& c : cases) {
        auto v = ipf::judge_route({c.status, c.out, c.err});
        EXPECT_EQ(v.allowed, c.allowed) << c.out;
        EXPECT_EQ(v.reason, c.reason);
    }
}

// An admission holds for under 60 s and a refusal for under 2 s. At exactly the limit the entry is
// Stale, and ip runs again.
TEST(IpFilter, CacheAgesInWholeSeconds) {
    struct Case {
        bool allowed;
        std::chrono::milliseconds age;
        ipf::Cached expect;
    };
    const Case cases[] = {
        {true, 0ms, ipf::Cached::Admit},     {true, 59900ms, ipf::Cached::Admit},
        {true, 60000ms, ipf::Cached::Stale}, {false, 1999ms, ipf::Cached::Deny},
        {false, 2000ms, ipf::Cached::Stale},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ipf::judge_cache(c.allowed, c.age), c.expect)
            << c.allowed << " " << c.age.count();
}

TEST(IpFilter, RoutingModeRunsIpOncePerCacheWindow) {
    ipf::RouteCache cache;
    int runs = 0;
    std::string seen;
    // The probe captures next by reference, so reassigning it changes what later runs return.
    common::ToolRun next{0, "x via 192.168.10.254 dev eth0\n", ""};
    ipf::RouteProbe probe = [&](const std::string& a) -> web::Task<common::ToolRun> {
        ++runs;
        seen = a;
        co_return next;
    };
    auto v = test::run(ipf::check_routing("10.0.0.9", cache, probe));
    EXPECT_FALSE(v.allowed);
    EXPECT_EQ(v.reason, "routed via 192.168.10.254");
    v = test::run(ipf::check_routing("10.0.0.9", cache, probe));
    // The cached refusal answers without running the probe, and its reason gives the wait.
    EXPECT_EQ(v.reason, "Cached, retry in 2s");
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seen, "10.0.0.9");

    // An old refusal is checked again and the new answer replaces it.
    cache.store("10.0.0.9", {ipf::Clock::now() - 2s, false});
    next = {0, "10.0.0.9 dev eth0 src 10.0.0.1\n", ""};
    EXPECT_TRUE(test::run(ipf::check_routing("10.0.0.9", cache, probe)).allowed);
    // The new admission is cached, so this call does not run the probe and runs stays at 2.
    EXPECT_TRUE(test::run(ipf::check_routing("10.0.0.9", cache, probe)).allowed);
    EXPECT_EQ(runs, 2);

    // ip that cannot run refuses with the system error, and that is cached too.
    ipf::RouteProbe missing = [&](const std::string&) -> web::Task<common::ToolRun> {
        ++runs;
        throw Error("No such file or directory (os error 2)");
        // The unreachable co_return makes the lambda a coroutine, so the error is thrown when the
        // task runs.
        co_return common::ToolRun{};
    };
    v = test::run(ipf::check_routing("10.0.0.10", cache, missing));
    // The thrown error's message becomes the refusal reason, and the refusal is cached like any
    // other.
    EXPECT_EQ(v.reason, "No such file or directory (os error 2)");
    v = test::run(ipf::check_routing("10.0.0.10", cache, missing));
    EXPECT_EQ(v.reason, "Cached, retry in 2s");
    EXPECT_EQ(runs, 3);
}

// A run of ip that cannot start for want of descriptors or memory says nothing
// of the address: it is not refused for it (a 403 for the server's own
// shortage, cached for 2 s, was what a legitimate client saw), nor is the
// shortage cached; the next request runs ip again and is judged by its
// answer, whatever that is. A failure that is not a shortage is still a
// refusal.
TEST(IpFilter, AShortageIsNeitherARefusalNorCached) {
    const struct {
        const char* name;
        common::ToolRun then;
        bool allowed;
    } cases[] = {
        {"then reached directly", {0, "10.0.0.9 dev eth0 src 10.0.0.1\n", ""}, true},
        {"then routed", {0, "x via 192.168.10.254 dev eth0\n", ""}, false},
    };
    for (const auto& c : cases) {
        ipf::RouteCache cache;
        int runs = 0;
        ipf::RouteProbe probe = [&](const std::string&) -> web::Task<common::ToolRun> {
            // Only the first call reports a shortage; later calls return the case's answer.
            if (++runs == 1) throw common::process::RunningShort("Too many open files (os error 24)");
            co_return c.then;
        };
        auto v = test::run(ipf::check_routing("10.0.0.9", cache, probe));
        EXPECT_TRUE(v.short_of) << c.name;
        EXPECT_FALSE(v.allowed) << c.name;
        // A shortage verdict is not allowed, but it is not a refusal either: short_of is set, and
        // unjudged() answers with 503.
        EXPECT_EQ(ipf::unjudged().status, boost::beast::http::status::service_unavailable);
        // Nothing was cached, so this call runs the probe again and its own answer decides.
        v = test::run(ipf::check_routing("10.0.0.9", cache, probe));
        EXPECT_EQ(runs, 2) << c.name << ": the shortage was cached";
        EXPECT_FALSE(v.short_of) << c.name;
        EXPECT_EQ(v.allowed, c.allowed) << c.name;
    }
    // Not a shortage: refused, and cached.
    ipf::RouteCache cache;
    ipf::RouteProbe broken = [&](const std::string&) -> web::Task<common::ToolRun> {
        throw Error("Permission denied (os error 13)");
        co_return common::ToolRun{};
    };
    auto v = test::run(ipf::check_routing("10.0.0.9", cache, broken));
    EXPECT_FALSE(v.short_of);
    EXPECT_EQ(v.reason, "Permission denied (os error 13)");
    // A failure that is not a shortage is cached like a refusal, so the second call does not run
    // the probe.
    EXPECT_EQ(test::run(ipf::check_routing("10.0.0.9", cache, broken)).reason,
              "Cached, retry in 2s");
}

// A page's requests arrive together: they share one run of ip instead of
// starting a process each.
TEST(IpFilter, RequestsArrivingDuringARunShareIt) {
    ipf::RouteCache cache;
    boost::asio::io_context io;
    int runs = 0;
    ipf::RouteProbe probe = [&](const std::string&) -> web::Task<common::ToolRun> {
        ++runs;
        // The 50 ms wait keeps the first run pending while the other tasks start.
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 50ms);
        co_await t.async_wait(boost::asio::use_awaitable);
        co_return common::ToolRun{0, "x via 192.168.10.254 dev eth0\n", ""};
    };
    std::vector<std::string> reasons;
    const std::string address = "10.0.0.7";  // outlives the tasks, which take a reference
    // All 20 tasks are spawned before io.run(), so each one begins while that first run is still
    // pending.
    for (int i = 0; i < 20; ++i)
        boost::asio::co_spawn(io, ipf::check_routing(address, cache, probe),
                              [&](std::exception_ptr e, ipf::Verdict v) {
                                  // A task that threw records "failed", so the check below also
                                  // shows that none did.
                                  reasons.push_back(e ? "failed" : v.reason);
                              });
    io.run();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(reasons, std::vector<std::string>(20, "routed via 192.168.10.254"));
}

TEST(IpFilter, RefusalText) {
    // The refusal is a 403 in plain text naming the client address and the reason.
    auto r = ipf::refusal("10.0.0.1", "not in allowed subnets");
    EXPECT_EQ(r.status, boost::beast::http::status::forbidden);
    EXPECT_EQ(r.headers[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(r.body,
              "Please connect from a private address (connected from 10.0.0.1, not in allowed "
              "subnets)");
}

}  // namespace
}  // namespace ip_filter_test
