#include "web/authority.h"

#include <boost/beast/core/string.hpp>
#include <charconv>

namespace vesk::web {

std::optional<Authority> split_authority(std::string_view value, unsigned default_port) {
    std::string_view host, rest;
    if (value.starts_with('[')) {
        auto close = value.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = value.substr(0, close + 1);
        rest = value.substr(close + 1);
    } else {
        auto colon = value.find(':');
        host = value.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
    }
    if (host.empty() || host == "[]" || host.find_first_of("/?#@ \t") != std::string_view::npos)
        return std::nullopt;
    if (rest.empty()) return Authority{host, default_port};
    if (rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);
    if (rest.empty()) return Authority{host, default_port};
    unsigned port = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    if (ec != std::errc() || end != rest.data() + rest.size() || rest.size() > 5 || port > 65535)
        return std::nullopt;
    return Authority{host, port};
}

bool same_authority(std::string_view a, std::string_view b, unsigned default_port) {
    auto x = split_authority(a, default_port);
    auto y = split_authority(b, default_port);
    return x && y && x->port == y->port && boost::beast::iequals(x->host, y->host);
}

}  // namespace vesk::web
