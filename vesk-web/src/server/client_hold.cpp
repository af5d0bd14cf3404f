#include "server/client_hold.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/client_executor.h"
#include "log.h"
#include "server/room.h"

namespace vesk::server {

namespace asio = boost::asio;

HoldCharge::HoldCharge(HoldCharge&& o) noexcept
    : account_(std::move(o.account_)), bytes_(o.bytes_.exchange(0)), asker_(o.asker_) {
    if (!account_) return;
    if (account_->overdraft_.load(std::memory_order_relaxed) == &o) {
        const HoldCharge* from = &o;
        account_->overdraft_.compare_exchange_strong(from, this);
    }
    // Its bytes are this one's now, and stay when its connection ends.
    if (o.chosen_.load()) {
        std::lock_guard lock(Room::get().mutex);
        o.settle_leaving(*account_);
    }
}

HoldCharge& HoldCharge::operator=(HoldCharge&& o) noexcept {
    if (this != &o) {
        release();
        account_ = std::move(o.account_);
        bytes_ = o.bytes_.exchange(0);
        asker_ = o.asker_;
        if (!account_) return *this;
        if (account_->overdraft_.load(std::memory_order_relaxed) == &o) {
            const HoldCharge* from = &o;
            account_->overdraft_.compare_exchange_strong(from, this);
        }
        if (o.chosen_.load()) {
            std::lock_guard lock(Room::get().mutex);
            o.settle_leaving(*account_);
        }
    }
    return *this;
}

void HoldCharge::release() { release(false); }

void HoldCharge::release(bool room_locked) {
    if (account_) {
        account_->end_overdraft(*this);
        given_back(bytes_.exchange(0), room_locked);
    }
    account_.reset();
}

void HoldCharge::given_back(std::size_t n, bool room_locked) {
    // Either its connection's choice reads bytes_ after they were taken from
    // it, or this sees the choice and settles under the room's lock (which
    // the choice holds until it has counted them): what counts as free is
    // never more than is held.
    if (chosen_.load()) {
        if (room_locked) {
            settle_leaving(*account_);
        } else {
            std::lock_guard lock(Room::get().mutex);
            settle_leaving(*account_);
        }
    }
    account_->give_back(n);
}

void HoldCharge::begin_leaving(ClientHold& account) {
    chosen_.store(true);
    auto held = bytes_.load();
    auto n = held - std::min(held, leaving_);
    leaving_ += n;
    account.count_leaving(n);
}

void HoldCharge::settle_leaving(ClientHold& account) {
    auto held = bytes();
    if (leaving_ <= held) return;
    account.forget_leaving(leaving_ - held);
    leaving_ = held;
}

void HoldCharge::end_leaving(ClientHold& account) {
    account.forget_leaving(std::exchange(leaving_, 0));
    chosen_.store(false, std::memory_order_relaxed);
}

bool HoldCharge::grow(std::size_t n, bool waits, std::size_t held) {
    if (!account_ || !account_->add(n, asker_, waits, held)) return false;
    bytes_.fetch_add(n + held, std::memory_order_relaxed);
    return true;
}

bool HoldCharge::grow_within(std::size_t n) {
    if (!account_ || !account_->add_within(n)) return false;
    bytes_.fetch_add(n, std::memory_order_relaxed);
    return true;
}

void HoldCharge::grow_past(std::size_t n) {
    if (!account_) return;
    account_->add_past(n);
    bytes_.fetch_add(n, std::memory_order_relaxed);
}

void HoldCharge::shrink(std::size_t n) {
    n = std::min(n, bytes());
    if (n == 0) return;
    bytes_.fetch_sub(n);
    if (account_) given_back(n);
}

namespace {

// Those who wait for the server's budget, whatever their account.
RoomWaiters& budget_waiters() {
    static auto* waiters = new RoomWaiters;
    return *waiters;
}

}  // namespace

void RoomWaiters::add(const std::shared_ptr<RoomWait>& w) {
    std::lock_guard lock(mutex_);
    // Waits that have ended go first: the list holds only those still waiting.
    std::erase_if(waits_, [](const std::weak_ptr<RoomWait>& e) {
        auto alive = e.lock();
        return !alive || alive->woken_.load(std::memory_order_relaxed);
    });
    waits_.push_back(w);
    waiting_.store(true, std::memory_order_relaxed);
}

template <class Fits>
void RoomWaiters::wake(Fits fits) {
    std::vector<std::shared_ptr<RoomWait>> woken;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(waits_, [&](const std::weak_ptr<RoomWait>& e) {
            auto w = e.lock();
            if (!w || w->woken_.load(std::memory_order_relaxed)) return true;
            if (!fits(*w)) return false;
            woken.push_back(std::move(w));
            return true;
        });
        waiting_.store(!waits_.empty(), std::memory_order_relaxed);
    }
    for (auto& w : woken) w->fire();
}

