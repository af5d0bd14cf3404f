// Where HTTP/1.1 connections wait for their client's next request.
#pragma once

#include "server/http_serve.h"

namespace vesk::server {

// Leaves a connection that has nothing to read with its server's parking lot
// (one per io_context): the lot keeps its descriptor, its SSL object and what
// serves it, and watches the descriptors of all idle connections with one
// epoll set that the reactor watches as one descriptor. An idle connection so
// costs no strand, task, stop, reactor registration or pending operation:
// beside OpenSSL's state, that was most of what it kept.
//
// A connection goes to the lot only once it has been idle for a second: until
// then it waits on the reactor, as one about to be asked again is best served.
// When the client sends again (or leaves), a new task serves the connection
// from the bytes that have arrived (on a new strand if it came from the lot),
// bound to a new stop (see serve_http1): `options.stop` is not kept.
// Connections still idle when the io_context is destroyed are closed.
void park_connection(TlsStream stream, SharedHandler handler, ServeOptions options);

// Opens the lot of the executor's io_context now rather than when a first
// connection has been idle for a while: the server's descriptors then stay
// as they are from its start.
void open_parking_lot(const asio::any_io_executor& ex);

}  // namespace vesk::server
