// The client-address filter around every route and /static: a client gets in
// when its address lies in an allowed subnet (--allowed-subnets), or, without
// such subnets, when the device reaches it directly (no gateway in
// `ip route get`). Routing answers are cached per address: admissions for 60
// seconds, refusals for 2; a run that could not start for want of
// descriptors or memory is neither (answered 503).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "args.h"
#include "common/run_tool.h"
#include "common/single_flight.h"
#include "web/http.h"

namespace vesk::ip_filter {

namespace ip = boost::asio::ip;
using Clock = std::chrono::steady_clock;

// ::ffff:a.b.c.d becomes a.b.c.d; a scope id is dropped.
ip::address canonical_address(const ip::address& addr);
// Dotted decimal, or RFC 5952 for IPv6 (hex groups only, no embedded IPv4).
std::string address_text(const ip::address& addr);

struct Verdict {
    bool allowed = false;
    std::string reason;  // refusals only
    // Not judged: `ip` could not run for want of descriptors or memory. Never
    // cached, and answered 503, not refused: the address may well be allowed.
    bool short_of = false;
};

Verdict check_subnets(const std::vector<std::vector<IpNetwork>>& subnets, const ip::address& addr);

// What a finished `ip route get` run says.
Verdict judge_route(const common::ToolRun& run);

enum class Cached { Admit, Deny, Stale };
Cached judge_cache(bool allowed, Clock::duration age);

class RouteCache {
public:
    struct Entry {
        Clock::time_point checked_at;
        bool allowed = false;
    };
    std::optional<Entry> find(const std::string& address) const;
    void store(const std::string& address, Entry entry);

    // The run of `ip` under way for an address, which requests arriving
    // meanwhile wait for instead of starting their own.
    common::SingleFlight<Verdict>& flights() { return flights_; }

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    common::SingleFlight<Verdict> flights_;
};

// Runs `ip route get <address>`; throws when ip cannot run at all.
using RouteProbe = std::function<web::Task<common::ToolRun>(const std::string& address)>;
web::Task<common::ToolRun> probe_route(const std::string& address);

web::Task<Verdict> check_routing(const std::string& address, RouteCache& cache,
                                 const RouteProbe& probe);

// 403 "Please connect from a private address (connected from <addr>, <reason>)".
web::Response refusal(const std::string& address, const std::string& reason);
// 503 with Retry-After, for an address that could not be judged (short_of).
web::Response unjudged();

// The layer itself, reading ARGS and the process-wide cache.
web::Task<web::Response> ip_filter_middleware(web::Request& req, const web::Handler& next);

}  // namespace vesk::ip_filter