void RoomWaiters::wake_all() {
    wake([](const RoomWait&) { return true; });
}

bool ClientHold::fits(std::size_t n) const {
    return Room::fits_account(*this, n) && Room::get().fits_memory(n);
}

// fits(n), and taken in the same step: the account's limit, then the
// budget, each checked and taken at once, so that no take passes between a
// look and another's take.
bool ClientHold::add_within(std::size_t n, std::size_t past) {
    auto held = held_.load(std::memory_order_relaxed);
    do {
        if (!Room::fits(held, 0, n, limit_)) return false;
    } while (!held_.compare_exchange_weak(held, held + n + past, std::memory_order_relaxed));
    auto& room = Room::get();
    auto total = room.total_held.load(std::memory_order_relaxed);
    do {
        if (!Room::fits(total, 0, n, room.memory.load(std::memory_order_relaxed))) {
            // A take of this account may have found it full meanwhile.
            held_.fetch_sub(n + past, std::memory_order_relaxed);
            wake_waiters();
            return false;
        }
    } while (
        !room.total_held.compare_exchange_weak(total, total + n + past, std::memory_order_relaxed));
    return true;
}

void ClientHold::add_past(std::size_t n) {
    if (n == 0) return;
    held_.fetch_add(n, std::memory_order_relaxed);
    Room::get().total_held.fetch_add(n, std::memory_order_relaxed);
}

bool ClientHold::add(std::size_t n, const Occupant* asker, bool waits, std::size_t past) {
    if (n == 0) {
        add_past(past);
        return true;
    }
    if (add_within(n, past)) return true;
    auto& room = Room::get();
    Room::Closing closing;
    const char* why = nullptr;
    bool made = false;
    {
        std::lock_guard lock(room.mutex);
        why = room.make(*this, n, asker, waits, closing, made);
    }
    Room::send_away(closing);
    if (!closing.empty()) room.log.closed(closing.size(), why);
    if (!made && !waits) room.log.refused(why);
    // Room was made for `n` alone: what is held already is taken after.
    if (made) add_past(past);
    return made;
}

void ClientHold::give_back(std::size_t n) {
    if (n == 0) return;
    held_.fetch_sub(n, std::memory_order_relaxed);
    Room::get().total_held.fetch_sub(n, std::memory_order_relaxed);
    wake_waiters();
}

void ClientHold::count_leaving(std::size_t n) {
    leaving_.fetch_add(n, std::memory_order_relaxed);
    Room::get().total_leaving.fetch_add(n, std::memory_order_relaxed);
}

void ClientHold::forget_leaving(std::size_t n) {
    leaving_.fetch_sub(n, std::memory_order_relaxed);
    Room::get().total_leaving.fetch_sub(n, std::memory_order_relaxed);
}

void ClientHold::wake_waiters() {
    auto& room = Room::get();
    // Pairs with the fence in wait_for_room: either this sees the wait, or
    // the waiter sees the room.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiters_.any())
        waiters_.wake([this](const RoomWait& w) {
            return w.for_account_ && Room::fits_account(*this, w.n_);
        });
    auto& budget = budget_waiters();
    if (budget.any()) budget.wake([&room](const RoomWait& w) { return room.fits_memory(w.n_); });
}

std::shared_ptr<RoomWait> ClientHold::wait_for_room(std::size_t n, const HoldCharge& who,
                                                    std::function<void()> wake) {
    return wait_for_room_of(n, &who, std::move(wake));
}

std::shared_ptr<RoomWait> ClientHold::wait_for_room(std::size_t n, std::function<void()> wake) {
    return wait_for_room_of(n, nullptr, std::move(wake));
}

