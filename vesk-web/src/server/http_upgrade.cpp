/*
 * Turns a plain-HTTP request into a permanent redirect to HTTPS. redirect_host picks the host, in
 * order, from the Forwarded field, X-Forwarded-Host, Host, or the target's own authority.
 * https_uri checks that host and the target, then joins them into the https URI.
 * http_upgrade_redirect turns a missing host, or any Error from that check, into a 400 whose text
 * gives the reason.
 */
#include "server/http_upgrade.h"

#include <algorithm>

#include "error/error.h"
#include "log.h"
#include "web/authority.h"

namespace vesk::server {

namespace {

// Header values that are visible ASCII text (tab allowed).
bool visible_text(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        // Tab and 0x20..0x7e pass; DEL, other controls and every byte above 0x7f fail.
        return b == '\t' || (b >= 0x20 && b < 0x7f);
    });
}

std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Sizes are compared first, so std::equal never reads past the end of b.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string> forwarded_host(std::string_view value) {
    auto element = value.substr(0, value.find(','));
    while (!element.empty()) {
        auto end = element.find(';');
        auto pair = element.substr(0, end);
        element = end == std::string_view::npos ? std::string_view{} : element.substr(end + 1);
        auto eq = pair.find('=');
        // A pair with no '=' is skipped rather than ending the search.
        if (eq == std::string_view::npos || !iequals(trim(pair.substr(0, eq)), "host")) continue;
        auto host = trim(pair.substr(eq + 1));
        while (!host.empty() && host.front() == '"') host.remove_prefix(1);
        while (!host.empty() && host.back() == '"') host.remove_suffix(1);
        // Returned unchecked; https_uri checks it as an authority later.
        return std::string(host);
    }
    return std::nullopt;
}

struct Target {
    std::string_view authority;  // empty when the target has none
    std::string_view path_and_query;
};

// Splits origin-form, absolute-form and authority-form targets.
Target split_target(std::string_view target) {
    // Origin-form and asterisk-form targets carry no authority.
    if (target.starts_with('/') || target == "*") return {{}, target};
    auto scheme_end = target.find("://");
    // With no "://", the whole target is taken as the authority (authority-form, such as "h:443").
    if (scheme_end == std::string_view::npos) return {target, {}};
    auto rest = target.substr(scheme_end + 3);
    auto end = rest.find_first_of("/?#");
    if (end == std::string_view::npos) return {rest, {}};
    return {rest.substr(0, end), rest.substr(end)};
}

// The host of an authority: without user information and port.
std::string_view authority_host(std::string_view authority) {
    // rfind keeps everything after the last '@', so user information that itself holds '@' is
    // dropped whole.
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        // A bracketed IPv6 host keeps its brackets; an unclosed bracket returns the whole
        // authority.
        return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

bool authority_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("-._~!$&'()*+,;=:@[]%").find(c) != std::string_view::npos;
}

// Checks that the text is a URI authority; throws with the reason when not.
void check_authority(std::string_view a) {
    if (a.empty()) throw Error("empty string");
    for (char c : a) {
        if (c == '/' || c == '?' || c == '#') throw Error("invalid authority");
        if (!authority_char(c)) throw Error("invalid uri character");
    }
    // A host names a server, not a user (RFC 9110 4.2.4): no user info.
    if (a.find('@') != std::string_view::npos) throw Error("invalid authority");
    if (a.find('%') != std::string_view::npos) throw Error("invalid authority");
    // Brackets come both or neither, and '[' only as the first character.
    auto open = a.find('['), close = a.find(']');
    if ((open == std::string_view::npos) != (close == std::string_view::npos) ||
        (open != std::string_view::npos && (open != 0 || close < open)))
        throw Error("invalid authority");
    auto after_host = close == std::string_view::npos ? a : a.substr(close + 1);
    if (close != std::string_view::npos && !after_host.empty() && after_host.front() != ':')
        throw Error("invalid authority");
    // At most one colon after the host, so an unbracketed IPv6 address is refused.
    if (std::count(after_host.begin(), after_host.end(), ':') > 1) throw Error("invalid authority");
    // An https URI has a host; brackets hold an IPv6 address or a future literal.
    auto host = close != std::string_view::npos ? a.substr(0, close + 1) : a.substr(0, a.find(':'));
    if (!web::uri_host(host)) throw Error("invalid authority");
    auto colon = after_host.find(':');
    if (colon != std::string_view::npos) {
        auto port = after_host.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            throw Error("invalid port");
        // Leading zeros count for nothing; a port above 65535 names no server.
        port.remove_prefix(std::min(port.find_first_not_of('0'), port.size()));
        // Example: "00080" becomes "80" and passes; "065535" becomes "65535" and passes; "65536"
        // is refused.
        if (port.size() > 5 || (port.size() == 5 && port > "65535")) throw Error("invalid port");
    }
}

}  // namespace

std::optional<std::string> redirect_host(const web::http::fields& headers,
                                         std::string_view target) {
    // A Forwarded field without a host pair falls through to the next fields.
    if (auto it = headers.find("Forwarded"); it != headers.end() && visible_text(it->value()))
        if (auto host = forwarded_host(it->value())) return host;
    // The first of these present with visible text is returned unchecked; one with other bytes is
    // skipped, not refused.
    for (auto name : {"X-Forwarded-Host", "Host"})
        if (auto it = headers.find(name); it != headers.end() && visible_text(it->value()))
            return std::string(it->value());
    auto authority = split_target(target).authority;
    if (!authority.empty()) return std::string(authority_host(authority));
    return std::nullopt;
}

std::string https_uri(std::string_view host, std::string_view target) {
    auto rest = split_target(target).path_and_query;
    auto path = rest.substr(0, rest.find_first_of("?#"));
    // The path is checked before the host, so an /api/ path gets this message even when its host
    // is bad.
    if (path.starts_with("/api/"))
        throw Error(
            "Refusing http /api url; consider changing token that was sent in plain text\n");
    check_authority(host);
    // An authority-form target, which has no path, redirects to "/".
    if (rest.empty()) rest = "/";
    if (!rest.starts_with('/') && !rest.starts_with('?')) throw Error("invalid format");
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string uri = "https://";
    uri += host;
    if (rest.starts_with('?')) uri += '/';
    uri += rest;
    return uri;
}

web::Response http_upgrade_redirect(std::optional<std::string> host, std::string_view target) {
    if (!host)
        return web::Response::text(web::http::status::bad_request, "No host found in request");
    // Only Error is caught here; any other exception reaches the caller.
    try {
        return web::Response::redirect(web::http::status::permanent_redirect,
                                       https_uri(*host, target));
    } catch (const Error& e) {
        logger("vesk_web::server::http_upgrade")
            ->info("failed to convert URI to HTTPS: {}", log_escape(e.what()));
        return web::Response::text(web::http::status::bad_request, e.what());
    }
}

}  // namespace vesk::server
