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

namespace vesk::server {

namespace asio = boost::asio;

namespace {

constexpr const char* kRoomTarget = "vesk_web::server";
constexpr auto kUnlimited = std::numeric_limits<std::size_t>::max();
// A body or an answer that has moved nothing for this long of its wait waits
// on its client: one that reads or sends, however slowly, moves some within
// moments.
constexpr std::int64_t kUnreadMs = 2000;
// The rate rule (see Occupant): the least a body or answer must move, over a
// window of one to two steps of the time it waited on its client, once its
// request has been under way for the grace.
constexpr std::uint64_t kMinBytesPerSecond = 500;
constexpr std::int64_t kRateStepMs = 5000;
constexpr std::int64_t kRateGraceMs = 10000;

// The kernel's TCP_INFO as far as its byte counts (Linux 4.2), whatever the C
// library's header holds of it.
struct TcpInfo {
    std::uint8_t state, ca_state, retransmits, probes, backoff, options, wscale, flags;
    std::uint32_t rto, ato, snd_mss, rcv_mss, unacked, sacked, lost, retrans, fackets;
    std::uint32_t last_data_sent, last_ack_sent, last_data_recv, last_ack_recv;
    std::uint32_t metrics[11];
    std::uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
};
static_assert(offsetof(TcpInfo, last_data_recv) == 52 && offsetof(TcpInfo, bytes_acked) == 120);

constexpr auto kUncounted = std::numeric_limits<std::uint64_t>::max();

// What the connection has moved both ways, as TCP counts it; kUncounted when
// the kernel does not count it.
std::uint64_t moved_bytes(int fd) {
    TcpInfo info{};
    socklen_t len = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info)
        return kUncounted;
    return info.bytes_received + info.bytes_acked;
}

// What was closed or refused for room, in the log: a flood of either must not
// flood the log (it lives on flash), so a line at most once a second for
// each, with what happened since the last.
class RoomLog {
public:
    void closed(std::size_t n, const char* why) { tell(closes_, n, why, false); }
    void refused(const char* why) { tell(refusals_, 1, why, true); }

private:
    struct Kind {
        std::chrono::steady_clock::time_point last;
        bool told = false;
        unsigned long untold = 0;
    };
    void tell(Kind& k, std::size_t n, const char* why, bool refusal) {
        auto now = std::chrono::steady_clock::now();
        unsigned long count = 0;
        {
            std::lock_guard lock(mutex_);
            k.untold += n;
            if (k.told && now - k.last < std::chrono::seconds(1)) return;
            count = std::exchange(k.untold, 0);
            k.told = true;
            k.last = now;
        }
        if (refusal)
            logger(kRoomTarget)
                ->warn(
                    "Refused a connection or request: nothing waiting on its client could be "
                    "closed to make room ({}; {} refused since the last report)",
                    why, count);
        else
            logger(kRoomTarget)
                ->warn(
                    "Closed connections waiting on their clients to make room ({}; {} closed since "
                    "the last report)",
                    why, count);
    }
    std::mutex mutex_;
    Kind closes_, refusals_;
};

}  // namespace

// The connections and the accounts that have some, the limits and what all
// accounts hold together.
struct Room {
    std::mutex mutex;
    std::atomic<std::size_t> memory{kUnlimited};
    std::atomic<std::size_t> total_held{0};
    std::atomic<std::size_t> total_leaving{0};
    // Under the lock.
    std::size_t descriptors = kUnlimited;
    std::size_t open = 0;
    std::size_t open_leaving = 0;
    ClientHold* accounts = nullptr;
    RoomLog log;

    using Closing = std::vector<std::pair<std::shared_ptr<Occupant>, std::function<void()>>>;

    static Room& get() {
        static auto* room = new Room;
        return *room;
    }

