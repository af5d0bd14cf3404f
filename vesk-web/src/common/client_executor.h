// The executor of a connection's tasks, carrying the address of its client:
// every request, HTTP/2 stream and WebSocket of the connection runs on it, so
// the command runner can tell whom a helper is started for without each
// caller passing it along.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <string>
#include <type_traits>
#include <utility>

namespace vesk::common {

template <class Inner>
class ClientExecutor {
public:
    ClientExecutor(Inner inner, boost::asio::ip::address client)
        : inner_(std::move(inner)), client_(std::move(client)) {}

    const boost::asio::ip::address& client() const noexcept { return client_; }

    template <class F>
    void execute(F&& f) const {
        inner_.execute(std::forward<F>(f));
    }

    friend bool operator==(const ClientExecutor& a, const ClientExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.client_ == b.client_;
    }
    friend bool operator!=(const ClientExecutor& a, const ClientExecutor& b) noexcept {
        return !(a == b);
    }

    template <class Property>
    auto query(const Property& p) const
        -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
        return boost::asio::query(inner_, p);
    }

    template <class Property>
    auto require(const Property& p) const -> ClientExecutor<
        std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
        return {boost::asio::require(inner_, p), client_};
    }

    template <class Property>
    auto prefer(const Property& p) const -> ClientExecutor<
        std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
        return {boost::asio::prefer(inner_, p), client_};
    }

private:
    Inner inner_;
    boost::asio::ip::address client_;
};

// What a connection's socket is made with: its own strand on a worker, and
// its client. The parking lot resumes connections on its io_context directly.
using ConnectionExecutor = ClientExecutor<boost::asio::strand<boost::asio::any_io_executor>>;
using ParkedConnectionExecutor =
    ClientExecutor<boost::asio::strand<boost::asio::io_context::executor_type>>;

template <class Worker>
ClientExecutor<boost::asio::strand<Worker>> connection_executor(const Worker& worker,
                                                                boost::asio::ip::address client) {
    return {boost::asio::make_strand(worker), std::move(client)};
}

// The client a task runs for, when it runs for a connection.
inline const boost::asio::ip::address* client_address(const boost::asio::any_io_executor& ex) {
    if (const auto* c = ex.target<ConnectionExecutor>()) return &c->client();
    if (const auto* c = ex.target<ParkedConnectionExecutor>()) return &c->client();
    return nullptr;
}

// The key under which what a client holds is counted (helper slots, turns at
// the password throttle, what its connections hold): its address, an IPv6
// client its /64, since one host has many addresses in its prefix.
inline std::string client_key(const boost::asio::ip::address& addr) {
    namespace ip = boost::asio::ip;
    if (addr.is_v4()) return addr.to_string();
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return ip::address_v6(bytes).to_string() + "/64";
}

// The key of one host: its own address, whatever its prefix (an IPv4 client
// on an IPv6 socket by its IPv4 form). What a host's connections hold is its
// own: hosts that share an IPv6 prefix are neighbours, not one client.
inline std::string host_key(const boost::asio::ip::address& addr) {
    namespace ip = boost::asio::ip;
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, addr.to_v6()).to_string();
    return addr.to_string();
}

// The key of the client a task runs for; "" for work started for no connection.
inline std::string client_key(const boost::asio::any_io_executor& ex) {
    const auto* client = client_address(ex);
    return client ? client_key(*client) : std::string();
}

}  // namespace vesk::common
