#include "server/room.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/tls_openssl.h"

namespace vesk::server {

namespace asio = boost::asio;

std::int64_t Room::waited(Occupant& o, const Occupant* asker, std::int64_t now, bool own,
                          bool budget_gives_way) {
    if (&o == asker || o.leaving_.load(std::memory_order_relaxed)) return -1;
    auto held_back = o.held_back_.load(std::memory_order_relaxed);
    auto budget_held = o.budget_held_.load(std::memory_order_relaxed);
    if (auto working = o.working_.load(std::memory_order_relaxed); working > 0) {
        if (!budget_gives_way || working > budget_held) return -1;
        return std::max<std::int64_t>(1, now - o.held_since_ms_.load(std::memory_order_relaxed));
    }
    // An answer whose next piece waits for the budget alone is held back as
    // a body is, outside any work of the server's: it gives way as a body
    // does (a newcomer that finds it is told it will, see gives_way_soon).
    if (budget_gives_way && held_back > 0 && held_back <= budget_held)
        return std::max<std::int64_t>(1, now - o.held_since_ms_.load(std::memory_order_relaxed));
    bool receiving = o.receiving_.load(std::memory_order_relaxed) > 0;
    bool held = held_back > 0;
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
    // not read meanwhile was stopped by the server. An answer held back is
    // stopped by the server only once its client has taken what it was
    // sent: one whose client leaves what came before unread is its client's
    // silence all the same.
    auto quiet =
        std::min<std::int64_t>(since, receiving ? info.last_data_recv : info.last_data_sent);
    if (quiet >= kUnreadMs && (!held || (!receiving && untaken(o.fd_) > 0))) return quiet;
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

Occupant* Room::oldest_waiting(const ClientHold& a, const Occupant* asker, std::int64_t now,
                               bool holding, bool own, bool budget_gives_way) {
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

Occupant* Room::from_the_largest(const ClientHold* for_whom, const Occupant* asker,
                                 std::int64_t now, Short what, bool soon) {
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
        if (!listed(*for_whom)) own_prefix += it == index.end() ? 0 : own_host;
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
            if (soon) {
                if (gives_way)
                    for (auto* o = a->first_; o; o = o->next_)
                        if (!o->leaving_.load(std::memory_order_relaxed) &&
                            (o->receiving_.load(std::memory_order_relaxed) > 0 ||
                             o->budget_held_.load(std::memory_order_relaxed) > 0))
                            return o;
                continue;
            }
            if (auto* o = oldest_waiting(*a, asker, now, what == Short::memory, false, gives_way))
                return o;
        }
    }
    return nullptr;
}

bool Room::gives_way_soon(const ClientHold& for_whom) {
    return from_the_largest(&for_whom, nullptr, Occupant::now_ms(), Short::memory, true);
}

void Room::evict(Occupant& o, Closing& closing) {
    o.leaving_.store(true, std::memory_order_relaxed);
    // Without a charge yet, what it holds counts once it is kept.
    if (o.charge_) o.charge_->begin_leaving(*o.account_);
    ++open_leaving;
    if (o.descriptor_) o.descriptor_->begin_leaving();
    if (auto alive = o.weak_from_this().lock()) closing.emplace_back(std::move(alive), o.leave_);
}

const char* Room::make(ClientHold& a, std::size_t n, const Occupant* asker, bool waits,
                       Closing& closing, bool& made) {
    auto now = Occupant::now_ms();
    const char* why = nullptr;
    made = false;
    // What is taken without the lock (add_within) may take the room
    // between a look and the take: the take itself checks.
    while (!(made = a.add_within(n))) {
        if (!comes_account(a, n)) {
            why = "its client's allowance is full";
            auto* o = oldest_waiting(a, asker, now, true, true);
            if (!o) {
                a.vain_look_ms_.store(now, std::memory_order_relaxed);
                return why;
            }
            evict(*o, closing);
        } else if (!comes_memory(n)) {
            why = "memory is short";
            auto* o = from_the_largest(&a, asker, now, Short::memory);
            if (!o) {
                // A stream's first frames cannot wait for a body that will
                // give way moments later: they are given room past the
                // budget, by as much as a sixteenth of it in all, which the
                // next charge to ask takes back from those bodies.
                auto budget = memory.load(std::memory_order_relaxed);
                if (waits || !gives_way_soon(a) ||
                    !fits(total_held.load(std::memory_order_relaxed), 0, n,
                          budget + std::min(budget / 16, kUnlimited - budget)))
                    return why;
                a.held_.fetch_add(n, std::memory_order_relaxed);
                total_held.fetch_add(n, std::memory_order_relaxed);
                made = true;
                break;
            }
            evict(*o, closing);
        } else if (!fits_account(a, n) || !fits_memory(n)) {
            if (waits) return why ? why : "connections closed to make room have yet to end";
            a.held_.fetch_add(n, std::memory_order_relaxed);
            total_held.fetch_add(n, std::memory_order_relaxed);
            made = true;
            break;
        }
        // Otherwise room was given back since the take looked: it
        // looks again.
    }
    return why ? why : "room was short";
}

const char* Room::make_descriptor(const Occupant& newcomer, Closing& closing, bool& coming,
                                  std::vector<std::shared_ptr<void>>& holds) {
    auto now = Occupant::now_ms();
    coming = false;
    // Newcomers that arrived before it and wait still are let in first.
    auto ahead = static_cast<std::size_t>(
        std::distance(newcomers.begin(), newcomers.lower_bound(newcomer.ticket_)));
    // What is held but by the newcomers that wait: those let in, lingers,
    // what the server opens.
    auto in = held_descriptors - newcomers.size();
    // Each newcomer that waits, this one included, has room coming for it:
    // what is to be closed already, and past that one chosen for it now.
    while (held_descriptors > descriptors && held_descriptors - descriptors > descriptors_coming) {
        // A linger whose peer has taken all is ended first: nothing is lost.
        // Never one closed for room already: it is coming, so ending it makes
        // no more room, and one whose client still takes its goodbye would
        // lose it for nothing.
        if (end_linger(false, holds, true)) continue;
        if (auto* o = from_the_largest(newcomer.account_.get(), nullptr, now, Short::descriptors)) {
            evict(*o, closing);
            continue;
        }
        break;
    }
    if (in + ahead + 1 <= descriptors) return nullptr;
    // Room that is coming is waited for rather than a goodbye cut short; a
    // linger whose peer is still taking its goodbye is ended only when
    // nothing else can give way or is coming.
    if (descriptors_coming > 0 || end_linger(true, holds, true)) {
        coming = true;
        return nullptr;
    }
    return "descriptors are short";
}

bool Room::end_linger(bool even_untaken, std::vector<std::shared_ptr<void>>& holds,
                      bool only_new) {
    return end_a_linger(even_untaken, holds, only_new);
}

std::shared_ptr<HeldDescriptor> Room::count_descriptor(std::shared_ptr<ClientHold> account,
                                                       int fd) {
    auto d = std::make_shared<HeldDescriptor>(HeldDescriptor::Made{}, std::move(account), fd);
    ++held_descriptors;
    if (auto* a = d->account_.get()) {
        if (a->open_++ == 0 && !listed(*a)) {
            a->prev_ = nullptr;
            a->next_ = accounts;
            if (accounts) accounts->prev_ = a;
            accounts = a;
        }
    }
    if (fd >= 0) descriptor_of[fd] = d;
    return d;
}

void Room::forget_descriptor(HeldDescriptor& d) {
    --held_descriptors;
    if (d.leaving_) --descriptors_coming;
    if (d.fd_ >= 0)
        if (auto it = descriptor_of.find(d.fd_);
            it != descriptor_of.end() && (it->second.expired() || it->second.lock().get() == &d))
            descriptor_of.erase(it);
    auto* a = d.account_.get();
    if (!a) return;
    if (d.leaving_) --a->open_leaving_;
    if (--a->open_ == 0 && listed(*a)) {
        if (a->prev_)
            a->prev_->next_ = a->next_;
        else
            accounts = a->next_;
        if (a->next_) a->next_->prev_ = a->prev_;
        a->prev_ = a->next_ = nullptr;
    }
}

void Room::send_away(Closing& closing) {
    for (auto& [o, leave] : closing) {
        // What it holds is given back as it ends, and wakes the waits it has
        // room for then.
        if (leave)
            leave();
        else
            o->shut_down();
    }
}

void Room::link(Occupant& o) {
    auto& a = *o.account_;
    o.prev_ = nullptr;
    o.next_ = a.first_;
    if (a.first_) a.first_->prev_ = &o;
    a.first_ = &o;
    o.registered_ = true;
    ++open;
}

void Room::unlink(Occupant& o) {
    auto& a = *o.account_;
    if (o.prev_)
        o.prev_->next_ = o.next_;
    else
        a.first_ = o.next_;
    if (o.next_) o.next_->prev_ = o.prev_;
    --open;
    if (o.leaving_.load(std::memory_order_relaxed)) --open_leaving;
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
        auto spare = std::max<std::size_t>(32, files / 16);
        auto reserve = open_descriptors() + spare;
        limits.descriptors = files > reserve ? files - reserve : 1;
        // The other half of the spare stays for the work under way while
        // newcomers wait for connections closed for them to end.
        limits.newcomers_waiting = spare / 2;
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
    room.newcomers_waiting = limits.newcomers_waiting;
    room.memory.store(limits.memory, std::memory_order_relaxed);
}

bool make_room_for_a_descriptor() {
    auto& room = Room::get();
    Room::Closing closing;
    std::vector<std::shared_ptr<void>> holds;
    bool made = false;
    {
        std::lock_guard lock(room.mutex);
        // What is to be closed is room coming: nothing more is taken for it.
        made = room.end_linger(false, holds) || room.descriptors_coming > 0;
        if (!made)
            if (auto* o = room.from_the_largest(nullptr, nullptr, Occupant::now_ms(),
                                                Room::Short::descriptors))
                room.evict(*o, closing);
    }
    holds.clear();
    Room::send_away(closing);
    if (!closing.empty()) room.log.closed(closing.size(), "descriptors ran out");
    return made || !closing.empty();
}

std::shared_ptr<RoomWait> wait_to_accept(std::function<void()> wake) {
    auto& room = Room::get();
    std::lock_guard lock(room.mutex);
    auto most = room.descriptors > kUnlimited - room.newcomers_waiting
                    ? kUnlimited
                    : room.descriptors + room.newcomers_waiting;
    if (room.held_descriptors < most) return nullptr;
    // Added under the lock: a descriptor given back after the look wakes it.
    auto wait = std::make_shared<RoomWait>(1, std::move(wake));
    room.descriptor_waiters.add(wait);
    return wait;
}

std::shared_ptr<RoomWait> wait_for_a_descriptor(std::function<void()> wake) {
    auto& room = Room::get();
    auto wait = std::make_shared<RoomWait>(1, std::move(wake));
    room.descriptor_waiters.add(wait);
    return wait;
}

}  // namespace vesk::server
