// The WebSocket upgrade of a page route: the refusal of a request that cannot
// become a WebSocket, and the 101 answer that hands the connection over.
#pragma once

#include <optional>

#include "web/http.h"

namespace vesk::web {

// Nothing when the request asks for a WebSocket we can serve; otherwise the
// plain-text refusal (405 for another method, 426 where the connection cannot
// be taken over (HTTP/1.0, HTTP/2) or the WebSocket version is not 13, 400 for
// a missing or wrong handshake header).
// Handlers ask this before their own checks.
std::optional<Response> websocket_upgrade_refusal(const Request& req);

// 101: once the handshake is done, the connection runs `handler`, reading as
// `options` say.
Response websocket_accept(WsHandler handler, WsOptions options);

}  // namespace vesk::web
