// The request and response types every handler and layer sees, whatever the
// protocol (HTTP/1.1, HTTP/2) that carried them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace vesk::web {

namespace asio = boost::asio;
namespace http = boost::beast::http;

template <class T> using Task = asio::awaitable<T>;

inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kNoBodyLimit = static_cast<std::size_t>(-1);

// Calls `f` with each element of a comma-separated field value, spaces and
// tabs trimmed, empty elements skipped; false as soon as `f` returns false.
template <class F>
bool all_list_elements(std::string_view list, F f) {
    while (!list.empty()) {
        auto comma = list.find(',');
        auto element = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        while (!element.empty() && (element.front() == ' ' || element.front() == '\t'))
            element.remove_prefix(1);
        while (!element.empty() && (element.back() == ' ' || element.back() == '\t'))
            element.remove_suffix(1);
        if (!element.empty() && !f(element)) return false;
    }
    return true;
}

// Typed per-request values set by layers (peer address, title, session, ...).
class Extensions {
public:
    template <class T> void insert(T value) { values_[typeid(T)] = std::move(value); }
    template <class T> T* get() {
        auto it = values_.find(typeid(T));
        return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
    }
    template <class T> const T* get() const {
        auto it = values_.find(typeid(T));
        return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
    }

private:
    std::unordered_map<std::type_index, std::any> values_;
};

// The request body as the transport delivers it; read only after routing, so
// each route decides how much it accepts.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Next piece of the body, or nullopt once it has ended. Throws on a
    // transport failure.
    virtual Task<std::optional<std::string>> next_chunk() = 0;
    // Before a reader that keeps the body in memory until the request ends (a
    // body read whole, a form's parts) takes `n` more bytes for it: they are
    // counted against what its client may make the server hold, and while
    // that is full the reader waits, and no more of the body is read. False
    // when this request's body alone could never fit: the request is then
    // answered 503 whatever its handler says.
    virtual Task<bool> keep(std::size_t) { co_return true; }
};

// Thrown by a reader whose body could never be held (BodySource::keep).
struct BodyNotHeld : std::runtime_error {
    BodyNotHeld() : std::runtime_error("the body is larger than its client may make us hold") {}
};

// Appends `piece` to `out`, a buffer its reader keeps until the request ends:
// what it grows by is counted first (BodySource::keep). Throws BodyNotHeld.
Task<void> append_kept(BodySource& body, std::string& out, std::string_view piece);

// Thrown by Request::read_body when the body exceeds the route's limit.
struct BodyTooLarge : std::runtime_error {
    BodyTooLarge() : std::runtime_error("length limit exceeded") {}
};

struct Request {
    http::verb method = http::verb::get;
    std::string method_text;
    std::string target;  // as sent: path and query
    std::string path;    // target without the query, not decoded
    std::string query;   // after "?", not decoded; empty when none
    http::fields headers;
    unsigned version = 11;  // 10, 11 or 20
    std::map<std::string, std::string> params;  // decoded path parameters
    std::size_t body_limit = kDefaultBodyLimit;  // set by the router per route
    std::shared_ptr<BodySource> body;            // may be null: no body
    Extensions ext;

    // The whole body, refused with BodyTooLarge above body_limit.
    Task<std::string> read_body();
    std::string header(http::field f) const { return std::string(headers[f]); }
    std::string header(std::string_view name) const { return std::string(headers[name]); }
};

// Where a streamed response body goes. write() throws once the client has gone.
class BodyWriter {
public:
    virtual ~BodyWriter() = default;
    virtual Task<void> write(std::string data) = 0;
    // True once the client is known to have gone (reset stream, closed socket).
    // Safe to call from any thread: a command's run task polls it while the
    // body waits for output.
    virtual bool client_gone() const = 0;
};
using BodyProducer = std::function<Task<void>(BodyWriter&)>;

struct WsMessage {
    bool binary = false;
    std::string data;
    bool more = false;  // a piece of a binary message that goes on in the next one
};

// One outcome of a receive, in full: a data message, the peer's Close (with
// its code and reason when it sent one), the end of the connection, or the
// read error that ended it. Everything after a Close or an error is the end.
// A Ping or Pong is only ever reported where WsOptions asks for it.
struct WsEvent {
    enum class Kind { message, close, end, error, ping, pong };
    Kind kind = Kind::end;
    WsMessage message;                        // message
    std::optional<std::uint16_t> close_code;  // close
    std::string text;  // close: the reason; error: the error text; ping, pong: the payload
    bool refused = false;  // error: we failed the connection over what the peer sent
};

