#include "web/authority.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <cctype>
#include <charconv>

namespace vesk::web {

namespace {

// RFC 3986's unreserved characters and sub-delims, ASCII only.
bool plain_host_char(char c) {
    constexpr std::string_view kMarks = "-._~!$&'()*+,;=";
    auto u = static_cast<unsigned char>(c);
    return u < 0x80 && (std::isalnum(u) || kMarks.find(c) != std::string_view::npos);
}

// A name or an IPv4 address: plain characters and whole %XX escapes.
bool reg_name(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            if (!plain_host_char(name[i])) return false;
            continue;
        }
        if (name.size() - i < 3 || !std::isxdigit(static_cast<unsigned char>(name[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(name[i + 2])))
            return false;
        i += 2;
    }
    return true;
}

// What an IPv6 or a future address literal is written with, brackets apart.
bool literal(std::string_view inner) {
    return !inner.empty() && std::all_of(inner.begin(), inner.end(),
                                         [](char c) { return c == ':' || plain_host_char(c); });
}

}  // namespace

std::optional<Authority> split_authority(std::string_view value, unsigned default_port) {
    std::string_view host, rest;
    if (value.starts_with('[')) {
        auto close = value.find(']');
        if (close == std::string_view::npos || !literal(value.substr(1, close - 1)))
            return std::nullopt;
        host = value.substr(0, close + 1);
        rest = value.substr(close + 1);
    } else {
        auto colon = value.find(':');
        host = value.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
        if (host.empty() || !reg_name(host)) return std::nullopt;
    }
    if (rest.empty()) return Authority{host, default_port};
    if (rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);
    if (rest.empty()) return Authority{host, default_port};
    unsigned port = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    if (ec != std::errc() || end != rest.data() + rest.size() || port > 65535) return std::nullopt;
    return Authority{host, port};
}

bool same_authority(std::string_view a, std::string_view b, unsigned default_port) {
    auto x = split_authority(a, default_port);
    auto y = split_authority(b, default_port);
    return x && y && x->port == y->port && boost::beast::iequals(x->host, y->host);
}

}  // namespace vesk::web
