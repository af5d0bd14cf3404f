/*
 * Implements the body readers and the response builders. read_body loops over the source's chunks
 * and grows its buffer through append_kept. append_kept charges each new capacity to the source
 * before reserving it.
 */
#include "web/http.h"

#include "web/capacity.h"

namespace vesk::web {

Task<std::string> Request::read_body() {
    std::string out;
    if (!body) co_return out;
    while (auto chunk = co_await body->next_chunk()) {
        // Written as a subtraction so no sum can overflow; out never passes body_limit. With a
        // limit of 10 and 8 bytes held, a 3-byte chunk gives 3 > 2 and throws.
        if (chunk->size() > body_limit - out.size()) throw BodyTooLarge();
        co_await append_kept(*body, out, *chunk);
    }
    co_return out;
}

Task<void> append_kept(BodySource& body, std::string& out, std::string_view piece) {
    auto need = out.size() + piece.size();
    if (need > out.capacity()) {
        // Taken here, not left to the string, so that what is counted is
        // what it holds.
        auto capacity = grown_capacity(out.capacity(), need);
        // A capacity of 15 that must hold 20 grows to block_capacity(30) = 31, so 16 bytes are
        // charged first.
        if (!co_await body.keep(capacity - out.capacity())) throw BodyNotHeld();
        out.reserve(capacity);
    }
    out += piece;
}

Response Response::text(http::status s, std::string body, std::string content_type) {
    Response r;
    r.status = s;
    r.headers.set(http::field::content_type, content_type);
    r.body = std::move(body);
    return r;
}

Response Response::html(std::string body, http::status s) {
    return text(s, std::move(body), "text/html; charset=utf-8");
}

Response Response::json(const nlohmann::ordered_json& value, http::status s) {
    // Compact output with non-ASCII written as UTF-8; invalid UTF-8 is replaced rather than thrown
    // on.
    return text(s, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                "application/json");
}

Response Response::redirect(http::status s, std::string location) {
    Response r;
    r.status = s;
    r.headers.set(http::field::location, location);
    return r;
}

Response Response::empty(http::status s) {
    Response r;
    r.status = s;
    return r;
}

Task<WsEvent> WebSocket::receive_event() {
    WsEvent event;
    if (auto message = co_await receive()) {
        event.kind = WsEvent::Kind::message;
        event.message = std::move(*message);
    }
    co_return event;
}

}  // namespace vesk::web