std::shared_ptr<RoomWait> ClientHold::wait_for_room_of(std::size_t n, const HoldCharge* who,
                                                       std::function<void()> wake) {
    auto& room = Room::get();
    bool account_short = !Room::fits_account(*this, n);
    bool budget_short = !room.fits_memory(n);
    if (!account_short && !budget_short) return nullptr;
    auto w = std::make_shared<RoomWait>(n, std::move(wake));
    w->for_account_ = account_short;
    // On the account's list whatever is short: the overdraft's release wakes
    // it too.
    waiters_.add(w);
    if (budget_short) budget_waiters().add(w);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if ((account_short && Room::fits_account(*this, n)) || (budget_short && room.fits_memory(n)))
        return nullptr;
    if (!who) return w;
    auto* holder = overdraft_.load(std::memory_order_relaxed);
    if (!holder || holder == who) return nullptr;
    return w;
}

bool ClientHold::overdraw(const HoldCharge& who) {
    // Only a charge of this account: one of none would never end the turn.
    if (who.account_.get() != this) return false;
    const HoldCharge* none = nullptr;
    return overdraft_.compare_exchange_strong(none, &who) || none == &who;
}

void ClientHold::end_overdraft(const HoldCharge& who) {
    if (overdraft_.load(std::memory_order_relaxed) != &who) return;
    const HoldCharge* mine = &who;
    // Those held back behind it may take the turn now.
    if (overdraft_.compare_exchange_strong(mine, nullptr)) waiters_.wake_all();
}

HoldCharge ClientHold::take(std::size_t n, const Occupant* asker, bool waits) {
    HoldCharge charge;
    if (!add(n, asker, waits)) return charge;
    charge.account_ = shared_from_this();
    charge.bytes_ = n;
    charge.asker_ = asker;
    return charge;
}

Occupant::Occupant(std::shared_ptr<ClientHold> account, int fd, asio::ip::tcp::endpoint peer)
    : account_(std::move(account)), fd_(fd), peer_(peer), since_(now_ms()), phase_ms_(now_ms()) {}

Occupant::~Occupant() {
    auto& room = Room::get();
    std::shared_ptr<HoldCharge> charge;
    std::function<void()> leave;
    {
        std::lock_guard lock(room.mutex);
        charge = std::move(charge_);
        if (charge) {
            // What it held is given back before it stops counting as leaving;
            // what others still hold of it is held again.
            if (charge.use_count() == 1) charge->release(true);
            charge->end_leaving(*account_);
        }
        if (registered_) room.unlink(*this);
        if (ticket_) room.newcomers.erase(ticket_);
        leave = std::move(leave_);
    }
}

HeldDescriptor::~HeldDescriptor() {
    auto& room = Room::get();
    {
        std::lock_guard lock(room.mutex);
        room.forget_descriptor(*this);
    }
    // Newcomers that wait for it, once it is closed.
    if (room.descriptor_waiters.any()) room.descriptor_waiters.wake_all();
}

void HeldDescriptor::begin_leaving() {
    if (leaving_) return;
    leaving_ = true;
    auto& room = Room::get();
    ++room.descriptors_coming;
    if (account_) ++account_->open_leaving_;
}

std::shared_ptr<HeldDescriptor> keep_descriptor(int fd) {
    auto& room = Room::get();
    std::lock_guard lock(room.mutex);
    if (auto it = room.descriptor_of.find(fd); it != room.descriptor_of.end())
        if (auto d = it->second.lock()) return d;
    return room.count_descriptor(nullptr, -1);
}

std::shared_ptr<Occupant> Occupant::arrive(std::shared_ptr<ClientHold> account, int fd,
                                           asio::ip::tcp::endpoint peer) {
    auto& room = Room::get();
    auto o = std::make_shared<Occupant>(std::move(account), fd, peer);
    std::lock_guard lock(room.mutex);
    o->descriptor_ = room.count_descriptor(o->account_, fd);
    o->ticket_ = ++room.last_newcomer;
    room.newcomers.insert(o->ticket_);
    return o;
}

