// What one client makes the server hold for its HTTP/2 streams: their
// decoded header lists, their request state and the frames of the tasks
// that serve them, from the stream's first header until the last task that
// serves it has ended. A client is common::client_key's (an address, an IPv6
// client its /64), whatever the number of its connections: the compression
// table lets a client send a 64 KiB header list in a few bytes, and 200
// streams on each of many connections had one address grow the server by a
// GiB before any login.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <string>

namespace vesk::server {

// A page load opens a few dozen streams of a few KiB each; several tabs, or
// several users behind one NAT address, some hundreds at once; a load tool
// with 64 connections of 10 streams each, 640 (about 13 MiB).
inline constexpr std::size_t kClientHoldLimit = 16 << 20;
// What a stream holds beside its header list (its request, stream state and
// task frames), measured with small header lists waiting for the password
// throttle.
inline constexpr std::size_t kStreamCost = 16 << 10;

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
    std::size_t bytes() const { return bytes_; }
    explicit operator bool() const { return account_ != nullptr; }

private:
    friend class ClientHold;
    std::shared_ptr<ClientHold> account_;
    std::size_t bytes_ = 0;
};

// One client's allowance, shared by all of its connections.
class ClientHold : public std::enable_shared_from_this<ClientHold> {
public:
    explicit ClientHold(std::size_t limit) : limit_(limit) {}
    // The allowance of the client a connection's executor serves (see
    // common::client_executor), made when its first connection asks.
    static std::shared_ptr<ClientHold> of(const boost::asio::any_io_executor& ex);
    // `n` bytes of it; an empty charge when they would pass the limit.
    HoldCharge take(std::size_t n);
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }

private:
    friend class HoldCharge;
    bool add(std::size_t n);
    std::size_t limit_;
    std::atomic<std::size_t> held_{0};
};

}  // namespace vesk::server