    static std::size_t used(std::size_t held, std::size_t leaving) {
        return held - std::min(held, leaving);
    }
    // Whether `n` more fit beside `held` (of which `leaving` counts as free).
    static bool fits(std::size_t held, std::size_t leaving, std::size_t n, std::size_t limit) {
        auto u = used(held, leaving);
        return u <= limit && n <= limit - u;
    }
    bool fits_memory(std::size_t n) const {
        return fits(total_held.load(std::memory_order_relaxed),
                    total_leaving.load(std::memory_order_relaxed), n,
                    memory.load(std::memory_order_relaxed));
    }
    static bool fits_account(const ClientHold& a, std::size_t n) {
        return fits(a.held_.load(std::memory_order_relaxed),
                    a.leaving_.load(std::memory_order_relaxed), n, a.limit_);
    }

    // How long ago the connection's client last moved anything, in ms, while
    // it waits on its client; -1 while it does not (the server works on it,
    // holds it back, or its client sends or takes fast enough). `own`: room
    // for its own account, where a connection let in moments ago that has
    // begun no request yet does not count as waiting: its client has its
    // first request on the way, and closing it for the same client's other
    // work would lose that request unanswered (for descriptors or the
    // server's budget it counts, or a flood of new connections would hold
    // them all). `budget_gives_way`: room for a client that holds less, where
    // a connection whose only work is bodies held back for the server's
    // budget counts as waiting, from when it was first held back (it is not
    // the server's work, nor its own client's doing, and would otherwise hold
    // the budget for as long as its client likes).
    static std::int64_t waited(Occupant& o, const Occupant* asker, std::int64_t now,
                               bool own = false, bool budget_gives_way = false) {
        if (&o == asker || o.leaving_.load(std::memory_order_relaxed)) return -1;
        if (auto working = o.working_.load(std::memory_order_relaxed); working > 0) {
            if (!budget_gives_way || working > o.budget_held_.load(std::memory_order_relaxed))
                return -1;
            return std::max<std::int64_t>(1,
                                          now - o.held_since_ms_.load(std::memory_order_relaxed));
        }
        bool receiving = o.receiving_.load(std::memory_order_relaxed) > 0;
        bool held = o.held_back_.load(std::memory_order_relaxed) > 0;
        auto since = now - o.since_.load(std::memory_order_relaxed);
        if (!receiving && !o.answering_.load(std::memory_order_relaxed)) {
            if (held || (own && since < kUnreadMs && !o.begun_.load(std::memory_order_relaxed)))
                return -1;
            return std::max<std::int64_t>(0, since);
        }
        if (o.fd_ < 0) return -1;
        TcpInfo info{};
        socklen_t len = sizeof info;
        if (::getsockopt(o.fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
            len < offsetof(TcpInfo, last_ack_recv))
            return -1;
        // Silence counts from the start of this wait: a body the server did
        // not read meanwhile was stopped by the server.
        auto quiet =
            std::min<std::int64_t>(since, receiving ? info.last_data_recv : info.last_data_sent);
        if (!held && quiet >= kUnreadMs) return quiet;
        if (len < sizeof info) return -1;  // the kernel counts no bytes
        auto bytes = info.bytes_received + info.bytes_acked;
        auto held_ms = o.held_ms(now);
        auto phase = o.phase_ms_.load(std::memory_order_relaxed);
        if (o.window_phase_ != phase) {
            // A new request: the window starts with it. When what it had
            // moved by then was not counted, what it had when last looked at
            // is no more, so the first window can only find it faster.
            o.window_phase_ = phase;
            auto then = o.phase_bytes_.load(std::memory_order_relaxed);
            o.window_start_ = {phase, then != kUncounted ? then : o.last_bytes_,
                               o.phase_held_ms_.load(std::memory_order_relaxed)};
            o.window_last_ = {now, bytes, held_ms};
        } else if ((now - o.window_last_.ms) - (held_ms - o.window_last_.held_ms) >= kRateStepMs) {
            o.window_start_ = o.window_last_;
            o.window_last_ = {now, bytes, held_ms};
        }
        o.last_bytes_ = bytes;
        auto waited_ms = [&](std::int64_t from, std::int64_t held_then) {
            return (now - from) - (held_ms - held_then);
        };
        if (waited_ms(phase, o.phase_held_ms_.load(std::memory_order_relaxed)) < kRateGraceMs)
            return -1;
        auto span = waited_ms(o.window_start_.ms, o.window_start_.held_ms);
        if (span < kRateStepMs) return -1;
        auto moved = bytes - std::min(bytes, o.window_start_.bytes);
        if (moved * 1000 >= kMinBytesPerSecond * static_cast<std::uint64_t>(span)) return -1;
        return std::max<std::int64_t>(1, quiet);
    }

    // The account's connection whose client has moved least recently. For
    // memory, only those that hold some: one that waits for room gives none.
    static Occupant* oldest_waiting(const ClientHold& a, const Occupant* asker, std::int64_t now,
                                    bool holding = false, bool own = false,
                                    bool budget_gives_way = false) {
        Occupant* best = nullptr;
        std::int64_t longest = -1;
        for (auto* o = a.first_; o; o = o->next_) {
            if (holding && (!o->charge_ || o->charge_->bytes() == 0)) continue;
            auto w = waited(*o, asker, now, own, budget_gives_way);
            if (w > longest) {
                longest = w;
                best = o;
            }
        }
        return best;
    }

    enum class Short { memory, descriptors };

    static std::size_t measure(const ClientHold& a, Short what) {
        if (what == Short::descriptors) return a.open_ - a.open_leaving_;
        return used(a.held_.load(std::memory_order_relaxed),
                    a.leaving_.load(std::memory_order_relaxed));
    }

    // A waiting connection of the prefix that holds most of what is short,
    // of its host that holds most; never of a prefix (or, within the asker's
    // prefix, a host) that holds less than the asker's (`for_whom`, when
    // room is made for a client). Bodies held back for the budget give way
    // only to a host that holds less than theirs: hosts that hold as much
    // would otherwise close one another's in turn.
    Occupant* from_the_largest(const ClientHold* for_whom, const Occupant* asker, std::int64_t now,
                               Short what) {
        struct Prefix {
            std::string_view key;
            std::size_t size = 0;
            std::vector<std::pair<std::size_t, ClientHold*>> hosts;
        };
        std::vector<Prefix> prefixes;
        std::unordered_map<std::string_view, std::size_t> index;
        for (auto* a = accounts; a; a = a->next_) {
            auto [it, added] = index.try_emplace(a->prefix_, prefixes.size());
            if (added) prefixes.push_back({a->prefix_, 0, {}});
            auto& p = prefixes[it->second];
            auto size = measure(*a, what);
            p.size += size;
            p.hosts.emplace_back(size, a);
        }
        std::size_t own_prefix = 0, own_host = 0;
        if (for_whom) {
            own_host = measure(*for_whom, what);
            auto it = index.find(for_whom->prefix_);
            own_prefix = it == index.end() ? own_host : prefixes[it->second].size;
            if (!for_whom->first_) own_prefix += it == index.end() ? 0 : own_host;
        }
        std::sort(prefixes.begin(), prefixes.end(),
                  [](const Prefix& x, const Prefix& y) { return x.size > y.size; });
        for (auto& p : prefixes) {
            if (for_whom && p.size < own_prefix) break;
            std::sort(p.hosts.begin(), p.hosts.end(),
                      [](const auto& x, const auto& y) { return x.first > y.first; });
            bool own = for_whom && p.key == for_whom->prefix_;
            for (auto& [size, a] : p.hosts) {
                if (own && a != for_whom && size < own_host) break;
                bool gives_way = !for_whom || (a != for_whom && size > own_host);
                if (auto* o =
                        oldest_waiting(*a, asker, now, what == Short::memory, false, gives_way))
                    return o;
            }
        }
        return nullptr;
    }

    void evict(Occupant& o, Closing& closing) {
        o.leaving_.store(true, std::memory_order_relaxed);
        // Without a charge yet, what it holds counts once it is kept.
        if (o.charge_) o.charge_->begin_leaving(*o.account_);
        ++open_leaving;
        ++o.account_->open_leaving_;
        if (auto alive = o.weak_from_this().lock())
            closing.emplace_back(std::move(alive), o.leave_);
    }

    // Under the lock: room for `n` more bytes of `a` (its own connections
    // first, then, for the budget, the largest client's), taken as soon as
    // it is there. What is to be closed goes to `closing`. Returns why room
    // was short; `made` tells whether it was made and taken.
    const char* make(ClientHold& a, std::size_t n, const Occupant* asker, Closing& closing,
                     bool& made) {
        auto now = Occupant::now_ms();
        const char* why = nullptr;
        made = false;
        // What is taken without the lock (add_within) may take the room
        // between a look and the take: the take itself checks.
        while (!(made = a.add_within(n))) {
            if (!fits_account(a, n)) {
                why = "its client's allowance is full";
                auto* o = oldest_waiting(a, asker, now, true, true);
                if (!o) {
                    a.vain_look_ms_.store(now, std::memory_order_relaxed);
                    return why;
                }
                evict(*o, closing);
            } else if (!fits_memory(n)) {
                why = "memory is short";
                auto* o = from_the_largest(&a, asker, now, Short::memory);
                if (!o) return why;
                evict(*o, closing);
            }
            // Otherwise room was given back since the take looked: it
            // looks again.
        }
        return why ? why : "room was short";
    }

    const char* make_descriptor(const ClientHold& for_whom, Closing& closing) {
        auto now = Occupant::now_ms();
        while (open - open_leaving + 1 > descriptors) {
            auto* o = from_the_largest(&for_whom, nullptr, now, Short::descriptors);
            if (!o) return "descriptors are short";
            evict(*o, closing);
        }
        return nullptr;
    }

    // Outside the lock.
    static void send_away(Closing& closing) {
        for (auto& [o, leave] : closing) {
            // What it holds counts as free already: waits it has room for
            // need not wait for it to end.
            o->account_->wake_waiters();
            if (leave)
                leave();
            else
                o->shut_down();
        }
    }

    void link(Occupant& o) {
        auto& a = *o.account_;
        if (!a.first_) {
            a.prev_ = nullptr;
            a.next_ = accounts;
            if (accounts) accounts->prev_ = &a;
            accounts = &a;
        }
        o.prev_ = nullptr;
        o.next_ = a.first_;
        if (a.first_) a.first_->prev_ = &o;
        a.first_ = &o;
        o.registered_ = true;
        ++open;
        ++a.open_;
    }

    void unlink(Occupant& o) {
        auto& a = *o.account_;
        if (o.prev_)
            o.prev_->next_ = o.next_;
        else
            a.first_ = o.next_;
        if (o.next_) o.next_->prev_ = o.prev_;
        if (!a.first_) {
            if (a.prev_)
                a.prev_->next_ = a.next_;
            else
                accounts = a.next_;
            if (a.next_) a.next_->prev_ = a.prev_;
            a.prev_ = a.next_ = nullptr;
        }
        --open;
        --a.open_;
        if (o.leaving_.load(std::memory_order_relaxed)) {
            --open_leaving;
            --a.open_leaving_;
        }
    }
};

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

bool HoldCharge::grow(std::size_t n, bool waits) {
    if (!account_ || !account_->add(n, asker_, waits)) return false;
    bytes_.fetch_add(n, std::memory_order_relaxed);
    return true;
}

bool HoldCharge::grow_within(std::size_t n) {
    if (!account_ || !account_->add_within(n)) return false;
    bytes_.fetch_add(n, std::memory_order_relaxed);
    return true;
}

void HoldCharge::grow_past(std::size_t n) {
    if (!account_) return;
    account_->held_.fetch_add(n, std::memory_order_relaxed);
    Room::get().total_held.fetch_add(n, std::memory_order_relaxed);
    bytes_.fetch_add(n, std::memory_order_relaxed);
}

void HoldCharge::shrink(std::size_t n) {
    n = std::min(n, bytes());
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
bool ClientHold::add_within(std::size_t n) {
    auto held = held_.load(std::memory_order_relaxed);
    do {
        if (!Room::fits(held, leaving_.load(std::memory_order_relaxed), n, limit_)) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    auto& room = Room::get();
    auto total = room.total_held.load(std::memory_order_relaxed);
    do {
        if (!Room::fits(total, room.total_leaving.load(std::memory_order_relaxed), n,
                        room.memory.load(std::memory_order_relaxed))) {
            // A take of this account may have found it full meanwhile.
            held_.fetch_sub(n, std::memory_order_relaxed);
            wake_waiters();
            return false;
        }
    } while (!room.total_held.compare_exchange_weak(total, total + n, std::memory_order_relaxed));
    return true;
}

bool ClientHold::add(std::size_t n, const Occupant* asker, bool waits) {
    if (n == 0 || add_within(n)) return true;
    auto& room = Room::get();
    Room::Closing closing;
    const char* why = nullptr;
    bool made = false;
    {
        std::lock_guard lock(room.mutex);
        why = room.make(*this, n, asker, closing, made);
    }
    Room::send_away(closing);
    if (!closing.empty()) room.log.closed(closing.size(), why);
    if (!made && !waits) room.log.refused(why);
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
        leave = std::move(leave_);
    }
}

std::shared_ptr<Occupant> Occupant::admit(std::shared_ptr<ClientHold> account, int fd,
                                          asio::ip::tcp::endpoint peer) {
    auto& room = Room::get();
    auto o = std::make_shared<Occupant>(std::move(account), fd, peer);
    Room::Closing closing;
    const char* short_of = nullptr;
    {
        std::lock_guard lock(room.mutex);
        short_of = room.make_descriptor(*o->account_, closing);
        if (!short_of) room.link(*o);
    }
    Room::send_away(closing);
    if (!closing.empty()) room.log.closed(closing.size(), "descriptors are short");
    if (short_of) {
        room.log.refused(short_of);
        return nullptr;
    }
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
            if (room.open_leaving > 0) return Door::rejudge;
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

std::size_t open_descriptors() {
    std::size_t n = 0;
    if (auto* dir = ::opendir("/proc/self/fd")) {
        while (auto* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++n;
        ::closedir(dir);
    }
    return n;
}

}  // namespace

RoomLimits device_room_limits() {
    RoomLimits limits{kUnlimited, kUnlimited};
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        auto files = static_cast<std::size_t>(rl.rlim_cur);
        // What the server holds open already (listeners, its event queues,
        // logs), and a reserve for what it opens while it serves (a helper's
        // pipes, a file being sent).
        auto reserve = open_descriptors() + std::max<std::size_t>(32, files / 16);
        limits.descriptors = files > reserve ? files - reserve : 1;
    }
    std::size_t total = 0;
    std::ifstream meminfo("/proc/meminfo");
    std::string name, unit;
    std::size_t kib = 0;
    while (meminfo >> name >> kib >> unit)
        if (name == "MemTotal:") {
            total = kib * 1024;
            break;
        }
    if (total == 0) {
        auto pages = ::sysconf(_SC_PHYS_PAGES);
        auto page = ::sysconf(_SC_PAGESIZE);
        if (pages > 0 && page > 0) total = static_cast<std::size_t>(pages) * page;
    }
    if (total > 0) limits.memory = total / 4;
    return limits;
}

void set_room_limits(RoomLimits limits) {
    auto& room = Room::get();
    std::lock_guard lock(room.mutex);
    room.descriptors = limits.descriptors;
    room.memory.store(limits.memory, std::memory_order_relaxed);
}

bool make_room_for_a_descriptor() {
    auto& room = Room::get();
    Room::Closing closing;
    {
        std::lock_guard lock(room.mutex);
        if (auto* o = room.from_the_largest(nullptr, nullptr, Occupant::now_ms(),
                                            Room::Short::descriptors))
            room.evict(*o, closing);
    }
    Room::send_away(closing);
    if (!closing.empty()) room.log.closed(closing.size(), "descriptors ran out");
    return !closing.empty();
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
