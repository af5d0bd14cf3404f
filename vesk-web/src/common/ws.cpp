#include "common/ws.h"

#include <boost/asio/this_coro.hpp>

#include "error/error.h"
#include "log.h"

namespace vesk::common::ws {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
    static auto l = vesk::logger("vesk_web::common::ws");
    return l;
}

}  // namespace

web::Task<void> ws_send_line(web::WebSocket& ws, std::string line) {
    try {
        co_await ws.send_text(std::move(line));
    } catch (...) {
        std::throw_with_nested(Error("Websocket closed?"));
    }
}

web::Task<void> ws_flush(web::WebSocket& ws) {
    try {
        co_await ws.flush();
    } catch (...) {
        std::throw_with_nested(Error("Websocket closed?"));
    }
}

web::Task<std::optional<std::string>> ws_receive_file(web::WebSocket& ws) {
    std::optional<web::WsMessage> msg;
    std::exception_ptr failure;
    try {
        msg = co_await ws.receive();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A cancelled receive is the run ending: the message stays with the socket.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            log()->info("Error reading from websocket: {}", single_line(e));
        }
        co_return std::nullopt;
    }
    if (!msg) {
        log()->info("Websocket closed");
        co_return std::nullopt;
    }
    if (msg->binary) co_return std::move(msg->data);
    if (msg->data == "END_OF_FILE") {
        log()->trace("End of file indicator");
        co_return std::nullopt;
    }
    log()->info("Unexpected message after file: Text({})", process::debug_string(msg->data));
    co_return std::nullopt;
}

web::Task<void> WsLineSink::on_line(bool, std::string line) {
    co_await ws_send_line(ws_, std::move(line));
}

web::Task<void> WsLineSink::on_idle() { co_await ws_flush(ws_); }

web::Task<std::optional<std::string>> WsFileInput::next_chunk() {
    co_return co_await ws_receive_file(ws_);
}

}  // namespace vesk::common::ws
