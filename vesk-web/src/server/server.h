// The listener: one TCP port, TLS or plain HTTP decided per connection.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/tls_openssl.h"
#include "web/http.h"

namespace vesk::server {

// Binds the listener, builds the TLS contexts, one per worker (without them,
// every connection is served plain), then accepts for ever. A port that cannot be bound ends
// the process with "Could not bind VESK Web port: <error>". `workers`: the
// executors of the io_contexts that serve connections, each run by one thread
// (which keeps its own allocation cache, that only it can empty).
web::Task<void> run_server(web::Handler service, asio::ip::tcp::endpoint listen,
                           std::string tls_cert, std::string tls_key,
                           std::vector<asio::any_io_executor> workers);

// A non-blocking, close-on-exec listening socket with SO_REUSEADDR and a
// backlog of 1024. Throws std::system_error.
int bind_listener(const asio::ip::tcp::endpoint& endpoint);

// Accepts connections on the listener for ever, one task each, served by the
// caller's executor.
web::Task<void> accept_loop(asio::ip::tcp::acceptor& acceptor, std::optional<TlsContext> tls,
                            std::shared_ptr<const web::Handler> service);

// Failed accepts in the log, for every worker's accept loop. A full
// descriptor table fails every accept and the log lives on flash: a line at
// most once a second while they go on, with how many there were, and one when
// an accept works again. The first failure after a quiet second is told at once.
class AcceptFailures {
public:
    using Clock = std::chrono::steady_clock;
    void failed(const std::string& reason, Clock::time_point now);
    void accepted(Clock::time_point now);

private:
    std::mutex mutex_;
    std::atomic<bool> pending_{false};  // failures untold, or told and not cleared
    bool failing_ = false;              // a failure told, no accept since
    bool told_ = false;                 // some line was written
    Clock::time_point last_line_;
    unsigned long untold_ = 0;
};

struct RequestStop;
class HoldCharge;
class Occupant;

enum class FirstByte { tls_handshake, plain_http };
FirstByte classify_first_byte(unsigned char byte);

// Serves one accepted connection; throws what ends it early. `stop`, when
// given, is bound to the calling task and drops an HTTP/1.1 request whose
// client has gone. `tally` is kept until the connection is closed; so is
// `charge`, which what the connection holds grows beyond its accept, and
// `occupant`, what the room-maker knows of it.
web::Task<void> serve_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                 std::optional<TlsContext> tls,
                                 std::shared_ptr<const web::Handler> service,
                                 std::shared_ptr<RequestStop> stop = nullptr,
                                 std::shared_ptr<void> tally = nullptr,
                                 std::shared_ptr<HoldCharge> charge = nullptr,
                                 std::shared_ptr<Occupant> occupant = nullptr);

}  // namespace vesk::server
