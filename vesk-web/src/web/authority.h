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

// "host", "host:port", "[literal]" or "[literal]:port", the host written as a
// URI's may be (RFC 3986 3.2.2): a name or IPv4 address of letters, digits,
// "-._~", sub-delims and whole %XX escapes, or an IPv6 or future literal of
// those and ":" in brackets. A port left out, or written empty ("host:", the
// same URI by RFC 9110 4.2.3), is `default_port`; a written one is digits
// whose number, leading zeros counting for nothing however many, is at most
// 65535. Nothing else names a server: no host, user info, a path, a blank, a
// control or other byte outside those sets, a broken escape, a bracket out of
// place, or a port of other characters or a larger number.
std::optional<Authority> split_authority(std::string_view value, unsigned default_port);

// Whether both name one server: the hosts alike without regard to case, the
// ports the same number. False when either names none.
bool same_authority(std::string_view a, std::string_view b, unsigned default_port);

}  // namespace vesk::web
