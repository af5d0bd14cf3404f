// HTTP on an accepted stream: HTTP/2 when the client opens with the
// connection preface, HTTP/1.1 otherwise, every request through one handler.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/client_hold.h"
#include "server/tls_openssl.h"
#include "web/http.h"

namespace vesk::server {

inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Sent with every answer, whatever made it (a page, an error, a redirect, a
// static file): no page of ours is framed, sniffed into another type, or
// tells other sites where the user was. No Strict-Transport-Security: the
// device's certificate is often self-signed and the plain side of the port
// must go on redirecting. Names in lower case, as HTTP/2 wants them.
struct FixedField {
    std::string_view name;
    std::string_view value;
};
inline constexpr FixedField kSecurityFields[] = {
    {"x-content-type-options", "nosniff"},
    {"x-frame-options", "DENY"},
    {"content-security-policy", "frame-ancestors 'none'"},
    {"referrer-policy", "same-origin"},
};

enum class Preface { http2, http1, incomplete };
// Classifies the first bytes received; incomplete while they are a proper
// prefix of the preface.
Preface match_h2_preface(std::string_view received);

// Drops a request whose client has gone: its handler ends at its next wait.
// The signal is bound to the task that runs the handler (an HTTP/1.1
// connection's, an HTTP/2 stream's); it is emitted only while the handler
// runs. Used on the connection's strand only.
struct RequestStop {
    asio::cancellation_signal signal;
    bool running = false;
    bool stopped = false;
    void stop() {
        if (!running || stopped) return;
        stopped = true;
        signal.emit(asio::cancellation_type::terminal);
    }
};

// The completion token of a task that `signal` stops, for co_spawn. Asio keeps
// the task's cancellation state in memory owned by the signal and touches it
// in the task's last steps, after the task's own frame (which may hold the
// last reference to `owner`) is gone: `owner` is released only once the task
// is wholly over.
template <class Executor, class Owner>
auto detached_stoppable(const Executor& ex, std::shared_ptr<Owner> owner,
                        asio::cancellation_signal& signal) {
    return asio::bind_cancellation_slot(signal.slot(),
                                        [ex, owner = std::move(owner)](std::exception_ptr) mutable {
                                            asio::post(ex, [owner = std::move(owner)] {});
                                        });
}

// Runs the task that `make_task(stop)` returns on `ex`, stopped by a new
// RequestStop that lives until the task is wholly over.
template <class Executor, class MakeTask>
void spawn_stoppable(const Executor& ex, MakeTask make_task) {
    auto stop = std::make_shared<RequestStop>();
    auto& signal = stop->signal;
    asio::co_spawn(ex, make_task(stop), detached_stoppable(ex, stop, signal));
}

struct IdleSlot;

struct ServeOptions {
    // Attached to every request as PeerAddress; unset on redirect connections.
    std::optional<asio::ip::tcp::endpoint> peer;
    std::string_view log_target;
    std::string_view error_prefix;  // log text before the HTTP layer's error
    bool tls = false;               // requests carry web::SecureTransport
    // HTTP/1.1 heads need one valid Host; the redirect finds its host itself.
    bool host_rule = true;
    // Bound to the connection's task: stops an HTTP/1.1 request whose client
    // has gone. Unset, such requests run to their end.
    std::shared_ptr<RequestStop> stop = nullptr;
    // Kept for as long as the connection is open, idle or not: what counts
    // it among its worker's connections.
    std::shared_ptr<void> tally = nullptr;
    // What the connection holds, charged to its client's account (see
    // client_hold.h) for as long as it is open; unset, nothing is counted.
    std::shared_ptr<HoldCharge> charge = nullptr;
    // The connection as the room-maker sees it (see client_hold.h): told
    // when the server works on a request and when it waits on its client.
    // Unset, the connection is never closed to make room.
    std::shared_ptr<Occupant> occupant = nullptr;
    // How an HTTP/1.1 connection that waits for its next request leaves when
    // it is closed to make room (see parking_lot.cpp); set once it first waits.
    std::shared_ptr<IdleSlot> idle = nullptr;
};

using SharedHandler = std::shared_ptr<const web::Handler>;

// Serves until the client goes; errors are logged at TRACE, never thrown.
// An HTTP/1.1 connection that waits for its next request ends the task:
// see serve_http1.
template <class Stream>
asio::awaitable<void> serve_http(Stream stream, SharedHandler handler, ServeOptions options);

// The protocol halves; `received` holds bytes already read from the stream.
// Between requests, when nothing more has arrived, serve_http1 returns and
// leaves the connection to park_connection, which starts a new task when the
// client sends again. An idle connection so keeps no frames or buffers of a
// task.
template <class Stream>
asio::awaitable<void> serve_http1(Stream stream, std::string received, SharedHandler handler,
                                  ServeOptions options);
template <class Stream>
asio::awaitable<void> serve_http2(Stream stream, std::string received, SharedHandler handler,
                                  ServeOptions options);

// Calls the handler in the calling task, which `stop` can end; nullopt when
// it was stopped. An escaping exception becomes 500, so a faulty handler costs
// only its own request.
asio::awaitable<std::optional<web::Response>> call_handler(const web::Handler& handler,
                                                           web::Request& request,
                                                           RequestStop& stop);

// Takes `n` more bytes of the client's allowance into `charge` (one of
// `account`'s), on the connection's strand, waiting while the allowance or the
// server's budget has no room for them: it is tried again only once some of
// what is short is given back, or the overdraft released; the first request
// held back goes on past the limit (ClientHold::overdraw). False when `n` and
// `own`, what the request and its connection hold already, could never fit.
// Throws once `gone()` or the task is cancelled. Meanwhile `occupant`, its
// connection, is held back (Occupant::HeldBack); `hangup_fd`, when not -1,
// is watched: the wait looks at `gone()` again once it hangs up or is shut
// down (a connection closed to make room).
asio::awaitable<bool> take_room(HoldCharge& charge, ClientHold& account, std::size_t n,
                                std::size_t own, std::function<bool()> gone,
                                Occupant* occupant = nullptr, int hangup_fd = -1);

// A connection or request that found its client's allowance full waits,
// reading nothing, as Occupant::at_the_door says, and returns true to have it
// try again; false at once when it is to be refused, or once it is closed to
// make room meanwhile.
asio::awaitable<bool> wait_for_account_room(Occupant* occupant, std::size_t n);

// `n` more bytes of a connection's `charge` for its next step (a handshake, a
// request, a session), taken once its client's allowance has room for them,
// waiting at the door meanwhile; null when it is refused there, or closed to
// make room while it waits. No charge: nothing is counted. `held`: bytes held
// already (what came for it), taken with them whatever the room.
asio::awaitable<std::unique_ptr<ExtraCharge>> extra_room(std::shared_ptr<HoldCharge> charge,
                                                         Occupant* occupant, std::size_t n,
                                                         std::size_t held = 0);

// The answer to a request whose body could never be held: the client may
// try again later.
web::Response body_not_held();

// Splits the target into path and query.
void set_target(web::Request& request, std::string_view target);

// Whether the value is a Host field's: a host as web::uri_host takes it (not
// empty), optionally ":" and a port of digits of at most 65535.
bool valid_host_field(std::string_view value);

inline int native_fd(TlsStream& s) { return s.next_layer().native_handle(); }

// Reads what has arrived without waiting for more (bytes the stream holds
// already included): the number of bytes, 0 when nothing has, -1 when the
// stream has ended or failed.
long read_now(TlsStream& s, char* data, std::size_t size);

// What ended a connection's task, at TRACE.
void log_serve_error(const ServeOptions& options, const std::exception& e);

// True once the peer has closed or reset the connection; reads nothing.
bool peer_hung_up(int fd);

// Runs the task on the executor (a connection's strand) and waits for it.
// The operation is a named local: g++ 12 mishandles some temporaries inside a
// co_await expression.
template <class Executor, class T>
asio::awaitable<T> on_executor(Executor ex, asio::awaitable<T> task) {
    auto op = asio::co_spawn(ex, std::move(task), asio::use_awaitable);
    co_return co_await std::move(op);
}

}  // namespace vesk::server
