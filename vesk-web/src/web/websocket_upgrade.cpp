#include "web/websocket_upgrade.h"

#include <boost/beast/core/string.hpp>

namespace vesk::web {

namespace {

Response refuse(http::status s, const char* text) { return Response::text(s, text); }

// True when the comma-separated header holds `token` (any case).
bool has_token(std::string_view value, std::string_view token) {
    while (true) {
        auto comma = value.find(',');
        std::string_view piece = value.substr(0, comma);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
            piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t'))
            piece.remove_suffix(1);
        if (boost::beast::iequals(piece, token)) return true;
        if (comma == std::string_view::npos) return false;
        value.remove_prefix(comma + 1);
    }
}

}  // namespace

std::optional<Response> websocket_upgrade_refusal(const Request& req) {
    using http::field;
    using http::status;
    if (req.method != http::verb::get)
        return refuse(status::method_not_allowed, "Request method must be `GET`");
    // Only an HTTP/1.1 connection can be handed over to a WebSocket.
    if (req.version != 11)
        return refuse(status::upgrade_required,
                      "WebSocket request couldn't be upgraded since no upgrade state was present");
    if (!has_token(req.headers[field::connection], "upgrade"))
        return refuse(status::bad_request, "Connection header did not include 'upgrade'");
    if (!has_token(req.headers[field::upgrade], "websocket"))
        return refuse(status::bad_request, "`Upgrade` header did not include 'websocket'");
    if (req.headers[field::sec_websocket_version] != "13")
        return refuse(status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
    if (req.headers.find(field::sec_websocket_key) == req.headers.end())
        return refuse(status::bad_request, "`Sec-WebSocket-Key` header missing");
    return std::nullopt;
}

Response websocket_accept(WsHandler handler, WsOptions options) {
    Response r = Response::empty(http::status::switching_protocols);
    r.on_upgrade = std::move(handler);
    r.ws = options;
    return r;
}

}  // namespace vesk::web
