// HTTP/1.1 with keep-alive: one request after the other inside the
// connection's task; bodies are read only when the handler asks for them.
#include <sys/ioctl.h>

#include <array>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstdio>
#include <memory>

#include "error/error.h"
#include "log.h"
#include "server/hangup_watch.h"
#include "server/http_serve.h"
#include "server/parking_lot.h"
#include "server/websocket.h"
#include "web/authority.h"
#include "web/capacity.h"

namespace vesk::server {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// One less than 64 KiB: a string of it asks the allocator for a block of
// 64 KiB with its terminating null; one byte more took the next size up.
constexpr std::size_t kBodyChunk = 64 * 1024 - 1;
// The most one read of a TLS connection brings: one record.
constexpr std::size_t kTlsRecord = 16 * 1024;
// The least room a body is read into.
constexpr std::size_t kLeastRoom = 512;
// The parser holds the header block, a chunk-size line with its extensions
// and the trailer section whole before it goes on: the connection's buffer,
// never larger than this, bounds all three alike.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// An unread request body up to this size is skipped to keep the connection.
constexpr std::size_t kDrainLimit = web::kDefaultBodyLimit;

template <class Stream>
struct H1Conn {
    H1Conn(Stream s, std::shared_ptr<HoldCharge> c) : stream(std::move(s)), charge(std::move(c)) {}
    ~H1Conn() {
        if (charge) charge->shrink(charged);
    }
    // A body is read into a room: the buffer's free capacity (Beast reads
    // into it) and a scratch of the same size, where its pieces are parsed
    // to before only what came is handed on (one for the body, not zeroed,
    // not one per read: a client that sends a byte at a time had each byte
    // cost a zeroed 64 KiB). The room starts at what the head left and
    // doubles each time a read fills it, up to what one read can bring: a
    // client that sends a few hundred bytes at a time holds a few hundred
    // bytes (it held 128 KiB, and was charged 256 KiB, of which it touched a
    // page or two); one that sends fast has its room within a few reads. The
    // scratch is dropped once the body has ended.
    char* body_scratch() {
        if (!scratch) {
            room = std::clamp(buffer.capacity(), kLeastRoom, most_read());
            if (buffer.capacity() < room) buffer.reserve(room);
            scratch = std::make_unique_for_overwrite<char[]>(room);
            settle();
        }
        return scratch.get();
    }
    std::size_t most_read() const { return stream.tls() ? kTlsRecord : kBodyChunk; }
    // A read brought `n` bytes into the room: a full one widens it, when its
    // client's account has room for it as things stand (otherwise the body
    // goes on at the pace of the room it has).
    void body_read(std::size_t n) {
        if (n >= room && room < most_read()) {
            auto wider = std::min(2 * room, most_read());
            auto more = 2 * (wider - room);
            bool counted = charge && *charge;
            if (!counted || charge->grow_within(more)) {
                if (counted) charged += more;
                buffer.reserve(wider);
                scratch = std::make_unique_for_overwrite<char[]>(wider);
                room = wider;
            }
        }
        settle();
    }
    void drop_scratch() {
        scratch.reset();
        room = 0;
        settle();
    }
    // What the buffers and the answer being written hold, charged to the
    // client as it is held (kHttp1Cost is the rest of a request): the
    // buffer grows with a head of up to 64 KiB, an answer is made by its
    // handler, so both are held already when they are counted.
    //
    // Every connection of a client shares its account, and every core the
    // budget: each change is an atomic add on both, whose cache lines the
    // other cores' requests hold (64 keep-alive connections of one address
    // took six such changes a request, three times what a request took
    // before its buffers were charged). A settle that finds nothing changed
    // touches neither; the request's own part is taken with the buffer of
    // what came for it, and given back with the rest, in one step each.
    void settle() {
        if (!charge) return;
        auto held = request + buffer.capacity() + room + answer;
        if (held == charged) return;
        if (held > charged)
            charge->grow_past(held - charged);
        else
            charge->shrink(charged - held);
        charged = held;
    }
    // What was taken for the request before the connection was made
    // (`part`: its own part, `cost`, and the buffer for the bytes that came
    // for it): given back with what the connection holds.
    void request_part(ExtraCharge& part, std::size_t cost) {
        if (!charge) return;
        request = cost;
        charged += part.hand_over();
    }
    // `n` bytes of an answer, while they are written. `then_settled`: its
    // bytes are given back at the connection's next settle or end rather than
    // at once (the head, the last part of an answer that is not streamed:
    // serve_http1 settles before it waits for anything, and a connection that
    // parks ends, so they go back with the rest in one step).
    struct Answer {
        Answer(H1Conn& c, std::size_t n, bool then_settled = false)
            : c(c), n(n), then_settled(then_settled) {
            c.answer += n;
            c.settle();
        }
        Answer(const Answer&) = delete;
        Answer& operator=(const Answer&) = delete;
        ~Answer() {
            c.answer -= n;
            if (!then_settled) c.settle();
        }
        H1Conn& c;
        std::size_t n;
        bool then_settled;
    };
    // A body read failed: the peer's side has ended or broken, or the body's
    // framing is faulty (`framing` holds why).
    void read_failed_with(error_code ec) {
        read_failed = true;
        if (ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
            ec != http::error::partial_message)
            framing = ec;
    }
    Stream stream;
    beast::flat_buffer buffer{kHeaderLimit};
    std::optional<http::request_parser<http::buffer_body>> parser;
    std::shared_ptr<Occupant> occupant;  // told while a body is awaited
    std::uint64_t request_number = 0;    // body sources of earlier requests fail
    // What the connection holds while it is open, and its client's account.
    std::shared_ptr<HoldCharge> charge;
    std::shared_ptr<ClientHold> account;
    std::size_t room = 0;     // the scratch's size (body_scratch)
    std::size_t answer = 0;   // bytes of the answer being written (Answer)
    std::size_t request = 0;  // the request's own part (request_part)
    std::size_t charged = 0;  // of `charge`: the request's part, the buffer, the room, the answer
    bool body_not_held = false;  // the request's body could never be held: 503
    bool body_reading = false;
    bool read_failed = false;         // the peer's side has ended or broken
    std::unique_ptr<char[]> scratch;  // body_scratch()
    error_code framing;
};

template <class Stream>
web::Task<std::optional<std::string>> read_body_chunk(std::shared_ptr<H1Conn<Stream>> conn,
                                                      std::uint64_t request_number) {
    if (request_number != conn->request_number || !conn->parser)
        throw Error("the request has ended");
    if (conn->body_reading) throw Error("the body is being read elsewhere");
    auto& parser = *conn->parser;
    if (parser.is_done()) co_return std::nullopt;
    conn->body_reading = true;
    struct Done {
        H1Conn<Stream>* c;
        ~Done() { c->body_reading = false; }
    } done{conn.get()};
    for (;;) {
        auto& body = parser.get().body();
        body.data = conn->body_scratch();
        body.size = conn->room;
        body.more = true;
        error_code ec;
        {
            Occupant::Wait body_awaited(conn->occupant.get());
            co_await http::async_read_some(conn->stream, conn->buffer, parser,
                                           asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
            conn->read_failed_with(ec);
            throw boost::system::system_error(ec);
        }
        auto n = conn->room - parser.get().body().size;
        std::string piece(conn->scratch.get(), n);
        if (parser.is_done())
            conn->drop_scratch();
        else
            conn->body_read(n);
        if (n > 0) co_return piece;
        if (parser.is_done()) co_return std::nullopt;
    }
}

// What a reader keeps of a request's body, until the request has ended. The
// socket is read only when the reader asks for more: while it waits for room,
// nothing more of the body comes in.
template <class Stream>
web::Task<bool> keep_body(std::shared_ptr<H1Conn<Stream>> conn, std::uint64_t request_number,
                          std::shared_ptr<HoldCharge> kept, std::size_t n) {
    if (request_number != conn->request_number || conn->read_failed)
        throw Error("the request has ended");
    // Looked at when the reader would wait: a client that left ends the wait.
    auto gone = [conn, request_number] {
        return request_number != conn->request_number || conn->read_failed ||
               peer_hung_up(native_fd(conn->stream));
    };
    if (!conn->account) co_return true;  // nothing is counted on this connection
    if (!*kept) *kept = conn->account->take(0);
    auto own = kept->bytes() + conn->charge->bytes();
    // Its client is stopped by us meanwhile: that is not waiting on it. A
    // connection closed to make room meanwhile is shut down: the wait ends.
    if (co_await take_room(*kept, *conn->account, n, own, gone, conn->occupant.get(),
                           native_fd(conn->stream)))
        co_return true;
    conn->body_not_held = true;
    co_return false;
}

template <class Stream>
class H1Body final : public web::BodySource {
public:
    explicit H1Body(std::shared_ptr<H1Conn<Stream>> conn)
        : conn_(std::move(conn)), request_number_(conn_->request_number) {}
    web::Task<std::optional<std::string>> next_chunk() override {
        auto op =
            on_executor(conn_->stream.get_executor(), read_body_chunk(conn_, request_number_));
        co_return co_await std::move(op);
    }
    web::Task<bool> keep(std::size_t n) override {
        auto op =
            on_executor(conn_->stream.get_executor(), keep_body(conn_, request_number_, kept_, n));
        co_return co_await std::move(op);
    }

private:
    std::shared_ptr<H1Conn<Stream>> conn_;
    std::uint64_t request_number_;
    // Given back with the request: the body source goes with it.
    std::shared_ptr<HoldCharge> kept_ = std::make_shared<HoldCharge>();
};

template <class Stream>
class H1Writer final : public web::BodyWriter {
public:
    H1Writer(std::shared_ptr<H1Conn<Stream>> conn, bool chunked)
        : conn_(std::move(conn)), chunked_(chunked), fd_(native_fd(conn_->stream)) {}

    web::Task<void> write(std::string data) override {
        if (failed_) throw Error("the client has gone");
        if (data.empty()) co_return;  // an empty chunk would end the body
        auto op = on_executor(conn_->stream.get_executor(), send(conn_, chunked_, std::move(data)));
        auto ec = co_await std::move(op);
        if (ec) {
            failed_ = true;
            try {
                throw Error(ec.message());
            } catch (...) {
                std::throw_with_nested(Error("the client has gone"));
            }
        }
    }

    // The descriptor stays open while the producer runs: the connection's
    // task is waiting for it.
    bool client_gone() const override { return failed_ || peer_hung_up(fd_); }
    bool failed() const { return failed_; }

private:
    static web::Task<error_code> send(std::shared_ptr<H1Conn<Stream>> conn, bool chunked,
                                      std::string data) {
        error_code ec;
        if (chunked) {
            // One piece: see flatten().
            char size[24];
            int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
            data.insert(0, size, static_cast<std::size_t>(n));
            data += "\r\n";
        }
        typename H1Conn<Stream>::Answer held(*conn, data.capacity());
        co_await asio::async_write(conn->stream, asio::buffer(data),
                                   asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

    std::shared_ptr<H1Conn<Stream>> conn_;
    bool chunked_;
    int fd_;
    std::atomic<bool> failed_ = false;
};

// The fixed fields in HTTP/1.1 form, with words capitalised as usual there.
const std::string& fixed_fields() {
    static const std::string text = [] {
        std::string t;
        for (const auto& f : kSecurityFields) {
            bool word_start = true;
            for (char c : f.name) {
                auto u = static_cast<unsigned char>(c);
                t += word_start ? static_cast<char>(std::toupper(u)) : c;
                word_start = c == '-';
            }
            t.append(": ").append(f.value).append("\r\n");
        }
        return t;
    }();
    return text;
}

// The serialised message (its header only, when `header_only`) in one piece,
// the fixed fields added to its header. Each piece of a buffer sequence would
// otherwise be a TLS record and a system call of its own.
std::string flatten(http::response_serializer<http::string_body>& sr, bool header_only,
                    std::size_t body_size) {
    std::string out;
    out.reserve(1024 + body_size);
    error_code ec;
    auto take = [&](error_code&, const auto& buffers) {
        for (auto b : beast::buffers_range_ref(buffers))
            out.append(static_cast<const char*>(b.data()), b.size());
        sr.consume(beast::buffer_bytes(buffers));
    };
    sr.split(true);
    while (!sr.is_header_done()) {
        sr.next(ec, take);
        if (ec) throw boost::system::system_error(ec);
    }
    // The header ends with its empty line.
    out.insert(out.size() - 2, fixed_fields());
    while (!header_only && !sr.is_done()) {
        sr.next(ec, take);
        if (ec) throw boost::system::system_error(ec);
    }
    return out;
}

bool bodiless(http::status status) {
    auto code = static_cast<unsigned>(status);
    return code / 100 == 1 || code == 204 || code == 304;
}

// Writes the response; returns whether the connection may carry another one.
template <class Stream>
web::Task<bool> write_response(std::shared_ptr<H1Conn<Stream>> conn, web::Response& res,
                               unsigned version, bool head, bool keep_alive) {
    http::response<http::string_body> msg;
    msg.version(version == 10 ? 10 : 11);
    msg.result(res.status);
    for (const auto& field : res.headers) msg.insert(field.name_string(), field.value());
    bool no_body = head || bodiless(res.status);

    if (!res.stream) {
        auto size = *res.body_size();
        if (!bodiless(res.status)) msg.content_length(size);
        msg.keep_alive(keep_alive);
        bool own_body = !no_body && !res.shared_body && !res.pieces;
        if (own_body) msg.body() = std::move(res.body);
        http::response_serializer<http::string_body> sr(msg);
        auto head = flatten(sr, !own_body, msg.body().size());
        // Copied into `head`.
        web::release(msg.body());
        web::release(res.body);
        typename H1Conn<Stream>::Answer answer(*conn, head.capacity(), true);
        if (no_body || own_body) {
            co_await asio::async_write(conn->stream, asio::buffer(head), asio::use_awaitable);
        } else if (res.shared_body) {
            // Sent from the shared copy; the stream puts the head and the
            // body's start in one record.
            std::array<asio::const_buffer, 2> parts{asio::buffer(head),
                                                    asio::buffer(*res.shared_body)};
            co_await asio::async_write(conn->stream, parts, asio::use_awaitable);
        } else {
            co_await asio::async_write(conn->stream, asio::buffer(head), asio::use_awaitable);
            // A piece at a time: the next is read once the client took this one.
            std::uint64_t sent = 0;
            while (auto piece = co_await res.pieces->next_chunk()) {
                if (piece->size() > size - sent) throw Error("the body ran over its length");
                sent += piece->size();
                typename H1Conn<Stream>::Answer held(*conn, piece->capacity());
                co_await asio::async_write(conn->stream, asio::buffer(*piece), asio::use_awaitable);
            }
            if (sent != size) throw Error("the body ended short of its length");
        }
        co_return keep_alive;
    }

    // HTTP/1.0 has no chunks: the body ends with the connection.
    bool chunked = msg.version() == 11;
    if (chunked)
        msg.chunked(true);
    else
        keep_alive = false;
    msg.keep_alive(keep_alive);
    http::response_serializer<http::string_body> sr(msg);
    auto head_text = flatten(sr, true, 0);
    co_await asio::async_write(conn->stream, asio::buffer(head_text), asio::use_awaitable);
    if (no_body) co_return keep_alive;

    H1Writer<Stream> writer(conn, chunked);
    try {
        co_await res.stream(writer);
    } catch (const std::exception& e) {
        // The client sees a body without its last chunk.
        logger("vesk_web::server")->debug("Streamed response ended early: {}", diagnostic(e));
        co_return false;
    }
    if (writer.failed()) co_return false;
    if (chunked)
        co_await asio::async_write(conn->stream, asio::buffer(std::string_view("0\r\n\r\n")),
                                   asio::use_awaitable);
    co_return keep_alive;
}

// Skips what the handler left unread, so the next request can be parsed.
template <class Stream>
web::Task<bool> skip_body(H1Conn<Stream>& conn) {
    if (conn.body_reading) co_return false;
    ++conn.request_number;
    auto& parser = *conn.parser;
    std::size_t skipped = 0;
    while (!parser.is_done()) {
        auto& body = parser.get().body();
        body.data = conn.body_scratch();
        body.size = conn.room;
        body.more = true;
        error_code ec;
        co_await http::async_read_some(conn.stream, conn.buffer, parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
        if (ec && ec != http::error::need_buffer) {
            conn.read_failed_with(ec);
            co_return false;
        }
        auto n = conn.room - parser.get().body().size;
        conn.body_read(n);
        skipped += n;
        if (skipped > kDrainLimit) co_return false;
    }
    conn.drop_scratch();
    co_return true;
}

// A plain connection ends its side at once. A TLS one says goodbye with
// close_notify while the peer still listens. A close with bytes of the peer
// unread, or with more of them on the way, resets the connection, which can
// destroy an answer the client has not read yet. So a peer that may still be
// sending (a body or further requests), or whose bytes are here unread, gets
// a moment to finish, up to its own close_notify. A moment, not more: a peer
// that ended its side without one would otherwise hold the task. A peer whose
// request was read whole and who has sent nothing since has nothing left to
// send but its close_notify: the connection closes without waiting for it.
web::Task<void> close_stream(TlsStream& s, bool peer_ended, bool request_read) {
    using namespace asio::experimental::awaitable_operators;
    error_code ec;
    if (!s.tls()) {
        s.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        s.next_layer().close(ec);
        co_return;
    }
    bool linger = !peer_ended;
    if (linger && request_read) {
        co_await s.async_close_notify(asio::redirect_error(asio::use_awaitable, ec));
        int unread = 0;
        linger =
            !ec && (::ioctl(s.next_layer().native_handle(), FIONREAD, &unread) != 0 || unread > 0);
    }
    if (linger) {
        asio::steady_timer grace(s.get_executor(), std::chrono::seconds(1));
        co_await (s.async_shutdown(asio::redirect_error(asio::use_awaitable, ec)) ||
                  grace.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    }
    s.next_layer().close(ec);
}

// Writes an answer that ends its connection, without a body: its status
// line and fields but the fixed ones; false when the write failed.
web::Task<bool> write_closing_answer(TlsStream& s, std::string text, Occupant* occupant) {
    text += "Content-Length: 0\r\nConnection: close\r\n" + fixed_fields() + "\r\n";
    if (occupant) occupant->answering(true);
    error_code ec;
    co_await asio::async_write(s, asio::buffer(text),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// No room could be made for one more request of the client: it is answered
// and the connection closed, so that the client (a browser posting a form)
// knows to ask again later rather than seeing its connection fail.
web::Task<void> answer_no_room(TlsStream& s, Occupant* occupant) {
    bool written = co_await write_closing_answer(
        s, "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 2\r\n", occupant);
    if (written) co_await close_stream(s, false, false);
}

// A head past kHeaderLimit is answered before the connection ends, so that
// its client learns that sending it again cannot help (an answerless close
// reads as a lost connection, which clients retry). The rest of the head may
// still be coming: it is read and dropped while the goodbye lingers, or the
// close would reset the connection before the answer is read.
web::Task<void> answer_head_too_large(TlsStream& s, Occupant* occupant) {
    bool written = co_await write_closing_answer(
        s, "HTTP/1.1 431 Request Header Fields Too Large\r\n", occupant);
    if (written) co_await end_and_linger(s);
}

// Whether the client has ended its head with an empty line. The parser
// takes whole lines only, so what it left begins a line. `searched` bytes were
// looked at before.
bool holds_empty_line(std::string_view rest, std::size_t searched) {
    if (rest.starts_with('\n')) return true;
    for (auto lf = rest.find('\n', searched > 2 ? searched - 2 : 0); lf != std::string_view::npos;
         lf = rest.find('\n', lf + 1)) {
        auto next = rest.substr(lf + 1);
        if (next.starts_with('\n') || next.starts_with("\r\n")) return true;
    }
    return false;
}

// Reads a request head into the connection's parser. The parser waits for
// more of a head it cannot finish (a request line with a short version, a
// bare line feed ending the fields), and the client, having sent its empty
// line, waits for an answer: such a head is malformed.
//
// A head is at most kHeaderLimit bytes, its request line and empty line
// included. The parser bounds only what it has not taken yet, and takes the
// lines that came whole with each read: left to it, the bound would move
// with how the head was cut into reads.
template <class Stream>
asio::awaitable<error_code> read_head(H1Conn<Stream>& conn) {
    auto& parser = *conn.parser;
    std::size_t searched = 0;
    std::size_t taken = 0;  // of the head, by the parser
    bool line_read = false;
    error_code ec;
    for (;;) {
        if (conn.buffer.size() > 0) {
            auto used = parser.put(conn.buffer.data(), ec);
            conn.buffer.consume(used);
            taken += used;
            if (!ec && parser.is_header_done())
                co_return taken > kHeaderLimit ? error_code(http::error::header_limit) : ec;
            if (ec && ec != http::error::need_more) co_return ec;
            line_read = line_read || used > 0;
            searched = used < searched ? searched - used : 0;
            std::string_view rest(static_cast<const char*>(conn.buffer.data().data()),
                                  conn.buffer.size());
            if (holds_empty_line(rest, searched))
                co_return line_read ? http::error::bad_line_ending : http::error::bad_version;
            // What is here is all of the head and not its end.
            if (taken + rest.size() >= kHeaderLimit) co_return http::error::header_limit;
            searched = rest.size();
        }
        auto size = beast::read_size(conn.buffer, kBodyChunk);
        if (size == 0) co_return http::error::header_limit;
        auto n = co_await conn.stream.async_read_some(
            conn.buffer.prepare(size), asio::redirect_error(asio::use_awaitable, ec));
        conn.buffer.commit(n);
        conn.settle();
        if (ec == asio::error::eof)
            co_return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
        if (ec) co_return ec;
    }
}

// What the parser lets through of a head whose framing or target could be
// read two ways: a body framed otherwise than by one final chunked coding,
// whose bytes would be read as the next request, and, when `host_rule`, a Host
// that is missing (HTTP/1.1), repeated, or not a host.
const char* framing_fault(const http::request_header<>& head, bool host_rule) {
    auto codings = head.equal_range(http::field::transfer_encoding);
    if (codings.first != codings.second) {
        if (head.version() < 11) return "Transfer-Encoding in an HTTP/1.0 request";
        if (head.count(http::field::content_length) > 0)
            return "Transfer-Encoding with Content-Length";
        int chunked = 0;
        for (auto it = codings.first; it != codings.second; ++it)
            if (!web::all_list_elements(it->value(), [&](std::string_view coding) {
                    return beast::iequals(coding, "chunked") && ++chunked == 1;
                }))
                return "Transfer-Encoding other than chunked";
        if (chunked != 1) return "Transfer-Encoding other than chunked";
    }
    if (!host_rule) return nullptr;
    auto hosts = head.count(http::field::host);
    if (hosts > 1) return "more than one Host field";
    // An https URI has a host: a field that names none stands for no field.
    if (hosts == 0 || web::names_no_host(head[http::field::host]))
        return head.version() >= 11 ? "no Host field" : nullptr;
    return valid_host_field(head[http::field::host]) ? nullptr : "bad Host field";
}

void copy_fields(const http::fields& from, http::fields& to) {
    for (const auto& field : from) to.insert(field.name_string(), field.value());
}

}  // namespace

template <class Stream>
asio::awaitable<void> serve_http1(Stream stream, std::string received, SharedHandler handler,
                                  ServeOptions options) {
    auto* occupant = options.occupant.get();
    if (occupant && occupant->leaving()) {
        // Closed to make room while it waited for this request: see IdleSlot.
        co_await end_and_linger(stream);
        co_return;
    }
    // Given back when the connection goes idle: parked, it holds no buffers.
    // While its client's allowance is full of what we work on, the request
    // waits for room, its connection unread. The buffer that what came is
    // copied to is held already: it is taken in the same step.
    auto busy = co_await extra_room(options.charge, occupant, kHttp1Cost, received.size());
    if (!busy) {
        co_await answer_no_room(stream, occupant);
        co_return;
    }
    auto conn = std::make_shared<H1Conn<Stream>>(std::move(stream), options.charge);
    conn->request_part(*busy, kHttp1Cost);
    conn->occupant = options.occupant;
    // Whatever way this ends, a body read still pending elsewhere is woken.
    struct Closer {
        H1Conn<Stream>* c;
        ~Closer() {
            error_code ec;
            beast::get_lowest_layer(c->stream).close(ec);
        }
    } closer{conn.get()};
    // Asio uses the stop's signal until the task is wholly over, after this
    // frame has gone: the reference held here goes only then.
    struct StopKeeper {
        std::shared_ptr<RequestStop>& stop;
        typename Stream::executor_type ex;
        ~StopKeeper() {
            if (stop) asio::post(ex, [s = std::move(stop)] {});
        }
    } keeper{options.stop, conn->stream.get_executor()};
    conn->buffer.commit(
        asio::buffer_copy(conn->buffer.prepare(received.size()), asio::buffer(received)));

    for (bool first = true;; first = false) {
        // Bytes received already are served at once; a connection that would
        // wait for more parks.
        if (!first && conn->buffer.size() == 0) {
            auto space = conn->buffer.prepare(512);
            auto n = read_now(conn->stream, static_cast<char*>(space.data()), space.size());
            if (n > 0) conn->buffer.commit(static_cast<std::size_t>(n));
            if (n == 0) {
                park_connection(std::move(conn->stream), std::move(handler), options);
                co_return;
            }
            // An end or a failure is read again, and told, below.
        }
        conn->settle();
        if (occupant) occupant->waiting();  // for the head
        ++conn->request_number;
        auto& parser = conn->parser.emplace();
        parser.body_limit(boost::none);  // each route applies its own limit
        parser.header_limit(kHeaderLimit);
        auto ec = co_await read_head(*conn);
        if (ec == http::error::end_of_stream) co_return;
        if (ec == http::error::header_limit) co_await answer_head_too_large(conn->stream, occupant);
        if (ec) throw boost::system::system_error(ec);

        const auto& head = parser.get();
        if (auto fault = framing_fault(head, options.host_rule)) throw Error(fault);
        if (occupant) occupant->request_begins(!parser.is_done());
        web::Request req;
        req.method = head.method();
        req.method_text = std::string(head.method_string());
        set_target(req, head.target());
        req.version = head.version();
        copy_fields(head.base(), req.headers);
        if (options.peer) req.ext.insert(web::PeerAddress{*options.peer});
        if (options.tls) req.ext.insert(web::SecureTransport{});
        if (!parser.is_done()) {
            if (conn->charge && !conn->account)
                conn->account = ClientHold::of(conn->stream.get_executor());
            conn->body_not_held = false;
            req.body = std::make_shared<H1Body<Stream>>(conn);
            // Asking first would only delay clients; the route's limit still holds.
            if (head.version() == 11 && beast::iequals(head[http::field::expect], "100-continue"))
                co_await asio::async_write(
                    conn->stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                    asio::use_awaitable);
        }
        bool keep_alive = head.keep_alive();
        bool is_head = head.method() == http::verb::head;
        auto version = head.version();
        bool ws_upgrade = beast::websocket::is_upgrade(head);
        std::optional<http::request<http::empty_body>> upgrade_request;
        if (ws_upgrade) {
            upgrade_request.emplace();
            upgrade_request->method(head.method());
            upgrade_request->target(head.target());
            upgrade_request->version(head.version());
            copy_fields(head.base(), *upgrade_request);
        }

        // The server works on the request until its answer is made, and
        // while a helper streams it.
        std::optional<Occupant::Work> work(std::in_place, occupant);
        std::optional<web::Response> handled;
        if (auto stop = options.stop) {
            // A client that leaves drops its request: nothing more is
            // started for it. The stop is the connection's and outlives the
            // watch.
            HangupWatch::Registration watch(native_fd(conn->stream),
                                            [stop, ex = conn->stream.get_executor()] {
                                                asio::post(ex, [stop] { stop->stop(); });
                                            });
            handled = co_await call_handler(*handler, req, *stop);
        } else {
            RequestStop unbound;
            handled = co_await call_handler(*handler, req, unbound);
        }
        if (!handled) co_return;
        auto res = std::move(*handled);
        // A body found malformed ends the connection as a malformed head
        // does: without an answer.
        if (conn->framing) throw boost::system::system_error(conn->framing);
        if (conn->body_not_held) {
            // The rest of its body is not read: the connection ends with the
            // answer.
            res = body_not_held();
            keep_alive = false;
        }
        if (res.on_upgrade && res.status == http::status::switching_protocols) {
            if (ws_upgrade) {
                co_await serve_websocket(std::move(conn->stream), std::move(*upgrade_request),
                                         std::move(res));
                co_return;
            }
            res = web::Response::empty(http::status::internal_server_error);
        } else if (bodiless(res.status) && static_cast<unsigned>(res.status) < 200) {
            res = web::Response::empty(http::status::internal_server_error);
        }

        if (!res.stream) work.reset();
        if (occupant) occupant->answering(true);
        keep_alive = co_await write_response(conn, res, version, is_head, keep_alive);
        work.reset();
        if (occupant) {
            occupant->answering(false);
            occupant->waiting();
        }
        if (keep_alive && !conn->parser->is_done()) {
            conn->settle();  // the answer's head, before the wait
            keep_alive = co_await skip_body(*conn);
        }
        if (conn->framing) throw boost::system::system_error(conn->framing);
        if (!keep_alive) {
            conn->settle();
            if (!conn->body_reading)
                co_await close_stream(conn->stream, conn->read_failed,
                                      conn->parser->is_done() && conn->buffer.size() == 0);
            co_return;
        }
    }
}

template asio::awaitable<void> serve_http1(TlsStream, std::string, SharedHandler, ServeOptions);

}  // namespace vesk::server
