#include "ip_filter.h"

#include <fmt/format.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>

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

struct RouteCache::Flight {
    std::mutex mutex;
    bool landed = false;
    std::optional<Verdict> verdict;
    std::vector<std::function<void()>> waiters;
};

std::pair<std::shared_ptr<RouteCache::Flight>, bool> RouteCache::join(const std::string& address) {
    std::lock_guard lock(flights_mutex_);
    auto& flight = flights_[address];
    if (flight) return {flight, false};
    flight = std::make_shared<Flight>();
    return {flight, true};
}

void RouteCache::land(const std::string& address, const std::shared_ptr<Flight>& flight,
                      std::optional<Verdict> verdict) {
    {
        std::lock_guard lock(flights_mutex_);
        auto it = flights_.find(address);
        if (it != flights_.end() && it->second == flight) flights_.erase(it);
    }
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(flight->mutex);
        flight->landed = true;
        flight->verdict = std::move(verdict);
        waiters.swap(flight->waiters);
    }
    for (auto& wake : waiters) wake();
}

namespace {

web::Task<Verdict> probe_for_all(const std::string& address, RouteCache& cache,
                                 const RouteProbe& probe,
                                 std::shared_ptr<RouteCache::Flight> flight);

// Resumes on the caller's executor once the flight has landed.
web::Task<std::optional<Verdict>> wait_for(std::shared_ptr<RouteCache::Flight> flight) {
    // A named initiation: g++ 12 destroys a temporary lambda argument of a
    // co_await expression twice.
    auto initiation = [flight](auto handler) {
        auto ex = boost::asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto wake = [flight, h, ex] {
            boost::asio::post(ex, [flight, h] { std::move (*h)(flight->verdict); });
        };
        std::unique_lock lock(flight->mutex);
        if (!flight->landed) {
            flight->waiters.push_back(std::move(wake));
            return;
        }
        lock.unlock();
        wake();
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(std::optional<Verdict>)>(
        initiation, boost::asio::use_awaitable);
}

}  // namespace

web::Task<Verdict> check_routing(const std::string& address, RouteCache& cache,
                                 const RouteProbe& probe) {
    for (;;) {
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
        // Every request of a page arrives at once: one run of `ip` answers
        // them all, instead of one process each.
        auto [flight, leader] = cache.join(address);
        if (leader) co_return co_await probe_for_all(address, cache, probe, flight);
        if (auto verdict = co_await wait_for(flight)) co_return *verdict;
    }
}

namespace {

web::Task<Verdict> probe_for_all(const std::string& address, RouteCache& cache,
                                 const RouteProbe& probe,
                                 std::shared_ptr<RouteCache::Flight> flight) {
    // Whatever way this ends, those waiting are let go.
    struct Landing {
        RouteCache& cache;
        const std::string& address;
        const std::shared_ptr<RouteCache::Flight>& flight;
        std::optional<Verdict> verdict;
        ~Landing() { cache.land(address, flight, std::move(verdict)); }
    } landing{cache, address, flight, std::nullopt};
    Verdict verdict;
    std::exception_ptr failure;
    try {
        verdict = judge_route(co_await probe(address));
        if (!verdict.allowed && verdict.reason.starts_with("routed via ")) {
            logger(kTarget)->info("{} routed (via {})", address,
                                  log_escape(verdict.reason.substr(11)));
        }
    } catch (const std::exception& e) {
        verdict = Verdict{false, single_line(e)};
        failure = std::current_exception();
    }
    if (failure) {
        // The probe of a request whose client has gone was stopped: it says
        // nothing about the address and must not deny it for a while.
        auto cs = co_await boost::asio::this_coro::cancellation_state;
        if (cs.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(failure);
    }
    cache.store(address, {Clock::now(), verdict.allowed});
    landing.verdict = verdict;
    co_return verdict;
}

}  // namespace

web::Response refusal(const std::string& address, const std::string& reason) {
    return web::Response::text(
        web::http::status::forbidden,
        "Please connect from a private address (connected from " + address + ", " + reason + ")");
}

}  // namespace vesk::ip_filter
