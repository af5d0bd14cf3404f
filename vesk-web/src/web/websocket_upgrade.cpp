#include "web/websocket_upgrade.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>

namespace vesk::web {

namespace {

Response refuse(http::status s, const char* text) { return Response::text(s, text); }

// True when the comma-separated header holds `token` (any case).
bool has_token(std::string_view value, std::string_view token) {
    return !all_list_elements(
        value, [&](std::string_view element) { return !boost::beast::iequals(element, token); });
}

// Base64 of 16 bytes: 22 digits, the last carrying 2 bits only, and "==".
bool nonce_of_16_bytes(std::string_view key) {
    auto digit = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    };
    return key.size() == 24 && key.ends_with("==") &&
           std::all_of(key.begin(), key.begin() + 22, digit) &&
           std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

}  // namespace

std::optional<Response> websocket_upgrade_refusal(const Request& req) {
    using http::field;
    using http::status;
    if (req.method != http::verb::get)
        return refuse(status::method_not_allowed, "Request method must be `GET`");
    // Only an HTTP/1.1 connection can be handed over to a WebSocket.
    if (req.version != 11) {
        auto r =
            refuse(status::upgrade_required,
                   "WebSocket request couldn't be upgraded since no upgrade state was present");
        // An HTTP/2 answer carries no Upgrade field: its connection drops it.
        r.headers.set(field::upgrade, "websocket");
        return r;
    }
    if (!has_token(req.headers[field::connection], "upgrade"))
        return refuse(status::bad_request, "Connection header did not include 'upgrade'");
    if (!has_token(req.headers[field::upgrade], "websocket"))
        return refuse(status::bad_request, "`Upgrade` header did not include 'websocket'");
    if (req.headers[field::sec_websocket_version] != "13") {
        // The client learns the version it could retry with.
        auto r =
            refuse(status::upgrade_required, "`Sec-WebSocket-Version` header did not include '13'");
        r.headers.set(field::upgrade, "websocket");
        r.headers.set(field::sec_websocket_version, "13");
        return r;
    }
    if (req.headers.find(field::sec_websocket_key) == req.headers.end())
        return refuse(status::bad_request, "`Sec-WebSocket-Key` header missing");
    if (!nonce_of_16_bytes(req.headers[field::sec_websocket_key]))
        return refuse(status::bad_request, "`Sec-WebSocket-Key` header is not 16 bytes in base64");
    return std::nullopt;
}

Response websocket_accept(WsHandler handler, WsOptions options) {
    Response r = Response::empty(http::status::switching_protocols);
    r.on_upgrade = std::move(handler);
    r.ws = options;
    return r;
}

}  // namespace vesk::web
