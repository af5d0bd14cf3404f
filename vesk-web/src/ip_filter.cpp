#include "ip_filter.h"

#include <fmt/format.h>

#include <exception>

#include "common/process.h"
#include "common/utf8.h"
#include "error/error.h"
#include "log.h"

namespace vesk::ip_filter {

namespace {

constexpr const char* kTarget = "vesk_web::ip_filter";

}  // namespace

ip::address canonical_address(const ip::address& addr) {
    if (!addr.is_v6()) return addr;
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
    return ip::address_v6(v6.to_bytes());
}

std::string address_text(const ip::address& addr) {
    if (addr.is_v4()) return addr.to_string();
    auto bytes = addr.to_v6().to_bytes();
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
    // The longest run of two or more zero groups (the first of equal ones) becomes "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_len) best = i, best_len = j - i;
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", groups[i]);
    }
    return out;
}

Verdict check_subnets(const std::vector<std::vector<IpNetwork>>& subnets, const ip::address& addr) {
    for (const auto& list : subnets) {
        for (const auto& net : list) {
            if (net.contains(addr)) return {true, {}};
        }
    }
    std::string text = "[";
    for (std::size_t i = 0; i < subnets.size(); ++i) {
        if (i) text += ", ";
        text += "[";
        for (std::size_t k = 0; k < subnets[i].size(); ++k) {
            if (k) text += ", ";
            text += subnets[i][k].to_string();
        }
        text += "]";
    }
    text += "]";
    logger(kTarget)->info("{} not in {}", address_text(addr), text);
    return {false, "not in allowed subnets"};
}

Verdict judge_route(const common::ToolRun& run) {
    if (run.wait_status != 0)
        return {false, "ip r command failed: " + common::utf8_lossy(run.stderr_data)};
    if (auto bad = common::first_invalid_utf8(run.stdout_data))
        return {false, "invalid utf-8 sequence from index " + std::to_string(*bad)};
    const std::string& out = run.stdout_data;
    auto via = out.find(" via ");
    if (via == std::string::npos) return {true, {}};
    auto start = via + 5;
    auto end = out.find(' ', start);
    std::string gateway = out.substr(start, end == std::string::npos ? end : end - start);
    return {false, "routed via " + gateway};
}

Cached judge_cache(bool allowed, Clock::duration age) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
    if (allowed && seconds < 60) return Cached::Admit;
    if (!allowed && seconds < 2) return Cached::Deny;
    return Cached::Stale;
}

std::optional<RouteCache::Entry> RouteCache::find(const std::string& address) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(address);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void RouteCache::store(const std::string& address, Entry entry) {
    std::unique_lock lock(mutex_);
    entries_[address] = entry;
}

namespace {

// Runs `ip` for the address and records its answer. It runs detached from the
// requests waiting for it (see SingleFlight), so it takes its own copies.
web::Task<Verdict> probe_and_store(std::string address, RouteCache& cache, RouteProbe probe) {
    Verdict verdict;
    try {
        verdict = judge_route(co_await probe(address));
        if (!verdict.allowed && verdict.reason.starts_with("routed via ")) {
            logger(kTarget)->info("{} routed (via {})", address,
                                  log_escape(verdict.reason.substr(11)));
        }
    } catch (const common::process::RunningShort& e) {
        // The device was short of descriptors or memory: that says nothing of
        // the address, and a legitimate client refused for 2 s for it would
        // see a 403 for the server's own shortage.
        logger(kTarget)->info("{} not judged: {}", address, e.what());
        verdict = Verdict{false, e.what(), true};
    } catch (const std::exception& e) {
        verdict = Verdict{false, single_line(e)};
    }
    if (!verdict.short_of) cache.store(address, {Clock::now(), verdict.allowed});
    co_return verdict;
}

}  // namespace

web::Task<Verdict> check_routing(const std::string& address, RouteCache& cache,
                                 const RouteProbe& probe) {
    if (auto entry = cache.find(address)) {
        switch (judge_cache(entry->allowed, Clock::now() - entry->checked_at)) {
            case Cached::Admit:
                co_return Verdict{true, {}};
            case Cached::Deny:
                logger(kTarget)->info("cached deny for {}", address);
                co_return Verdict{false, "Cached, retry in 2s"};
            case Cached::Stale:
                break;
        }
    }
    // Every request of a page arrives at once: one run of `ip` answers them
    // all, instead of one process each.
    // Named, not temporaries of the co_await expression: g++ 12 destroys a
    // temporary lambda there twice.
    auto make = [address, &cache, probe] { return probe_and_store(address, cache, probe); };
    auto op = cache.flights().run(address, std::move(make));
    co_return co_await std::move(op);
}

web::Response refusal(const std::string& address, const std::string& reason) {
    return web::Response::text(
        web::http::status::forbidden,
        "Please connect from a private address (connected from " + address + ", " + reason + ")");
}

web::Response unjudged() {
    auto res = web::Response::text(web::http::status::service_unavailable,
                                   "The device is short of resources for a moment; try again.\n");
    res.headers.set(web::http::field::retry_after, "2");
    return res;
}

}  // namespace vesk::ip_filter
