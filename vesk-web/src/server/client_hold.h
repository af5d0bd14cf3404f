// What one client makes the server hold: its connections (their TLS state,
// an HTTP/2 session, the buffers of a request being read or answered) and its
// HTTP/2 streams (their decoded header lists, their request state and the
// frames of the tasks that serve them, from the stream's first header until
// the last task that serves it has ended). A client is one host
// (common::host_key), whatever the number of its connections: the
// compression table lets a client send a 64 KiB header list in a few bytes,
// and nothing ends an idle connection, so either one, many times over, had one
// address grow the server by a GiB before any login.
//
// What runs short is the server's own: its descriptors and its memory. When
// either does, or when a client's own allowance is full, room is made before
// anything is refused: connections that wait on their client (see Occupant)
// are closed. For the server's own room they are taken from whoever holds
// most of what is short (descriptors, or memory), counted as the password
// throttle counts its clients: the prefix (an IPv4 address, an IPv6 /64) that
// holds most, then its host that holds most, and within that host the least
// recently active connection first; never from a prefix or host that holds
// less than the one asked for. A client's own allowance is made from its own
// connections. When none can be closed, a new connection or request whose
// client's allowance is full waits for room, unread (Occupant::at_the_door);
// one is refused only when the server's budget is short as well.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vesk::server {

// A page load opens a few dozen streams of a few KiB each on one or two
// connections; several tabs, or several users behind one NAT address, some
// hundreds of streams and tens of connections; 1,000 idle connections hold
// 24 MiB of it. The costs below are what each part was measured to hold at
// most (a client that reads nothing, a block or head it never ends).
inline constexpr std::size_t kClientHoldLimit = 32 << 20;
// What a stream holds beside its header list (its request, stream state and
// task frames), measured with small header lists waiting for the password
// throttle.
inline constexpr std::size_t kStreamCost = 16 << 10;
// What a connection holds from its accept on, idle or not: the socket, the
// TLS state (more while the handshake runs) and what waits for its next
// request.
inline constexpr std::size_t kConnectionCost = 24 << 10;
// What a connection adds while its TLS handshake runs.
inline constexpr std::size_t kHandshakeCost = 48 << 10;
// What an HTTP/1.1 connection adds while a request is read or answered: the
// parser, the request and the tasks that read and serve it (measured with a
// login whose body has not begun). Its buffer, the room its body is read into
// and the answer being written are charged apart, as they are held.
inline constexpr std::size_t kHttp1Cost = 16 << 10;
// What an HTTP/2 session adds for its whole life: its read buffer, its
// state and tasks. What nghttp2 holds (its state and compression tables, 29
// KiB idle, and a header block being received: it keeps a field of up to
// 64 KiB until it is whole), the batch being written and the answers' pieces
// read ahead are charged apart, as they are held.
inline constexpr std::size_t kHttp2Cost = 16 << 10;

class ClientHold;
class Occupant;

// A descriptor as the room-maker counts it: a connection's, from its accept
// until it is closed, through its goodbye and its linger (linger_close keeps
// it), so that what is counted is what is held. Closed to make room, it
// counts as coming until it has been closed: a newcomer waits for it rather
// than being let in on a descriptor still held (its host's count and the
// server's would pass the limit while the one leaving lingered). Given back,
// under the room's lock, as it is destroyed: never destroyed under that lock.
class HeldDescriptor {
public:
    ~HeldDescriptor();
    HeldDescriptor(const HeldDescriptor&) = delete;
    HeldDescriptor& operator=(const HeldDescriptor&) = delete;
    // Under the room's lock: it is to be closed, and counts as coming.
    void begin_leaving();
    // Under the room's lock: whether it counts as coming already.
    bool leaving() const { return leaving_; }

private:
    friend struct Room;
    struct Made {};

public:
    HeldDescriptor(Made, std::shared_ptr<ClientHold> account, int fd)
        : account_(std::move(account)), fd_(fd) {}

private:
    std::shared_ptr<ClientHold> account_;  // null: counted as no client's
    int fd_;                               // -1: none to find it by
    bool leaving_ = false;                 // under the room's lock
};

// The count of the descriptor `fd` for a linger that closes it: the
// connection's whose descriptor it is, or a new one of no client's.
std::shared_ptr<HeldDescriptor> keep_descriptor(int fd);

