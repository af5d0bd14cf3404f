// The command line of vesk-web, parsed once into the process-wide ARGS.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/once.h"

namespace vesk {

// An address with a prefix length; host bits may be set.
struct IpNetwork {
    boost::asio::ip::address address;
    unsigned prefix = 0;

    bool contains(const boost::asio::ip::address& addr) const;
    std::string to_string() const;
    bool operator==(const IpNetwork&) const = default;
};

struct Args {
    std::vector<std::vector<IpNetwork>> allowed_subnets;
    boost::asio::ip::tcp::endpoint listen_addr{boost::asio::ip::address_v6::any(), 58080};
    std::string tls_key = "/etc/korvane/vesk_web/tls/key.pem";
    std::string tls_cert = "/etc/korvane/vesk_web/tls/cert.pem";
    std::uint8_t verbose = 0;
    bool help = false;
};

// A command-line error; what() is the message printed after "<program>: ".
struct ArgsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name. Throws ArgsError.
Args parse_args(std::span<const std::string> args);
// One "--allowed-subnets" value. Throws ArgsError.
std::vector<IpNetwork> parse_allowed_subnets(std::string_view value);
// "Usage: <program> [OPTIONS]", an empty line and the option list.
std::string usage_text(std::string_view program);

// Debug text of the value, for the set-twice message.
std::string debug_text(const Args& args);

inline common::OnceValue<Args> ARGS{"args init should have been called",
                                    "args init should only be called once"};

}  // namespace vesk