Occupant::Entry Occupant::enter(std::function<void()> wake, std::shared_ptr<RoomWait>& coming) {
    auto& room = Room::get();
    Room::Closing closing;
    std::vector<std::shared_ptr<void>> holds;
    const char* short_of = nullptr;
    bool waits = false;
    coming.reset();
    {
        std::lock_guard lock(room.mutex);
        if (registered_) return Entry::in;
        short_of = room.make_descriptor(*this, closing, waits, holds);
        if (!short_of && !waits) {
            room.newcomers.erase(std::exchange(ticket_, 0));
            // What it waited at the door is not time it waited on its client.
            auto now = now_ms();
            since_.store(now, std::memory_order_relaxed);
            phase_ms_.store(now, std::memory_order_relaxed);
            room.link(*this);
        } else if (waits && wake) {
            coming = std::make_shared<RoomWait>(1, std::move(wake));
            room.descriptor_waiters.add(coming);
        }
    }
    holds.clear();
    Room::send_away(closing);
    if (!closing.empty()) room.log.closed(closing.size(), "descriptors are short");
    if (short_of) {
        room.log.refused(short_of);
        return Entry::refused;
    }
    return waits ? Entry::coming : Entry::in;
}

std::shared_ptr<Occupant> Occupant::admit(std::shared_ptr<ClientHold> account, int fd,
                                          asio::ip::tcp::endpoint peer) {
    auto o = arrive(std::move(account), fd, peer);
    std::shared_ptr<RoomWait> coming;
    if (o->enter(nullptr, coming) != Entry::in) return nullptr;
    return o;
}

void Occupant::request_begins(bool count) {
    auto now = now_ms();
    phase_bytes_.store(count ? moved_bytes(fd_) : kUncounted, std::memory_order_relaxed);
    phase_held_ms_.store(held_ms(now), std::memory_order_relaxed);
    phase_ms_.store(now, std::memory_order_relaxed);
    begun_.store(true, std::memory_order_relaxed);
}

Occupant::Door Occupant::at_the_door(const ClientHold& account, std::size_t n) {
    auto& room = Room::get();
    if (!room.fits_memory(n)) {
        {
            // Connections chosen to make room have yet to end: what they hold
            // beside their own charge (their requests' bodies and streams)
            // comes back only then. It waits for that, and asks again.
            std::lock_guard lock(room.mutex);
            if (room.open_leaving > 0 || room.gives_way_soon(account)) return Door::rejudge;
        }
        room.log.refused("memory is short");
        return Door::refused;
    }
    if (Room::fits_account(account, n)) return Door::room;
    std::lock_guard lock(room.mutex);
    // What its client still moves (a body, an answer, a request on the way)
    // ends, or comes to count as waiting on it with time and is closed then.
    for (auto* o = account.first_; o; o = o->next_)
        if (!o->leaving_.load(std::memory_order_relaxed) &&
            o->working_.load(std::memory_order_relaxed) <= 0 &&
            o->held_back_.load(std::memory_order_relaxed) == 0 && o->charge_ &&
            o->charge_->bytes() > 0)
            return Door::rejudge;
    return Door::waits;
}

bool Occupant::worth_a_look(const ClientHold& account) {
    return now_ms() - account.vain_look_ms_.load(std::memory_order_relaxed) >= kLookMs;
}

void Occupant::keep_charge(const std::shared_ptr<HoldCharge>& charge) {
    charge->for_connection(this);
    std::lock_guard lock(Room::get().mutex);
    if (charge_ == charge) return;
    if (charge_) charge_->end_leaving(*account_);
    charge_ = charge;
    // Chosen to close before its charge was kept: what it holds goes with it.
    if (leaving_.load(std::memory_order_relaxed)) charge_->begin_leaving(*account_);
}

std::function<void()> Occupant::on_leave(std::function<void()> leave) {
    std::lock_guard lock(Room::get().mutex);
    return std::exchange(leave_, std::move(leave));
}

void Occupant::shut_down() const {
    if (fd_ < 0) return;
    // The connection may have closed its descriptor since, and another file
    // taken its number: only its own socket is shut down.
    asio::ip::tcp::endpoint peer;
    socklen_t len = static_cast<socklen_t>(peer.capacity());
    if (::getpeername(fd_, peer.data(), &len) != 0) return;
    peer.resize(len);
    if (peer == peer_) ::shutdown(fd_, SHUT_RDWR);
}

std::int64_t Occupant::now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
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
    const auto* client = common::client_address(ex);
    return client ? of(*client) : of_key(std::string(), std::string());
}

std::shared_ptr<ClientHold> ClientHold::of(const boost::asio::ip::address& client) {
    return of_key(common::host_key(client), common::client_key(client));
}

std::shared_ptr<ClientHold> ClientHold::of_key(const std::string& key, const std::string& prefix) {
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
    account->prefix_ = prefix;
    slot = account;
    return account;
}

}  // namespace vesk::server