// A part of a client's allowance, given back when dropped. Made by
// ClientHold::take, it belongs to that account (even with no bytes) until it
// is released; a default one belongs to none and takes nothing.
class HoldCharge {
public:
    HoldCharge() = default;
    HoldCharge(HoldCharge&& o) noexcept;
    HoldCharge& operator=(HoldCharge&& o) noexcept;
    HoldCharge(const HoldCharge&) = delete;
    HoldCharge& operator=(const HoldCharge&) = delete;
    ~HoldCharge() { release(); }
    // Gives all of it back, and the account's overdraft with it.
    void release();
    // Takes `n` more bytes of the same allowance; false, taking nothing,
    // when they would pass its limit or the server's budget and no room could
    // be made. A refusal is logged unless the caller waits for room instead.
    // `held` more, held already, are taken with them whatever the limit and
    // the budget (as grow_past takes them), in the same step.
    bool grow(std::size_t n, bool waits = false, std::size_t held = 0);
    // Takes `n` more bytes only if they fit as things stand: nothing is closed
    // to make room for them.
    bool grow_within(std::size_t n);
    // Takes `n` more bytes whatever the limit and the budget: for the holder of
    // the account's overdraft (ClientHold::overdraw), or for what is held
    // already.
    void grow_past(std::size_t n);
    // Gives `n` of its bytes back.
    void shrink(std::size_t n);
    // Read by the room-maker from any thread.
    std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    explicit operator bool() const { return account_ != nullptr; }
    // The connection it is charged for: never closed to make room for it.
    void for_connection(const Occupant* asker) { asker_ = asker; }

private:
    friend class ClientHold;
    friend class Occupant;
    friend struct Room;
    void release(bool room_locked);
    // What it gives back is given back once: what of it counted as coming
    // (its connection was chosen to close) stops counting so, first.
    void given_back(std::size_t n, bool room_locked = false);
    // Under the room's lock: its connection was chosen to close, and what it
    // holds counts as coming from now on; or it has ended, and what it still
    // holds counts as held for good again.
    void begin_leaving(ClientHold& account);
    void end_leaving(ClientHold& account);
    void settle_leaving(ClientHold& account);
    std::shared_ptr<ClientHold> account_;
    std::atomic<std::size_t> bytes_ = 0;
    const Occupant* asker_ = nullptr;  // compared only, never followed
    // Set once its connection was chosen to close: what it gives back then
    // settles what counts as leaving, under the room's lock.
    std::atomic<bool> chosen_{false};
    // Under the room's lock: of its bytes, what counts as coming; never
    // more than it holds.
    std::size_t leaving_ = 0;
};

// `n` more bytes of a connection's charge while it lives; false when they
// would pass the client's allowance. No charge: nothing is counted. Its users
// wait at the door when refused (Occupant::at_the_door).
class ExtraCharge {
public:
    // `held`: bytes held already, taken with them (HoldCharge::grow).
    ExtraCharge(std::shared_ptr<HoldCharge> charge, std::size_t n, std::size_t held = 0)
        : charge_(std::move(charge)), n_(!charge_ || charge_->grow(n, true, held) ? n + held : 0) {}
    ExtraCharge(const ExtraCharge&) = delete;
    ExtraCharge& operator=(const ExtraCharge&) = delete;
    ~ExtraCharge() {
        if (charge_) charge_->shrink(n_);
    }
    explicit operator bool() const { return n_ > 0; }
    // Its bytes, for the caller to give back (HoldCharge::shrink) with others
    // of the same charge: it gives back nothing itself from then on.
    std::size_t hand_over() { return std::exchange(n_, 0); }

private:
    std::shared_ptr<HoldCharge> charge_;
    std::size_t n_;
};

// One wait for room (ClientHold::wait_for_room): kept by the waiter for as
// long as it waits, dropped once woken or given up.
class RoomWait {
public:
    RoomWait(std::size_t n, std::function<void()> wake) : n_(n), wake_(std::move(wake)) {}
    RoomWait(const RoomWait&) = delete;
    RoomWait& operator=(const RoomWait&) = delete;
    // Its account's own limit is short, not only the server's budget.
    bool for_account() const { return for_account_; }

private:
    friend class ClientHold;
    friend class RoomWaiters;
    void fire() {
        if (!woken_.exchange(true)) wake_();
    }
    std::size_t n_;
    std::function<void()> wake_;
    std::atomic<bool> woken_{false};
    bool for_account_ = false;  // the account's limit is short, not only the budget
};

