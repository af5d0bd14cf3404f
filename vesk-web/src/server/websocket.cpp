#include "server/websocket.h"

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "error/error.h"
#include "log.h"
#include "server/http_serve.h"

namespace vesk::server {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::experimental::concurrent_channel;
using boost::system::error_code;

// A piece of a binary message that comes in pieces holds at most this much.
constexpr std::size_t kPieceMax = 64 * 1024;

// What ends the messages when our side has begun to close.
const error_code kStoppedReading = asio::error::operation_aborted;

// The connection under a WebSocket, keeping the opcode of the first frame the
// client sent. Beast passes over an empty fragment without a word, so a
// message begun with one and a control frame sent before any message look
// alike from above it.
template <class Stream>
class FirstFrameWatch {
public:
    using next_layer_type = Stream;
    using executor_type = typename Stream::executor_type;

    explicit FirstFrameWatch(Stream stream) : next_(std::move(stream)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Stream& next_layer() noexcept { return next_; }
    const Stream& next_layer() const noexcept { return next_; }
    // Once the client's first byte is in: whether its first frame is a Ping,
    // Pong or Close.
    bool control_first() const { return first_ && (*first_ & 0x08) != 0; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, error_code ec = {},
                                             std::size_t n = 0) mutable {
                if (!started) {
                    started = true;
                    return next_.async_read_some(buffers, std::move(self));
                }
                if (n > 0 && !first_) {
                    unsigned char b = 0;
                    asio::buffer_copy(asio::buffer(&b, 1), buffers);
                    first_ = b & 0x0F;
                }
                self.complete(ec, n);
            },
            token, next_);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

    template <class Handler>
    friend void async_teardown(beast::role_type role, FirstFrameWatch& s, Handler&& handler) {
        using beast::websocket::async_teardown;
        async_teardown(role, s.next_, std::forward<Handler>(handler));
    }

private:
    Stream next_;
    std::optional<unsigned char> first_;
};

// Owns the socket. Beast allows one read and one write at a time: the reader
// task is the only reader, writers take `write_lock` (a one-slot channel).
// The reader reads only when a receive asks for a message, so an upload
// arrives no faster than its consumer takes it, and a socket that nobody
// reads holds no more than the kernel's buffers.
template <class Stream>
class WsCore {
public:
    explicit WsCore(Stream stream)
        : ws(FirstFrameWatch<Stream>(std::move(stream))),
          demand(ws.get_executor(), 1),
          incoming(ws.get_executor(), 1),
          write_lock(ws.get_executor(), 1) {}

    websocket::stream<FirstFrameWatch<Stream>> ws;
    concurrent_channel<void(error_code)> demand;
    concurrent_channel<void(error_code, web::WsEvent)> incoming;
    concurrent_channel<void(error_code)> write_lock;
    std::atomic<bool> ended = false;     // receive() has reported the end
    std::atomic<bool> broken = false;    // peer's Close seen, or a read or write failed
    std::atomic<bool> demanded = false;  // a read was asked for and its event not yet taken
    std::atomic<bool> closing = false;   // our Close is on its way
    // Set where binary messages come in pieces: the bound of a text message.
    std::optional<std::size_t> text_max;
    // On the strand only.
    std::optional<web::WsEvent> leading_control;

