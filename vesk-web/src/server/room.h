// How room is made when descriptors or memory run short: the rate rule
// that tells a connection waiting on its client, and the choice of which one
// gives way (by prefix, then host, then the least recently active), over the
// accounts and connections of client_hold.h. Shared by client_hold.cpp, which
// takes and gives back charges, and room.cpp, which chooses.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log.h"
#include "server/client_hold.h"

namespace vesk::server {

inline constexpr const char* kRoomTarget = "vesk_web::server";
inline constexpr auto kUnlimited = std::numeric_limits<std::size_t>::max();
// A body or an answer that has moved nothing for this long of its wait waits
// on its client: one that reads or sends, however slowly, moves some within
// moments.
inline constexpr std::int64_t kUnreadMs = 2000;
// The rate rule (see Occupant): the least a body or answer must move, over a
// window of one to two steps of the time it waited on its client, once its
// request has been under way for the grace.
inline constexpr std::uint64_t kMinBytesPerSecond = 500;
inline constexpr std::int64_t kRateStepMs = 5000;
inline constexpr std::int64_t kRateGraceMs = 10000;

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

inline constexpr auto kUncounted = std::numeric_limits<std::uint64_t>::max();

// What the connection has moved both ways, as TCP counts it; kUncounted when
// the kernel does not count it.
inline std::uint64_t moved_bytes(int fd) {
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

// The connections and the accounts that have some, the limits and what all
// accounts hold together.
struct Room {
    std::mutex mutex;
    std::atomic<std::size_t> memory{kUnlimited};
    std::atomic<std::size_t> total_held{0};
    std::atomic<std::size_t> total_leaving{0};
    // Under the lock.
    std::size_t descriptors = kUnlimited;
    // Connections, and of them those chosen to close that have yet to end.
    std::size_t open = 0;
    std::size_t open_leaving = 0;
    // Descriptors counted (HeldDescriptor), lingers and newcomers that wait
    // for one included, and of them those to be closed.
    std::size_t held_descriptors = 0;
    std::size_t descriptors_coming = 0;
    std::unordered_map<int, std::weak_ptr<HeldDescriptor>> descriptor_of;
    // Newcomers counted that have yet to be let in, by when they arrived.
    std::set<std::uint64_t> newcomers;
    // How many of them may wait past `descriptors` (RoomLimits).
    std::size_t newcomers_waiting = kUnlimited;
    std::uint64_t last_newcomer = 0;
    // Clients that hold descriptors.
    ClientHold* accounts = nullptr;
    RoomLog log;
    // Newcomers waiting for descriptors coming.
    RoomWaiters descriptor_waiters;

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
    // Whether `n` more fit now. What connections chosen to close still hold
    // is held until they end (their state, TLS and buffers live on through
    // their goodbye): a charge is given none of it.
    bool fits_memory(std::size_t n) const {
        return fits(total_held.load(std::memory_order_relaxed), 0, n,
                    memory.load(std::memory_order_relaxed));
    }
    static bool fits_account(const ClientHold& a, std::size_t n) {
        return fits(a.held_.load(std::memory_order_relaxed), 0, n, a.limit_);
    }
    // Whether `n` more fit once the connections chosen to close have ended:
    // the room-maker chooses no more while they do.
    bool comes_memory(std::size_t n) const {
        return fits(total_held.load(std::memory_order_relaxed),
                    total_leaving.load(std::memory_order_relaxed), n,
                    memory.load(std::memory_order_relaxed));
    }
    static bool comes_account(const ClientHold& a, std::size_t n) {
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
                               bool own = false, bool budget_gives_way = false);

    // The account's connection whose client has moved least recently. For
    // memory, only those that hold some: one that waits for room gives none.
    static Occupant* oldest_waiting(const ClientHold& a, const Occupant* asker, std::int64_t now,
                                    bool holding = false, bool own = false,
                                    bool budget_gives_way = false);

    enum class Short { memory, descriptors };

    // For descriptors, all it holds: those to be closed and its lingers
    // included, as they are held until closed.
    static std::size_t measure(const ClientHold& a, Short what) {
        if (what == Short::descriptors) return a.open_;
        return used(a.held_.load(std::memory_order_relaxed),
                    a.leaving_.load(std::memory_order_relaxed));
    }

    // A waiting connection of the prefix that holds most of what is short,
    // of its host that holds most; never of a prefix (or, within the asker's
    // prefix, a host) that holds less than the asker's (`for_whom`, when
    // room is made for a client). Bodies held back for the budget give way
    // only to a host that holds less than theirs: hosts that hold as much
    // would otherwise close one another's in turn.
    // `soon`: instead, a connection that will give way to `for_whom` soon
    // (see gives_way_soon).
    Occupant* from_the_largest(const ClientHold* for_whom, const Occupant* asker, std::int64_t now,
                               Short what, bool soon = false);

    // While the budget is short, whether a connection of a client that holds
    // more than `for_whom` (as from_the_largest chooses) receives a body or
    // holds one back for the budget alone. A body on its way needs room
    // that the budget no longer has once its client has sent what its room
    // let in, moments later: it is then held back for the budget, and gives
    // way to `for_whom` as soon as all its connection's requests are. A
    // newcomer that found none giving way just then waits and asks again,
    // rather than being refused.
    bool gives_way_soon(const ClientHold& for_whom);

    void evict(Occupant& o, Closing& closing);

    // Under the lock: room for `n` more bytes of `a` (its own connections
    // first, then, for the budget, the largest client's), taken as soon as
    // it is there. What is to be closed goes to `closing`; once what those
    // chosen to close hold would make the room, no more are chosen, and a
    // caller that `waits` is not given the room until they have ended. One
    // that cannot wait (a stream's first frames, in nghttp2's callbacks) is
    // given it, and, when no connection can be chosen but one will give way
    // soon (gives_way_soon), room past the budget, up to a sixteenth of it. Returns why room was
    // short; `made` tells whether it was made and taken.
    const char* make(ClientHold& a, std::size_t n, const Occupant* asker, bool waits,
                     Closing& closing, bool& made);

    // Under the lock: a descriptor for `newcomer` (counted already: it is
    // open) within the limit, once those that arrived before it and wait
    // are let in. For every newcomer that waits, room is coming: what is to
    // be closed already, and past that, at once, lingers whose peer has
    // taken all, then connections waiting on their clients of the prefix and
    // host that hold most (lingers and newcomers included). When it is not
    // let in, it waits for room coming (`coming`), and lingers whose peer
    // still takes its goodbye are ended only when none is; never one closed
    // for room already. Returns why it was refused, null otherwise. `holds`:
    // to be let go of outside the lock.
    const char* make_descriptor(const Occupant& newcomer, Closing& closing, bool& coming,
                                std::vector<std::shared_ptr<void>>& holds);
    // Under the lock: a linger ended (end_a_linger) for room, counted as
    // coming; `only_new`: not one counted as coming already.
    bool end_linger(bool even_untaken, std::vector<std::shared_ptr<void>>& holds,
                    bool only_new = false);

    // Under the lock: counts a descriptor of `account` (none: no client's).
    std::shared_ptr<HeldDescriptor> count_descriptor(std::shared_ptr<ClientHold> account, int fd);
    void forget_descriptor(HeldDescriptor& d);
    bool listed(const ClientHold& a) const { return a.prev_ || accounts == &a; }

    // Outside the lock.
    static void send_away(Closing& closing);

    void link(Occupant& o);

    void unlink(Occupant& o);
};

}  // namespace vesk::server