// Those who wait for room in one place (an account, the server's budget).
class RoomWaiters {
public:
    void add(const std::shared_ptr<RoomWait>& w);
    // Wakes those for whom `fits(wait)` holds now.
    template <class Fits>
    void wake(Fits fits);
    void wake_all();
    // Read on every give-back: the lock is taken only when some wait.
    bool any() const { return waiting_.load(std::memory_order_relaxed); }

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<RoomWait>> waits_;
    std::atomic<bool> waiting_{false};
};

// One client's allowance, shared by all of its connections.
class ClientHold : public std::enable_shared_from_this<ClientHold> {
public:
    explicit ClientHold(std::size_t limit) : limit_(limit) {}
    // The allowance of the client a connection's executor serves (see
    // common::client_executor), made when its first connection asks.
    static std::shared_ptr<ClientHold> of(const boost::asio::any_io_executor& ex);
    static std::shared_ptr<ClientHold> of(const boost::asio::ip::address& client);
    // `n` bytes of it; an empty charge when they would pass the limit (or
    // the server's memory budget) and no room could be made. `asker`, the
    // connection that asks, is not closed to make room for it. Taking no
    // bytes always succeeds.
    // `waits`: the caller waits for room when refused (Occupant::at_the_door
    // tells the log of a refusal then).
    HoldCharge take(std::size_t n, const Occupant* asker = nullptr, bool waits = false);
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    std::size_t limit() const { return limit_; }
    // Whether `n` more bytes fit now, within the account's limit and the
    // server's memory budget; what connections closed to make room still
    // hold is held until they have ended. Every place that asks for room
    // asks this.
    bool fits(std::size_t n) const;
    // Waits for room for `n` more bytes of `who`, one of its charges, which
    // could not take them now (the limit or the budget is short) nor take the
    // overdraft (another charge holds it). Null when that has changed since:
    // the caller looks again (after others had their turn). Otherwise `wake`
    // is called once, on the thread that gives room back, when what was short
    // has room for `n` again (the account's limit by this account, the budget
    // by any) or the overdraft is released (it may find the room taken again);
    // until then the caller keeps the wait. Room given back while this runs is
    // not missed: the wait is known before room is looked at.
    std::shared_ptr<RoomWait> wait_for_room(std::size_t n, const HoldCharge& who,
                                            std::function<void()> wake);
    // The same for one that never takes the overdraft (a connection or
    // request waiting at the door): it waits whoever holds the turn.
    std::shared_ptr<RoomWait> wait_for_room(std::size_t n, std::function<void()> wake);
    // Whether `who`, one of its charges, may take past the limit and the
    // budget: the first charge to ask while room is short takes that turn,
    // alone, until it is released. Requests held back that each hold part of
    // the allowance would otherwise wait for one another for ever; the turn
    // lets one end and give back.
    bool overdraw(const HoldCharge& who);

private:
    friend class HoldCharge;
    friend class HeldDescriptor;
    friend class Occupant;
    friend struct Room;
    static std::shared_ptr<ClientHold> of_key(const std::string& key, const std::string& prefix);
    bool add(std::size_t n, const Occupant* asker, bool waits, std::size_t past = 0);
    std::shared_ptr<RoomWait> wait_for_room_of(std::size_t n, const HoldCharge* who,
                                               std::function<void()> wake);
    // `past`: taken with `n` whatever the limit and the budget.
    bool add_within(std::size_t n, std::size_t past = 0);
    void add_past(std::size_t n);
    void give_back(std::size_t n);
    // Wakes the waits that room given back has room for.
    void wake_waiters();
    // What connections chosen to close will give back (room coming).
    void count_leaving(std::size_t n);
    void forget_leaving(std::size_t n);
    void end_overdraft(const HoldCharge& who);
    std::size_t limit_;
    std::atomic<std::size_t> held_{0};
    std::atomic<const HoldCharge*> overdraft_{nullptr};
    RoomWaiters waiters_;
    // Of held_, what connections closed to make room still hold until they
    // have ended: room coming, which the room-maker counts so as to choose
    // no more for it, and no charge is given until it has come.
    std::atomic<std::size_t> leaving_{0};
    // When room for it was last looked for in vain among its own
    // connections (Occupant::worth_a_look).
    std::atomic<std::int64_t> vain_look_ms_{std::numeric_limits<std::int64_t>::min() / 2};
    // Its prefix (common::client_key): the room-maker counts hosts by it.
    std::string prefix_;
    // Under the room's lock: the descriptors it holds (HeldDescriptor), of
    // them how many are to be closed, its open connections, and its place
    // among the clients that hold some.
    std::size_t open_ = 0;
    std::size_t open_leaving_ = 0;
    Occupant* first_ = nullptr;
    ClientHold* prev_ = nullptr;
    ClientHold* next_ = nullptr;
};

