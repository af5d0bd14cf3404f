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

constexpr std::size_t kQueuedMessages = 16;

// Owns the socket. Beast allows one read and one write at a time: the reader
// task is the only reader, writers take `write_lock` (a one-slot channel).
template <class Stream>
class WsCore {
public:
    explicit WsCore(Stream stream)
        : ws(std::move(stream)),
          incoming(ws.get_executor(), kQueuedMessages),
          write_lock(ws.get_executor(), 1) {}

    websocket::stream<Stream> ws;
    concurrent_channel<void(error_code, web::WsEvent)> incoming;
    concurrent_channel<void(error_code)> write_lock;
    std::atomic<bool> ended = false;   // receive() has reported the end
    std::atomic<bool> broken = false;  // peer's Close seen, or a read or write failed

    // Static with an owning argument: a task started later keeps the core.
    static web::Task<void> read_loop(std::shared_ptr<WsCore> self) {
        auto& ws = self->ws;
        auto& incoming = self->incoming;
        beast::flat_buffer buffer;
        error_code ec;
        for (;;) {
            co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            web::WsEvent event;
            event.kind = web::WsEvent::Kind::message;
            event.message = {!ws.got_text(), beast::buffers_to_string(buffer.data())};
            buffer.consume(buffer.size());
            co_await incoming.async_send(error_code{}, std::move(event),
                                         asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;  // nobody receives any more
        }
        self->broken = true;
        logger("vesk_web::server")->trace("WebSocket read ended: {}", ec.message());
        co_await incoming.async_send(error_code{}, last_event(ws, ec),
                                     asio::redirect_error(asio::use_awaitable, ec));
    }

    // How the messages ended: the peer's Close frame, or the read's error.
    static web::WsEvent last_event(const websocket::stream<Stream>& ws, error_code ec) {
        web::WsEvent event;
        if (ec == websocket::error::closed) {
            event.kind = web::WsEvent::Kind::close;
            const auto& reason = ws.reason();
            if (reason.code != websocket::close_code::none) event.close_code = reason.code;
            event.text.assign(reason.reason.data(), reason.reason.size());
        } else {
            event.kind = web::WsEvent::Kind::error;
            event.text = ec.message();
        }
        return event;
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
    // A socket nobody holds any more is closed, which also ends its reader.
    ~WsHandle() override {
        auto core = core_;
        core->incoming.cancel();
        core->incoming.close();
        asio::co_spawn(core->ws.get_executor(), WsCore<Stream>::close(core), asio::detached);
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
        error_code ec;
        auto event =
            co_await core_->incoming.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        // A cancelled receive takes no message; only the last event ends.
        if (ec == asio::experimental::error::channel_cancelled ||
            ec == asio::error::operation_aborted)
            throw boost::system::system_error(ec);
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
        auto op = on_executor(core_->ws.get_executor(), WsCore<Stream>::close(core_));
        co_await std::move(op);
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