    // Static with an owning argument: a task started later keeps the core.
    static web::Task<void> read_loop(std::shared_ptr<WsCore> self) {
        beast::flat_buffer buffer;
        error_code ec;
        for (;;) {
            co_await self->demand.async_receive(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;  // the handle has gone
            bool more = false;
            ec = co_await read_next(self, buffer, more);
            web::WsEvent event;
            bool last = true;
            if (self->leading_control) {
                event = std::move(*self->leading_control);
            } else if (ec == kStoppedReading && self->closing) {
                // Our Close has ended the messages: `event` says the end.
            } else if (ec) {
                self->broken = true;
                logger("vesk_web::server")->trace("WebSocket read ended: {}", ec.message());
                event = last_event(self->ws, ec);
            } else {
                last = false;
                event.kind = web::WsEvent::Kind::message;
                event.message = {!self->ws.got_text(), beast::buffers_to_string(buffer.data()),
                                 more};
                buffer.consume(buffer.size());
                buffer.shrink_to_fit();
            }
            co_await self->incoming.async_send(error_code{}, std::move(event),
                                               asio::redirect_error(asio::use_awaitable, ec));
            if (ec || last) co_return;
        }
    }

    // The next message into `buffer`; where binary messages come in pieces,
    // the next piece of one (`more` when the message goes on).
    //
    // Once our Close is on its way, Beast's close reads what the peer still
    // sends, up to its Close, and may leave a message half read: a read of
    // ours begun after that breaks Beast's rules. So none begins: the
    // messages end with kStoppedReading.
    static web::Task<error_code> read_next(std::shared_ptr<WsCore> self, beast::flat_buffer& buffer,
                                           bool& more) {
        auto& ws = self->ws;
        error_code ec;
        if (!self->text_max) {
            if (self->closing) co_return kStoppedReading;
            co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            co_return ec;
        }
        for (;;) {
            if (self->closing) co_return kStoppedReading;
            co_await ws.async_read_some(buffer, kPieceMax,
                                        asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return ec;
            bool done = ws.is_message_done();
            if (ws.got_text()) {
                if (buffer.size() > *self->text_max) co_return co_await refuse_too_big(self);
                if (done) co_return ec;
            } else if (done || buffer.size() > 0) {
                more = !done;
                co_return ec;
            }
        }
    }

    // What Beast does with a whole message past its bound, for a text message
    // that comes in pieces: Close 1009, and the read fails.
    static web::Task<error_code> refuse_too_big(std::shared_ptr<WsCore> self) {
        self->closing = true;
        auto held = co_await lock(self);
        error_code ignored;
        co_await self->ws.async_close(websocket::close_code::too_big,
                                      asio::redirect_error(asio::use_awaitable, ignored));
        co_return websocket::error::message_too_big;
    }

    // How the messages ended: the peer's Close frame, or the read's error.
    static web::WsEvent last_event(const websocket::stream<FirstFrameWatch<Stream>>& ws,
                                   error_code ec) {
        web::WsEvent event;
        if (ec == websocket::error::closed) {
            event.kind = web::WsEvent::Kind::close;
            const auto& reason = ws.reason();
            if (reason.code != websocket::close_code::none) event.close_code = reason.code;
            event.text.assign(reason.reason.data(), reason.reason.size());
        } else {
            event.kind = web::WsEvent::Kind::error;
            event.text = ec.message();
            // Beast's own errors past the handshake: a bound, a broken frame.
            event.refused = ec.category() == make_error_code(websocket::error::closed).category();
        }
        return event;
    }

    // Beast answers a Ping or a Close by itself right after this callback;
    // shutting the socket first leaves that answer nowhere to go. Control
    // frames between the fragments of a first message, even one begun with
    // an empty fragment, are no first event.
    void on_control(websocket::frame_type kind, beast::string_view payload) {
        if (closing || leading_control || !ws.next_layer().control_first()) return;
        web::WsEvent event;
        event.text.assign(payload.data(), payload.size());
        switch (kind) {
            case websocket::frame_type::ping:
                event.kind = web::WsEvent::Kind::ping;
                break;
            case websocket::frame_type::pong:
                event.kind = web::WsEvent::Kind::pong;
                break;
            case websocket::frame_type::close:
                event.kind = web::WsEvent::Kind::close;
                if (ws.reason().code != websocket::close_code::none)
                    event.close_code = ws.reason().code;
                break;
        }
        leading_control = std::move(event);
        drop();
    }

    // Ends the connection without a closing handshake. The descriptor stays
    // open until the core goes, so nothing still pending can write to a
    // descriptor that has been handed out again.
    void drop() {
        broken = true;
        error_code ec;
        beast::get_lowest_layer(ws).shutdown(asio::socket_base::shutdown_both, ec);
    }

    struct WriteLock {
        std::shared_ptr<WsCore> core;
        ~WriteLock() {
            core->write_lock.try_receive([](error_code) {});
        }
    };
    static web::Task<WriteLock> lock(std::shared_ptr<WsCore> self) {
        co_await self->write_lock.async_send(error_code{}, asio::use_awaitable);
        co_return WriteLock{self};
    }

    static web::Task<void> write(std::shared_ptr<WsCore> self, bool binary, std::string data) {
        auto held = co_await lock(self);
        self->ws.binary(binary);
        error_code ec;
        co_await self->ws.async_write(asio::buffer(data),
                                      asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            self->broken = true;
            throw boost::system::system_error(ec);
        }
    }

    static web::Task<void> close(std::shared_ptr<WsCore> self) {
        auto held = co_await lock(self);
        if (!self->ws.is_open()) co_return;
        error_code ec;
        // The pages' sessions end with a Close that carries no code.
        co_await self->ws.async_close(websocket::close_reason{},
                                      asio::redirect_error(asio::use_awaitable, ec));
    }
};

template <class Stream>
class WsHandle final : public web::WebSocket {
public:
    explicit WsHandle(std::shared_ptr<WsCore<Stream>> core) : core_(std::move(core)) {}
    // A socket nobody holds any more is dropped, unless its Close is on the
    // way; either ends its reader.
    ~WsHandle() override {
        auto core = core_;
        core->demand.cancel();
        core->demand.close();
        core->incoming.cancel();
        core->incoming.close();
        if (!core->closing) asio::dispatch(core->ws.get_executor(), [core] { core->drop(); });
    }

    web::Task<void> send_text(std::string text) override { return send(false, std::move(text)); }
    web::Task<void> send_binary(std::string data) override { return send(true, std::move(data)); }

    web::Task<std::optional<web::WsMessage>> receive() override {
        auto event = co_await receive_event();
        if (event.kind != web::WsEvent::Kind::message) co_return std::nullopt;
        co_return std::move(event.message);
    }

    web::Task<web::WsEvent> receive_event() override {
        if (core_->ended) co_return web::WsEvent{};
        // A receive abandoned earlier has its read under way already.
        if (!core_->demanded.exchange(true)) core_->demand.try_send(error_code{});
        error_code ec;
        auto event =
            co_await core_->incoming.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        // A cancelled receive takes no message; only the last event ends.
        if (ec == asio::experimental::error::channel_cancelled ||
            ec == asio::error::operation_aborted)
            throw boost::system::system_error(ec);
        core_->demanded = false;
        if (ec) {
            core_->ended = true;
            co_return web::WsEvent{};
        }
        if (event.kind != web::WsEvent::Kind::message) core_->ended = true;
        co_return event;
    }

    // Frames go out as they are written; what is left to learn is whether
    // the connection still stands.
    web::Task<void> flush() override {
        if (core_->broken) throw Error("the WebSocket connection is closed");
        co_return;
    }

    web::Task<void> close() override {
        core_->closing = true;
        auto op = on_executor(core_->ws.get_executor(), WsCore<Stream>::close(core_));
        co_await std::move(op);
    }

    void close_in_background() override {
        core_->closing = true;
        asio::co_spawn(core_->ws.get_executor(), WsCore<Stream>::close(core_), asio::detached);
    }

private:
    web::Task<void> send(bool binary, std::string data) {
        auto op = on_executor(core_->ws.get_executor(),
                              WsCore<Stream>::write(core_, binary, std::move(data)));
        co_await std::move(op);
    }

    std::shared_ptr<WsCore<Stream>> core_;
};

bool handshake_field(std::string_view name) {
    for (auto f : {"upgrade", "connection", "sec-websocket-accept", "content-length"})
        if (beast::iequals(name, f)) return true;
    return false;
}

}  // namespace

template <class Stream>
web::Task<void> serve_websocket(Stream stream,
                                beast::http::request<beast::http::empty_body> request,
                                web::Response response) {
    auto core = std::make_shared<WsCore<Stream>>(std::move(stream));
    if (response.ws.binary_in_pieces) {
        core->ws.read_message_max(0);  // only text is bounded, by the read loop
        core->text_max = response.ws.message_max;
    } else {
        core->ws.read_message_max(response.ws.message_max);
    }
    if (response.ws.control_first_ends)
        core->ws.control_callback(
            [raw = core.get()](websocket::frame_type kind, beast::string_view payload) {
                raw->on_control(kind, payload);
            });
    core->ws.set_option(websocket::stream_base::decorator(
        [headers = response.headers](websocket::response_type& res) {
            for (const auto& field : headers)
                if (!handshake_field(field.name_string()))
                    res.set(field.name_string(), field.value());
        }));
    co_await core->ws.async_accept(request, asio::use_awaitable);
    // Only our closing handshake is bounded: a peer that never answers our
    // Close would otherwise keep the closing task (and the socket) for ever.
    // Reads wait as long as the client stays.
    websocket::stream_base::timeout bounds{};
    bounds.handshake_timeout = std::chrono::seconds(5);
    bounds.idle_timeout = websocket::stream_base::none();
    bounds.keep_alive_pings = false;
    core->ws.set_option(bounds);
    asio::co_spawn(core->ws.get_executor(), WsCore<Stream>::read_loop(core), asio::detached);
    try {
        co_await response.on_upgrade(std::make_shared<WsHandle<Stream>>(core));
    } catch (const std::exception& e) {
        logger("vesk_web::server")->error("WebSocket handler failed: {}", diagnostic(e));
    } catch (...) {
        logger("vesk_web::server")->error("WebSocket handler failed");
    }
}

template web::Task<void> serve_websocket(TlsStream, beast::http::request<beast::http::empty_body>,
                                         web::Response);

}  // namespace vesk::server