// One open connection, as the room-maker sees it, from its accept until it
// closes (kept with its ServeOptions). A connection waits on its client unless
// the server works on one of its requests (a password check, a helper, a
// stream being answered that its client reads) or holds it back (a body not
// read while its client's allowance is full; one held back for the server's
// budget alone gives way to a client that holds less, see HeldBack): while
// it waits (its TLS
// handshake, a request head or header block unfinished, idle between
// requests, a body or an answer its client has stopped sending or taking, or
// moves slower than a minimum rate), it may be closed to make room for
// others. There are no time-outs: all of this counts only once something
// runs short.
//
// The rate rule: a body being received or an answer being sent that has
// moved fewer than 500 bytes a second (in either direction, as TCP counts
// them), measured over its last 5 to 10 seconds, waits on its client once its
// request has been under way for 10 seconds; time the server held it back
// is left out of both. A phone on a slow link moves 20 KB/s, a download read
// in pieces hundreds of KB/s; a client that sends a byte a second to hold a
// connection is taken for what it is. A body or an answer that has moved
// nothing at all for 2 seconds of its wait waits on its client at once.
class Occupant : public std::enable_shared_from_this<Occupant> {
public:
    // The descriptor and peer are the connection's; fd -1: nothing to shut
    // down (leaving is then the on_leave callback's alone).
    Occupant(std::shared_ptr<ClientHold> account, int fd, boost::asio::ip::tcp::endpoint peer);
    ~Occupant();
    Occupant(const Occupant&) = delete;
    Occupant& operator=(const Occupant&) = delete;

    // A new connection, its descriptor counted from now on (it is open),
    // to be let in by enter().
    static std::shared_ptr<Occupant> arrive(std::shared_ptr<ClientHold> account, int fd,
                                            boost::asio::ip::tcp::endpoint peer);
    // Lets it in once there is a descriptor to spare for it and the
    // newcomers that arrived before it and wait have been let in. When there
    // is none, room is made for it at once: connections that wait on their
    // clients are closed (see Room::make_descriptor), and it waits for what
    // they hold to be given back (`coming`): `wake` is called once a
    // descriptor has been given back, and it asks again then. It is not let
    // in on a descriptor still held, nor is another closed for it meanwhile.
    // Refused only when nothing can be closed and nothing is coming.
    enum class Entry { in, coming, refused };
    Entry enter(std::function<void()> wake, std::shared_ptr<RoomWait>& coming);
    // arrive() and enter(), for one that does not wait: null unless let in
    // at once.
    static std::shared_ptr<Occupant> admit(std::shared_ptr<ClientHold> account, int fd,
                                           boost::asio::ip::tcp::endpoint peer);
    // Its descriptor's count, for its goodbye to keep until it is closed.
    const std::shared_ptr<HeldDescriptor>& descriptor() const { return descriptor_; }
    void keep_charge(const std::shared_ptr<HoldCharge>& charge);

