/*
 * Carries a long command's output and uploaded input over a WebSocket. Sending and flushing wrap
 * any failure in Error("Websocket closed?") with the original error nested as its cause.
 * receive_for_file turns receive errors into error events unless the coroutine was cancelled, and
 * chunk_of turns each event into a binary chunk or nullopt, logging why an upload stopped.
 * WsLineSink and WsFileInput adapt this to the process streaming interfaces; once
 * WsFileInput::begin has run, next_chunk hands out the event it holds before receiving more.
 */
#include "common/ws.h"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "error/error.h"
#include "log.h"

namespace vesk::common::ws {

namespace asio = boost::asio;

namespace {

// Created on first use; initialization of the function-local static is thread-safe.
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

namespace {

// The next event; a receive error becomes an error event.
web::Task<web::WsEvent> receive_for_file(web::WebSocket& ws) {
    web::WsEvent event;
    std::exception_ptr failure;
    try {
        event = co_await ws.receive_event();
    } catch (...) {
        // The exception is only recorded here because co_await is not allowed inside a catch
        // handler.
        failure = std::current_exception();
    }
    if (failure) {
        // A cancelled receive is the run ending: the message stays with the socket.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
        // Rethrowing inside try gives access to the message; only std::exception types are caught,
        // and any other type leaves the coroutine.
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            event.kind = web::WsEvent::Kind::error;
            event.text = single_line(e);
        }
    }
    co_return event;
}

std::optional<std::string> chunk_of(web::WsEvent event) {
    switch (event.kind) {
        case web::WsEvent::Kind::message:
            // Binary messages are the upload's data and are passed on unchanged; any text message
            // ends the upload, the marker quietly and any other text with a log line.
            if (event.message.binary) return std::move(event.message.data);
            if (event.message.data == "END_OF_FILE") {
                log()->trace("End of file indicator");
                return std::nullopt;
            }
            log()->info("Unexpected message after file: {}", debug_event(event));
            return std::nullopt;
        case web::WsEvent::Kind::close:
        case web::WsEvent::Kind::ping:
        case web::WsEvent::Kind::pong:
            log()->info("Unexpected message after file: {}", debug_event(event));
            return std::nullopt;
        case web::WsEvent::Kind::error:
            log()->info("Error reading from websocket: {}", log_escape(event.text));
            return std::nullopt;
        // end falls through to the shared "Websocket closed" log line after the switch.
        case web::WsEvent::Kind::end:
            break;
    }
    log()->info("Websocket closed");
    return std::nullopt;
}

}  // namespace

web::Task<std::optional<std::string>> ws_receive_file(web::WebSocket& ws) {
    co_return chunk_of(co_await receive_for_file(ws));
}

std::string debug_event(const web::WsEvent& event) {
    using Kind = web::WsEvent::Kind;
    switch (event.kind) {
        case Kind::message:
            if (event.message.binary)
                return "Binary(" + std::to_string(event.message.data.size()) + " bytes)";
            return "Text(" + process::debug_string(event.message.data) + ")";
        case Kind::close:
            if (!event.close_code) return "Close()";
            return "Close(" + std::to_string(*event.close_code) + ", " +
                   process::debug_string(event.text) + ")";
        case Kind::error:
            return "Error(" + process::debug_string(event.text) + ")";
        case Kind::ping:
            return "Ping(" + process::debug_string(event.text) + ")";
        case Kind::pong:
            return "Pong(" + process::debug_string(event.text) + ")";
        case Kind::end:
            break;
    }
    return "End";
}

// stdout and stderr lines are sent the same way; the stream flag is ignored.
web::Task<void> WsLineSink::on_line(bool, std::string line) {
    co_await ws_send_line(ws_, std::move(line));
}

web::Task<void> WsLineSink::on_idle() { co_await ws_flush(ws_); }

web::Task<bool> WsFileInput::begin() {
    first_ = co_await receive_for_file(ws_);
    // Only an error event marked refused stops the upload; a message, a close or any other error
    // is kept for next_chunk to report.
    if (first_->kind != web::WsEvent::Kind::error || !first_->refused) co_return true;
    // chunk_of is called only to log the refusal; clearing first_ makes any later next_chunk go
    // straight to the socket.
    chunk_of(*std::exchange(first_, std::nullopt));
    co_return false;
}

web::Task<std::optional<std::string>> WsFileInput::next_chunk() {
    if (first_) co_return chunk_of(*std::exchange(first_, std::nullopt));
    co_return co_await ws_receive_file(ws_);
}

}  // namespace vesk::common::ws
