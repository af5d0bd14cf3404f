#include "server/client_hold.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/client_executor.h"

namespace vesk::server {

HoldCharge::HoldCharge(HoldCharge&& o) noexcept
    : account_(std::move(o.account_)), bytes_(std::exchange(o.bytes_, 0)) {}

HoldCharge& HoldCharge::operator=(HoldCharge&& o) noexcept {
    if (this != &o) {
        release();
        account_ = std::move(o.account_);
        bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
}

void HoldCharge::release() {
    if (account_) account_->held_.fetch_sub(bytes_, std::memory_order_relaxed);
    account_.reset();
    bytes_ = 0;
}

bool HoldCharge::grow(std::size_t n) {
    if (!account_ || !account_->add(n)) return false;
    bytes_ += n;
    return true;
}

void HoldCharge::shrink(std::size_t n) {
    n = std::min(n, bytes_);
    if (account_) account_->held_.fetch_sub(n, std::memory_order_relaxed);
    bytes_ -= n;
}

bool ClientHold::add(std::size_t n) {
    auto held = held_.load(std::memory_order_relaxed);
    do {
        if (n > limit_ - std::min(held, limit_)) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
}

HoldCharge ClientHold::take(std::size_t n) {
    HoldCharge charge;
    if (!add(n)) return charge;
    charge.account_ = shared_from_this();
    charge.bytes_ = n;
    return charge;
}

namespace {

// The allowances of the clients that have a connection open: an account is
// dropped with the last connection and charge that holds it.
struct Accounts {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<ClientHold>> by_client;
};

Accounts& accounts() {
    static auto* all = new Accounts;
    return *all;
}

}  // namespace

std::shared_ptr<ClientHold> ClientHold::of(const boost::asio::any_io_executor& ex) {
    return of_key(common::client_key(ex));
}

std::shared_ptr<ClientHold> ClientHold::of(const boost::asio::ip::address& client) {
    return of_key(common::client_key(client));
}

std::shared_ptr<ClientHold> ClientHold::of_key(const std::string& key) {
    auto& all = accounts();
    std::lock_guard lock(all.mutex);
    auto& slot = all.by_client[key];
    if (auto account = slot.lock()) return account;
    auto account =
        std::shared_ptr<ClientHold>(new ClientHold(kClientHoldLimit), [key](ClientHold* gone) {
            auto& all = accounts();
            {
                std::lock_guard lock(all.mutex);
                // A new account may have taken the key since this one expired.
                auto it = all.by_client.find(key);
                if (it != all.by_client.end() && it->second.expired()) all.by_client.erase(it);
            }
            delete gone;
        });
    slot = account;
    return account;
}

}  // namespace vesk::server