    // A request the server works on: the connection is not closed to make
    // room until as many ends have followed.
    void work_begin() { working_.fetch_add(1, std::memory_order_relaxed); }
    void work_end() { working_.fetch_sub(1, std::memory_order_relaxed); }
    // It waits on its client from now on (the order in which waiting ones go).
    void waiting() { since_.store(now_ms(), std::memory_order_relaxed); }
    // A request's body and answer begin: the grace before the rate rule
    // starts again. `count` when its body is still to come: what the
    // connection has moved so far is then looked up (a system call), so that
    // its first window counts only the request's own bytes.
    void request_begins(bool count);
    // An answer is being written: the connection waits on its client only
    // while the client takes nothing of it.
    void answering(bool on) { answering_.store(on, std::memory_order_relaxed); }
    // How it leaves when room is made, instead of having its descriptor shut
    // down (an HTTP/2 session sends GOAWAY first); called on any thread.
    // Returns the way it had, for one that stands in for it a while to put
    // back.
    std::function<void()> on_leave(std::function<void()> leave);
    // Shuts its descriptor down, as a connection leaves by default; nothing
    // when the descriptor is no longer its socket's.
    void shut_down() const;
    // Chosen to make room: it ends at its next step.
    bool leaving() const { return leaving_.load(std::memory_order_relaxed); }

    static std::int64_t now_ms();

    // What a connection or request of `account` that found no room for `n`
    // in it does. Nothing of the account could be closed (make() found none
    // waiting on its client), so its account is full of what the server
    // works on or of what its client is still moving, all of which ends or
    // comes to count as waiting: it waits, unread, within the descriptors
    // (closed like an idle connection when they run short). It is refused
    // (and the log told) only when the server's own budget is short too, no
    // connection closed to make room has yet to give back what it holds, and
    // no body of a client that holds more, on its way or held back for the
    // budget, will give way to it soon (Room::gives_way_soon; until then, it
    // waits and asks again).
    enum class Door {
        room,     // there is room now: it asks again
        waits,    // until some of the account is given back
        rejudge,  // the same, and asks again after kRejudgeMs: some of the
                  // account may come to count as waiting on its client
        refused,
    };
    static constexpr std::int64_t kRejudgeMs = 2000;
    static Door at_the_door(const ClientHold& account, std::size_t n);
    // Whether a wait at the door that is to look again (Door::rejudge)
    // should look now: not while another look at the account, moments ago,
    // found none of its connections waiting on its client. A host's
    // thousand waits would otherwise search its connections hundreds of
    // times a second, under the room's lock; this way, a few times.
    static bool worth_a_look(const ClientHold& account);
    static constexpr std::int64_t kLookMs = 250;
    const std::shared_ptr<ClientHold>& account() const { return account_; }
    int fd() const { return fd_; }  // -1: none

    // RAII for work_begin/work_end; nothing without an occupant.
    class Work {
    public:
        explicit Work(Occupant* o) : o_(o) {
            if (o_) o_->work_begin();
        }
        Work(const Work&) = delete;
        Work& operator=(const Work&) = delete;
        ~Work() {
            if (o_) o_->work_end();
        }

    private:
        Occupant* o_;
    };
    // The opposite, inside a request's work: it waits on its client for a
    // while (a body not yet sent).
    class Wait {
    public:
        explicit Wait(Occupant* o) : o_(o) {
            if (o_) {
                o_->waiting();
                o_->receiving_.fetch_add(1, std::memory_order_relaxed);
                o_->work_end();
            }
        }
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;
        ~Wait() {
            if (o_) {
                o_->work_begin();
                o_->receiving_.fetch_sub(1, std::memory_order_relaxed);
            }
        }

    private:
        Occupant* o_;
    };

    // While the server holds a body back (there is no room for it, and
    // nothing more of it is read): its client then stops for the server's
    // sake, and its silence is no sign that it waits. Held back because its
    // client's own allowance is full, it is its client's own doing and waits
    // for room among its client's own; held back for the server's budget
    // alone (`for_budget`), it is no more the server's work than a wait on
    // its client: it gives way to a client that holds less (see waited()).
    class HeldBack {
    public:
        explicit HeldBack(Occupant* o) : o_(o) {
            if (o_ && o_->held_back_.fetch_add(1, std::memory_order_relaxed) == 0)
                o_->held_since_ms_.store(now_ms(), std::memory_order_relaxed);
        }
        HeldBack(const HeldBack&) = delete;
        HeldBack& operator=(const HeldBack&) = delete;
        ~HeldBack() {
            if (!o_) return;
            for_budget(false);
            o_->end_held_back();
        }
        void for_budget(bool on) {
            if (!o_ || on == for_budget_) return;
            for_budget_ = on;
            o_->budget_held_.fetch_add(on ? 1 : -1, std::memory_order_relaxed);
        }

