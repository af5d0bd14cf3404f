// What one client makes the server hold: its connections (their TLS state,
// an HTTP/2 session, the buffers of a request being read or answered) and its
// HTTP/2 streams (their decoded header lists, their request state and the
// frames of the tasks that serve them, from the stream's first header until
// the last task that serves it has ended). A client is common::client_key's
// (an address, an IPv6 client its /64), whatever the number of its
// connections: the compression table lets a client send a 64 KiB header list
// in a few bytes, and nothing ends an idle connection, so either one, many
// times over, had one address grow the server by a GiB before any login.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
// What an HTTP/1.1 connection adds while a request is read or answered: its
// buffer (a head of up to 64 KiB), the parser and the answer in flight.
inline constexpr std::size_t kHttp1Cost = 256 << 10;
// What an HTTP/2 session adds for its whole life: nghttp2's state with its
// compression tables, the header block being received (nghttp2 keeps a
// field of up to 64 KiB until it is whole), the read buffer, the frames
// being written and the answers' pieces read ahead.
inline constexpr std::size_t kHttp2Cost = 320 << 10;

class ClientHold;

// A part of a client's allowance, given back when dropped.
class HoldCharge {
public:
    HoldCharge() = default;
    HoldCharge(HoldCharge&& o) noexcept;
    HoldCharge& operator=(HoldCharge&& o) noexcept;
    HoldCharge(const HoldCharge&) = delete;
    HoldCharge& operator=(const HoldCharge&) = delete;
    ~HoldCharge() { release(); }
    void release();
    // Takes `n` more bytes of the same allowance; false, taking nothing,
    // when they would pass its limit.
    bool grow(std::size_t n);
    // Takes `n` more bytes whatever the limit: only for the holder of the
    // account's overdraft (ClientHold::overdraw).
    void grow_past(std::size_t n);
    // Gives `n` of its bytes back.
    void shrink(std::size_t n);
    std::size_t bytes() const { return bytes_; }
    explicit operator bool() const { return account_ != nullptr; }

private:
    friend class ClientHold;
    std::shared_ptr<ClientHold> account_;
    std::size_t bytes_ = 0;
};

// `n` more bytes of a connection's charge while it lives; false when they
// would pass the client's allowance. No charge: nothing is counted.
class ExtraCharge {
public:
    ExtraCharge(std::shared_ptr<HoldCharge> charge, std::size_t n)
        : charge_(std::move(charge)), n_(!charge_ || charge_->grow(n) ? n : 0) {}
    ExtraCharge(const ExtraCharge&) = delete;
    ExtraCharge& operator=(const ExtraCharge&) = delete;
    ~ExtraCharge() {
        if (charge_) charge_->shrink(n_);
    }
    explicit operator bool() const { return n_ > 0; }

private:
    std::shared_ptr<HoldCharge> charge_;
    std::size_t n_;
};

// One client's allowance, shared by all of its connections.
class ClientHold : public std::enable_shared_from_this<ClientHold> {
public:
    explicit ClientHold(std::size_t limit) : limit_(limit) {}
    // The allowance of the client a connection's executor serves (see
    // common::client_executor), made when its first connection asks.
    static std::shared_ptr<ClientHold> of(const boost::asio::any_io_executor& ex);
    static std::shared_ptr<ClientHold> of(const boost::asio::ip::address& client);
    // `n` bytes of it; an empty charge when they would pass the limit.
    HoldCharge take(std::size_t n);
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    std::size_t limit() const { return limit_; }
    // What waits for room: false when `n` bytes fit now. Otherwise `wake` is
    // called once, on the thread that gives some back, the next time any of
    // the allowance is given back (it may find the room taken again). Room
    // given back while this runs is not missed: the waiter is known before
    // room is looked at.
    bool wait_for_room(std::size_t n, std::function<void()> wake);
    // Whether `who` may take past the limit: the first charge to ask while
    // the allowance is full takes that turn, alone, until it is released.
    // Requests held back that each hold part of the allowance would otherwise
    // wait for one another for ever; the turn lets one end and give back.
    bool overdraw(const HoldCharge& who);

private:
    friend class HoldCharge;
    static std::shared_ptr<ClientHold> of_key(const std::string& key);
    bool add(std::size_t n);
    void sub(std::size_t n);
    void end_overdraft(const HoldCharge& who);
    void wake_all();
    std::size_t limit_;
    std::atomic<std::size_t> held_{0};
    // Read on every give-back: the waiters' lock is taken only when some wait.
    std::atomic<bool> waiting_{false};
    std::atomic<const HoldCharge*> overdraft_{nullptr};
    std::mutex waiters_mutex_;
    std::vector<std::function<void()>> waiters_;
};

}  // namespace vesk::server
