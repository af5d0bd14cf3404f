#include "server/client_hold.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/client_executor.h"

namespace vesk::server {

HoldCharge::HoldCharge(HoldCharge&& o) noexcept
    : account_(std::move(o.account_)), bytes_(std::exchange(o.bytes_, 0)) {
    if (account_ && account_->overdraft_.load(std::memory_order_relaxed) == &o) {
        const HoldCharge* from = &o;
        account_->overdraft_.compare_exchange_strong(from, this);
    }
}

HoldCharge& HoldCharge::operator=(HoldCharge&& o) noexcept {
    if (this != &o) {
        release();
        account_ = std::move(o.account_);
        bytes_ = std::exchange(o.bytes_, 0);
        if (account_ && account_->overdraft_.load(std::memory_order_relaxed) == &o) {
            const HoldCharge* from = &o;
            account_->overdraft_.compare_exchange_strong(from, this);
        }
    }
    return *this;
}

void HoldCharge::release() {
    if (account_) {
        account_->end_overdraft(*this);
        account_->sub(bytes_);
    }
    account_.reset();
    bytes_ = 0;
}

bool HoldCharge::grow(std::size_t n) {
    if (!account_ || !account_->add(n)) return false;
    bytes_ += n;
    return true;
}

void HoldCharge::grow_past(std::size_t n) {
    if (!account_) return;
    account_->held_.fetch_add(n, std::memory_order_relaxed);
    bytes_ += n;
}

void HoldCharge::shrink(std::size_t n) {
    n = std::min(n, bytes_);
    if (account_) account_->sub(n);
    bytes_ -= n;
}

bool ClientHold::add(std::size_t n) {
    auto held = held_.load(std::memory_order_relaxed);
    do {
        if (n > limit_ - std::min(held, limit_)) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
}

void ClientHold::sub(std::size_t n) {
    if (n == 0) return;
    held_.fetch_sub(n, std::memory_order_relaxed);
    // Pairs with the fence in wait_for_room: either this sees the waiter, or
    // the waiter sees the room.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiting_.load(std::memory_order_relaxed)) wake_all();
}

void ClientHold::wake_all() {
    std::vector<std::function<void()>> woken;
    {
        std::lock_guard lock(waiters_mutex_);
        woken.swap(waiters_);
        waiting_.store(false, std::memory_order_relaxed);
    }
    for (auto& wake : woken) wake();
}

bool ClientHold::wait_for_room(std::size_t n, std::function<void()> wake) {
    {
        std::lock_guard lock(waiters_mutex_);
        waiters_.push_back(std::move(wake));
        waiting_.store(true, std::memory_order_relaxed);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Fits now: the waiter stays registered and is woken for nothing later.
    return n > limit_ - std::min(held(), limit_);
}

bool ClientHold::overdraw(const HoldCharge& who) {
    const HoldCharge* none = nullptr;
    return overdraft_.compare_exchange_strong(none, &who) || none == &who;
}

void ClientHold::end_overdraft(const HoldCharge& who) {
    if (overdraft_.load(std::memory_order_relaxed) != &who) return;
    const HoldCharge* mine = &who;
    // Those held back behind it may take the turn now.
    if (overdraft_.compare_exchange_strong(mine, nullptr)) wake_all();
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