    private:
        Occupant* o_;
        bool for_budget_ = false;
    };

private:
    friend struct Room;
    void end_held_back() {
        auto now = now_ms();
        if (held_back_.fetch_sub(1, std::memory_order_relaxed) == 1)
            held_total_ms_.fetch_add(now - held_since_ms_.load(std::memory_order_relaxed),
                                     std::memory_order_relaxed);
        // Its client may take a moment to send again.
        since_.store(now, std::memory_order_relaxed);
    }
    // How long, in all, the server has held it back, up to `now`.
    std::int64_t held_ms(std::int64_t now) const {
        auto total = held_total_ms_.load(std::memory_order_relaxed);
        if (held_back_.load(std::memory_order_relaxed) > 0)
            total +=
                std::max<std::int64_t>(0, now - held_since_ms_.load(std::memory_order_relaxed));
        return total;
    }
    std::shared_ptr<ClientHold> account_;
    std::shared_ptr<HoldCharge> charge_;  // under the room's lock
    std::shared_ptr<HeldDescriptor> descriptor_;
    int fd_;
    boost::asio::ip::tcp::endpoint peer_;
    std::atomic<int> working_{0};
    std::atomic<bool> answering_{false};
    std::atomic<int> receiving_{0};  // bodies awaited from its client
    std::atomic<std::int64_t> since_;
    std::atomic<bool> leaving_{false};
    std::atomic<int> held_back_{0};
    std::atomic<int> budget_held_{0};  // of held_back_, for the server's budget alone
    std::atomic<std::int64_t> held_since_ms_{0};
    std::atomic<std::int64_t> held_total_ms_{0};
    // When its request began, and how long it had been held back by then.
    std::atomic<std::int64_t> phase_ms_;
    std::atomic<bool> begun_{false};  // a request has begun on it
    std::atomic<std::int64_t> phase_held_ms_{0};
    std::atomic<std::uint64_t> phase_bytes_{0};  // kUncounted: not looked up
    // Under the room's lock: the rate rule's window, two samples of what it
    // has moved (as TCP counts it) and when, taken as the room-maker looks.
    struct Sample {
        std::int64_t ms = 0;
        std::uint64_t bytes = 0;
        std::int64_t held_ms = 0;
    };
    Sample window_start_, window_last_;
    std::int64_t window_phase_ = -1;
    std::uint64_t last_bytes_ = 0;
    // Under the room's lock.
    std::function<void()> leave_;
    bool registered_ = false;
    // Under the room's lock: its place among the newcomers that have yet to
    // be let in (Room::newcomers); 0 once let in.
    std::uint64_t ticket_ = 0;
    Occupant* prev_ = nullptr;
    Occupant* next_ = nullptr;
};

// What the server may hold in all, set once at start from the device: the
// descriptors it may open (RLIMIT_NOFILE) and its memory.
struct RoomLimits {
    std::size_t descriptors;  // what connections may take of them
    std::size_t memory;       // what all accounts together may hold
    // Newcomers that may wait past `descriptors` for the room coming to
    // them: each holds a descriptor of the reserve meanwhile.
    std::size_t newcomers_waiting = std::numeric_limits<std::size_t>::max();
};
// The device's: a reserve of 1/16 of the descriptor limit (at least 32) kept
// for helpers, files and logs, of which newcomers waiting for room may hold
// half; a quarter of its memory (/proc/meminfo's MemTotal).
RoomLimits device_room_limits();
// Sets the limits (once at start; tests may set their own).
void set_room_limits(RoomLimits limits);
// Closes one connection that waits on its client, of the client that holds
// most, when the descriptors ran out all the same (other files took them);
// false when none could be closed.
bool make_room_for_a_descriptor();
// Null when another connection may be accepted now. Otherwise the newcomers
// that wait for room past the limit are as many as may wait (see
// RoomLimits::newcomers_waiting): the wait returned calls `wake` once a
// descriptor has been given back, and the caller asks again then, the
// connections meanwhile waiting in the listener's queue.
std::shared_ptr<RoomWait> wait_to_accept(std::function<void()> wake);
// A wait that calls `wake` once a descriptor has been given back.
std::shared_ptr<RoomWait> wait_for_a_descriptor(std::function<void()> wake);

}  // namespace vesk::server
