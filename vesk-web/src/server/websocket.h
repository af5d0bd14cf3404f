// The WebSocket side of an HTTP/1.1 upgrade.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "web/http.h"

namespace vesk::server {

// Completes the handshake on the stream (status 101 with the response's
// headers), then runs the response's upgrade handler with the socket. The
// socket outlives this call while the handler keeps a reference to it.
template <class Stream>
web::Task<void> serve_websocket(Stream stream,
                                boost::beast::http::request<boost::beast::http::empty_body> request,
                                web::Response response);

}  // namespace vesk::server
