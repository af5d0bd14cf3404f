// Which server a Host field, an HTTP/2 :authority or an Origin names: the
// request's own name is compared with others in one way wherever it is.
#pragma once

#include <optional>
#include <string_view>

namespace vesk::web {

struct Authority {
    std::string_view host;  // as written: a name, an IPv4 address or a bracketed literal
    unsigned port;
};

// A host written as a URI's may be (RFC 3986 3.2.2), and not empty (an https
// URI cannot have an empty host, RFC 9110 4.2.2): a name or IPv4 address of
// letters, digits, "-._~", sub-delims and whole %XX escapes; or in brackets an
// IPv6 address (hexadecimal groups, one "::" at most, an IPv4 address as its
// last two groups) or a future literal ("v", hex digits, ".", then letters,
// digits, "-._~", sub-delims and ":"). Brackets hold nothing else: no zone.
bool uri_host(std::string_view host);

// "host" or "host:port", the host as uri_host takes it; `port` is the text
// after ":" (empty when there is none), checked by no one here.
struct HostAndPort {
    std::string_view host;
    std::string_view port;
};
std::optional<HostAndPort> split_host(std::string_view value);

// Whether a Host or :authority names no host at all: empty, or a port alone
// (":443"). It stands for no field: an https URI has a host.
bool names_no_host(std::string_view value);

// What split_host takes, the port read: a port left out, or written empty
// ("host:", the same URI by RFC 9110 4.2.3), is `default_port`; a written one
// is digits whose number, leading zeros counting for nothing however many, is
// at most 65535. Nothing else names a server: no host, user info, a path, a
// blank, a control or other byte outside those sets, a broken escape, a
// bracket out of place or holding another thing, or a port of other
// characters or a larger number.
std::optional<Authority> split_authority(std::string_view value, unsigned default_port);

// Whether both name one server: the hosts alike without regard to case, the
// ports the same number. False when either names none.
bool same_authority(std::string_view a, std::string_view b, unsigned default_port);

}  // namespace vesk::web