// How a route's WebSocket reads. A message longer than `message_max` fails the
// connection with the Close code 1009: each route sets the bound its largest
// message needs. With `control_first_ends`, a Ping, Pong or Close that comes
// before any data message ends the messages with that event and drops the
// connection unanswered (no Pong, no Close in reply). With `binary_in_pieces`,
// a binary message of any length arrives in pieces as its frames come (`more`
// set on all but the last), so it is never held whole; `message_max` then
// bounds text messages only.
struct WsOptions {
    std::size_t message_max = 4096;
    bool control_first_ends = false;
    bool binary_in_pieces = false;
};

// A WebSocket after the upgrade. One reader at a time; send() may be called
// while a receive() is pending.
class WebSocket {
public:
    virtual ~WebSocket() = default;
    virtual Task<void> send_text(std::string text) = 0;
    virtual Task<void> send_binary(std::string data) = 0;
    // Next message, or nullopt once the peer closed or the connection failed,
    // or once our Close is on its way (the closing handshake reads the rest).
    // A pending receive that is cancelled (per-operation cancellation) must
    // complete promptly and lose no message: the next receive gets it.
    virtual Task<std::optional<WsMessage>> receive() = 0;
    // The same, telling apart how the messages ended. Cancellation as receive().
    virtual Task<WsEvent> receive_event();
    // Writes out anything still buffered; throws once the connection is known
    // to be closed or broken (peer's Close seen, a read or write failed).
    virtual Task<void> flush() = 0;
    // Sends a Close message without code or reason and waits for the
    // closing handshake (bounded by the transport).
    virtual Task<void> close() = 0;
    // Sends a Close message without code or reason in the background and
    // waits for nothing: the connection lets go once the handshake ends or
    // its time is up. Destroying the last handle without either drops the
    // connection without any Close.
    virtual void close_in_background() = 0;
};
using WsHandler = std::function<Task<void>(std::shared_ptr<WebSocket>)>;

struct Response {
    http::status status = http::status::ok;
    http::fields headers;
    std::string body;
    // A body that many answers share (a cached file): sent from where it is,
    // never copied for an answer. When set, `body` is unused.
    std::shared_ptr<const std::string> shared_body;
    // A body of `pieces_size` bytes in all, read piece by piece only as fast
    // as the client takes it (a file too large to keep in memory). When set,
    // `body` is unused; a source that ends early or runs over fails the answer.
    std::shared_ptr<BodySource> pieces;
    std::uint64_t pieces_size = 0;
    BodyProducer stream;   // when set, the body is streamed and `body` is unused
    WsHandler on_upgrade;  // when set (status 101), the connection becomes a WebSocket
    WsOptions ws;          // with on_upgrade

    static Response text(http::status s, std::string body,
                         std::string content_type = "text/plain; charset=utf-8");
    static Response html(std::string body, http::status s = http::status::ok);
    static Response json(const nlohmann::ordered_json& value, http::status s = http::status::ok);
    static Response redirect(http::status s, std::string location);
    static Response empty(http::status s);

    // The length of the body, whichever way it is held; none when streamed.
    std::optional<std::uint64_t> body_size() const {
        if (stream) return std::nullopt;
        if (shared_body) return shared_body->size();
        if (pieces) return pieces_size;
        return body.size();
    }
};

using Handler = std::function<Task<Response>(Request&)>;

// The connection's peer, attached to every request the router sees.
struct PeerAddress {
    asio::ip::tcp::endpoint endpoint;
};
// Present on requests that came over TLS.
struct SecureTransport {};
using Layer = std::function<Task<Response>(Request&, const Handler& next)>;

// The cookie session of the request, attached by the session layer. Values are
// JSON; insert, remove and flush mark the session changed.
class Session {
public:
    virtual ~Session() = default;
    virtual Task<std::optional<nlohmann::json>> get(const std::string& key) = 0;
    virtual Task<void> insert(const std::string& key, nlohmann::json value) = 0;
    virtual Task<std::optional<nlohmann::json>> remove(const std::string& key) = 0;
    virtual Task<void> flush() = 0;
};
using SessionHandle = std::shared_ptr<Session>;  // stored in Request::ext

}  // namespace vesk::web
