// HTTP/2 over an nghttp2 server session. The session, its reader and writer
// and every stream's task run on the connection's strand; nghttp2's callbacks
// only record what happened and wake the task concerned.
#include <malloc.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <optional>

#include "error/error.h"
#include "log.h"
#include "server/client_hold.h"
#include "server/http_serve.h"
#include "web/authority.h"
#include "web/capacity.h"

namespace vesk::server {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts: each field's name and
// value and 32 bytes.
constexpr std::size_t kHeaderBytesLimit = 64 * 1024;
// A stream's header list is charged to its client in steps of this: most
// lists fit in the first.
constexpr std::size_t kHeaderStep = 4 * 1024;
// Answer bytes a connection may hold for a client that does not take them: a
// streamed body waits above this, and new streams wait while so much waits
// for the client's flow control or is ours alone.
constexpr std::size_t kPendingOutput = 64 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
// What a batch may hold, as the block of a string: it is written once it
// reaches kWriteBatch, and the frame that takes it there may be a whole DATA
// frame.
constexpr std::size_t kBatchRoom = web::block_capacity(kWriteBatch + 16384 + 9) + 1;
constexpr std::uint32_t kMaxStreams = 200;
// The connection's window for request bodies. A stream's own window starts
// with one frame (the protocol's default until its client has taken our
// settings) and is widened towards kStreamWindow as its client uses it: each
// is charged when given, so that what comes within it is always held, and a
// stream that sends nothing holds no more than its first window. Windows are
// counted as the protocol counts them, padding included: nghttp2 keeps each
// stream's (our settings, what came, what was done with), we say what was
// done with and how wide it may be.
constexpr std::int32_t kConnectionWindow = 1 << 20;
constexpr std::int32_t kInitialWindow = 16 << 10;
constexpr std::size_t kStreamWindow = 1 << 20;
// The connection's window is given back in steps of a quarter, not half as
// nghttp2 would: a client a round trip away then never waits for it, while a
// stream's own window, given back at half, is what holds a client back. In
// steps of a sixteenth, an upload cost its client a wake-up, and us a frame
// and a write, for every 64 KiB.
constexpr std::int32_t kConnectionStep = kConnectionWindow / 4;
// The most of a body handed to its reader at once, a block the allocator
// keeps at hand: a reader that comes late finds up to a window gathered, and
// took it whole, then copied it on its way and wrote it to a pipe or file
// long after it had left the processor's caches. On a busy machine that cost
// an upload over HTTP/2 two to four times the processor time of one over
// HTTP/1.1, whose reader takes a record at a time.
constexpr std::size_t kHandOut = 32 * 1024 - 1;
constexpr auto kUnbounded = std::numeric_limits<std::uint64_t>::max();
// Resets of streams still being answered: a browser leaving a page cancels a
// few dozen at once; a client that goes on faster than this floods us with
// work it never wants (rapid reset) and gets GOAWAY. Kept small, because the
// helpers that reset requests had already started run on to their end.
constexpr double kResetBurst = 100;
constexpr double kResetsPerSecond = 50;
// How long a session closed to make room waits for its client to take the
// answers its GOAWAY covers, and the GOAWAY itself.
constexpr auto kLeaveGrace = std::chrono::seconds(2);
// How long it then waits for its client to take the goodbye (the GOAWAY and
// the resets of what was cut) before its socket is shut down: a client that
// reads in bursts, with pauses, is told how its answers ended.
constexpr auto kGoodbyeGrace = std::chrono::seconds(4);

// Gives `s` room for `capacity` bytes, rounded up to a whole block, no more:
// growing it in place may take twice its capacity.
void reserve_block(std::string& s, std::size_t capacity) {
    std::string grown;
    grown.reserve(web::block_capacity(capacity));
    grown.append(s);
    s.swap(grown);
}

// A condition to wait on: cancel() wakes every waiter, and the expiry never
// changes, so a wait started afterwards blocks again.
struct Signal {
    explicit Signal(const asio::any_io_executor& ex) : timer(ex) {
        timer.expires_at(asio::steady_timer::time_point::max());
    }
    web::Task<void> wait() {
        error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    void notify() { timer.cancel(); }
    asio::steady_timer timer;
};

struct H2Stream {
    H2Stream(std::int32_t id, const asio::any_io_executor& ex)
        : id(id), body_signal(ex), out_signal(ex) {}
    std::int32_t id;
    web::Request request;
    std::string authority;
    std::size_t header_bytes = 0;
    bool too_large = false;  // its header list is dropped and answered with 431
    bool started = false;
    HoldCharge hold;  // its part of what its client may make us hold

    // The request's body as it came and not yet handed out, in one buffer
    // whatever the number of its frames. Charged to its client from the
    // stream's first frame on, while a body may come: the stream's window
    // (what its client may still send, no more than its content-length
    // leaves) with the buffer, whose room not yet filled lies within that
    // window (flight_cost); the piece handed out last until its reader comes
    // back for more (it has kept or dropped it by then); and what the reader
    // keeps (BodySource::keep). body_hold holds the three, no more and no
    // less. The window is given back as its reader is done with what came,
    // never before: what came, what was handed out and what its reader has
    // not done with stay within the window given.
    std::string body;
    std::size_t handed = 0;  // of `body`, its start already handed out
    std::size_t unread() const { return body.size() - handed; }
    HoldCharge body_hold;
    std::uint64_t expected = kUnbounded;  // what its content-length leaves to come
    std::size_t flight_cost = 0;          // of body_hold, for `body` and the window
    std::size_t handed_cost = 0;          // of body_hold, for that piece
    std::size_t handed_size = 0;          // of its window, that piece's bytes
    std::uint64_t came = 0;               // of its body, all told
    // What had come when room for a wider window was last sought in vain:
    // it is sought again once its client has sent as much as it holds.
    std::uint64_t vain_at = 0;
    bool sought_in_vain = false;
    bool body_done = false;
    bool answered = false;       // nothing will read the rest of the body
    bool responded = false;      // its answer's head is submitted
    bool answer_sent = false;    // it ended before its request, still awaited (end_early)
    bool body_not_held = false;  // its body could never be held: answered 503
    bool held_back = false;      // its reader waits for room to keep more of it
    Signal body_signal;

    // The answer's body still to be sent: `out` (ours) or `shared` (a cached
    // file's, sent from where it is), from out_pos on. `pieces` are read one
    // at a time, only when the client's window lets the last one go.
    std::string out;
    std::shared_ptr<const std::string> shared;
    std::size_t out_pos = 0;
    std::shared_ptr<web::BodySource> pieces;
    std::uint64_t pieces_left = 0;
    bool in_pieces = false;  // `out` holds the pieces read
    bool piece_reading = false;
    std::size_t piece_reserved = 0;  // of H2Conn::piece_bytes_, until its read has ended
    bool starved = false;            // in H2Conn::starved_
    bool out_done = false;
    Signal out_signal;
    std::size_t owned_unsent() const { return shared ? 0 : out.size() - out_pos; }
    std::size_t unsent() const {
        return (shared ? shared->size() : out.size()) - out_pos + pieces_left;
    }
    std::size_t piece_unsent() const { return in_pieces ? owned_unsent() : 0; }

    bool parked = false;       // waits in H2Conn::waiting_ until the client reads
    bool awaits_body = false;  // its handler waits for its client's body
    bool admitted = false;     // taken from there

    std::atomic<bool> closed = false;  // read by client_gone() from any thread
    RequestStop stop;                  // ends the handler when the stream is reset
};

template <class Stream>
class H2Conn : public std::enable_shared_from_this<H2Conn<Stream>> {
public:
    H2Conn(Stream stream, SharedHandler handler, ServeOptions options,
           std::unique_ptr<ExtraCharge> charge)
        : stream_(std::move(stream)),
          executor_(stream_.get_executor()),
          handler_(std::move(handler)),
          options_(options),
          hold_(ClientHold::of(executor_)),
          charge_(std::move(charge)),
          write_signal_(executor_),
          writer_done_(executor_),
          leave_timer_(executor_) {}

    ~H2Conn() {
        if (session_) nghttp2_session_del(session_);
        if (options_.charge) options_.charge->shrink(charged_);
    }

    web::Task<void> run(std::string received);

    bool charged() const { return charge_ && *charge_; }

    // Used by the stream tasks, on the strand.
    bool dead() const { return dead_; }
    nghttp2_session* session() { return session_; }
    void wake_writer() { write_signal_.notify(); }
    const asio::any_io_executor& executor() const { return executor_; }
    Occupant* occupant() const { return options_.occupant.get(); }
    void queue_output(H2Stream& st, std::string data);
    void give_back(H2Stream& st);
    std::string hand_out(H2Stream& st);
    std::size_t own_hold(const H2Stream& st) const {
        return st.body_hold.bytes() + st.hold.bytes() + kHttp2Cost + kConnectionCost;
    }
    ClientHold& account() { return *hold_; }

private:
    web::Task<void> write_loop();
    static web::Task<void> serve_stream(std::shared_ptr<H2Conn> self, std::shared_ptr<H2Stream> st);
    void spawn(const std::shared_ptr<H2Stream>& st);
    bool stalled() const;
    void admit();
    void read_piece(const std::shared_ptr<H2Stream>& st);
    void start_piece(const std::shared_ptr<H2Stream>& st, std::size_t n);
    bool room_for_piece(std::size_t n);
    static web::Task<void> take_piece(std::shared_ptr<H2Conn> self, std::shared_ptr<H2Stream> st);
    void resume_starved();
    bool host_agrees(const H2Stream& st) const;
    void submit_response(H2Stream& st, web::Response& res, bool head);
    void drop_body(H2Stream& st);
    void clear_body(H2Stream& st);
    void give_window(H2Stream& st);
    void give_connection_window(std::int32_t least);
    std::size_t open_window(const H2Stream& st) const;
    void settle(H2Stream& st);
    void end_early(H2Stream& st);
    void finish(const std::string& error);
    void charge_reset();
    void settle_session();
    static void settle_part(HoldCharge& charge, std::size_t& charged, std::size_t held);
    static void* nghttp2_malloc(std::size_t size, void* user);
    static void nghttp2_free(void* p, void* user);
    static void* nghttp2_calloc(std::size_t n, std::size_t size, void* user);
    static void* nghttp2_realloc(void* p, std::size_t size, void* user);
    void refuse(std::int32_t id);
    void leave();
    void wait_to_leave();
    bool covered_done() const;

    std::shared_ptr<H2Stream> find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                         size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                         void* user);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t stream_id,
                             const uint8_t* data, size_t len, void* user);
    static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                               void* user);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                             uint32_t* data_flags, nghttp2_data_source*, void* user);

    Stream stream_;
    asio::any_io_executor executor_;
    SharedHandler handler_;
    ServeOptions options_;
    std::shared_ptr<ClientHold> hold_;
    // The session's part of what its client may make us hold.
    std::unique_ptr<ExtraCharge> charge_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
    // Streams whose task still runs, reset ones included: they count against
    // the concurrent streams until their handler has ended.
    std::map<std::int32_t, std::shared_ptr<H2Stream>> active_;
    // Streams held back while the client leaves answers unread, by id: in
    // the order they came.
    std::map<std::int32_t, std::shared_ptr<H2Stream>> waiting_;
    bool admitting_ = false;  // one taken from waiting_ has yet to start
    // Answer bytes not yet sent: all of them (pieces not yet read included),
    // those held in memory for this connection alone, and of those, the
    // pieces read.
    std::size_t unsent_ = 0;
    std::size_t unsent_owned_ = 0;
    std::size_t unsent_pieces_ = 0;
    std::size_t piece_bytes_ = 0;       // of pieces being read
    std::deque<std::int32_t> starved_;  // streams whose next piece waits for room, in turn
    // The client gave window back since a stream last started: it reads.
    bool client_read_ = false;
    // Our settings are acknowledged: a new stream's window is kInitialWindow.
    bool settings_taken_ = false;
    double reset_budget_ = kResetBurst;
    bool flooded_ = false;  // GOAWAY is on its way: no new stream starts
    std::chrono::steady_clock::time_point reset_refill_ = std::chrono::steady_clock::now();
    Signal write_signal_;
    Signal writer_done_;
    bool reading_done_ = false;
    bool writing_done_ = false;
    std::atomic<bool> dead_ = false;
    // What nghttp2 holds for the session (its state, compression tables, a
    // header block being received, the frames it queues), counted as it
    // allocates, and of `charge_`'s connection charge, what settle_session()
    // took for it (kHttp2Cost is the rest).
    std::size_t nghttp2_bytes_ = 0;
    std::size_t charged_ = 0;
    // What the session holds of its answers (the write batch, the answers'
    // bytes held for their client, the pieces being read, taken before they
    // are read), charged apart from the connection: a session closed to make
    // room keeps them until its client takes them or they are cut (up to
    // kLeaveGrace and kGoodbyeGrace later), and the room-maker counts as free
    // at once only the connection's charge. Empty when nothing is counted.
    std::string batch_;
    HoldCharge answers_;
    std::size_t answers_charged_ = 0;
    std::size_t piece_room_ = 0;  // of piece_bytes_, room taken
    // Room taken with the pieces for the batch they are copied into, while
    // the session answers: the batch is charged at least this.
    std::size_t batch_room_ = 0;
    // The next piece waits for room, its stream first in starved_, and its
    // connection is held back meanwhile while nothing of ours waits for its
    // client.
    std::shared_ptr<RoomWait> piece_wait_;
    std::optional<Occupant::HeldBack> held_back_;
    std::string write_error_;
    std::string goaway_error_;  // why we sent GOAWAY, when it was an error
    // Closed to make room: GOAWAY names the last stream started, and the
    // session ends once those up to it are answered (`left_`), then says
    // goodbye and lingers.
    bool leaving_ = false;
    bool cut_ = false;  // what was left of the streams it covers was reset
    bool left_ = false;
    std::int32_t last_started_ = 0;
    std::int32_t goaway_last_ = 0;
    asio::steady_timer leave_timer_;
};

template <class Stream>
class H2Body final : public web::BodySource {
public:
    // The stream is held weakly: it owns the request, which owns this source.
    H2Body(std::shared_ptr<H2Conn<Stream>> conn, std::weak_ptr<H2Stream> st)
        : conn_(std::move(conn)), st_(std::move(st)) {}

    web::Task<std::optional<std::string>> next_chunk() override {
        auto st = st_.lock();
        if (!st) throw Error("the request has ended");
        auto op = on_executor(conn_->executor(), take(conn_, std::move(st)));
        co_return co_await std::move(op);
    }

    web::Task<bool> keep(std::size_t n) override {
        auto st = st_.lock();
        if (!st) throw Error("the request has ended");
        auto op = on_executor(conn_->executor(), keep_on(conn_, std::move(st), n));
        co_return co_await std::move(op);
    }

private:
    static web::Task<std::optional<std::string>> take(std::shared_ptr<H2Conn<Stream>> conn,
                                                      std::shared_ptr<H2Stream> st) {
        // The reader is done with the piece it had: the client may send as
        // much again.
        conn->give_back(*st);
        for (;;) {
            if (!st->body.empty()) co_return conn->hand_out(*st);
            if (st->body_done) co_return std::nullopt;
            if (st->closed || conn->dead()) throw Error("the request stream was reset");
            Occupant::Wait body_awaited(conn->occupant());
            st->awaits_body = true;
            co_await st->body_signal.wait();
            st->awaits_body = false;
        }
    }

    // While it waits for room, the reader takes nothing: the stream's window
    // stays shut.
    static web::Task<bool> keep_on(std::shared_ptr<H2Conn<Stream>> conn,
                                   std::shared_ptr<H2Stream> st, std::size_t n) {
        auto gone = [conn, st] { return st->closed || conn->dead(); };
        if (gone()) throw Error("the request stream was reset");
        if (!st->body_hold) st->body_hold = conn->account().take(0);
        // A session closed to make room meanwhile cuts it (H2Conn::leave).
        struct Held {
            H2Stream& st;
            ~Held() { st.held_back = false; }
        } held{*st};
        st->held_back = true;
        if (co_await take_room(st->body_hold, conn->account(), n, conn->own_hold(*st), gone,
                               conn->occupant()))
            co_return true;
        st->body_not_held = true;
        co_return false;
    }

    std::shared_ptr<H2Conn<Stream>> conn_;
    std::weak_ptr<H2Stream> st_;
};

template <class Stream>
class H2Writer final : public web::BodyWriter {
public:
    H2Writer(std::shared_ptr<H2Conn<Stream>> conn, std::shared_ptr<H2Stream> st)
        : conn_(std::move(conn)), st_(std::move(st)) {}

    web::Task<void> write(std::string data) override {
        auto op = on_executor(conn_->executor(), put(conn_, st_, std::move(data)));
        co_await std::move(op);
    }

    bool client_gone() const override { return st_->closed || conn_->dead(); }

private:
    static web::Task<void> put(std::shared_ptr<H2Conn<Stream>> conn, std::shared_ptr<H2Stream> st,
                               std::string data) {
        if (st->closed || conn->dead()) throw Error("the client has gone");
        conn->queue_output(*st, std::move(data));
        while (st->out.size() - st->out_pos > kPendingOutput) {
            if (st->closed || conn->dead()) throw Error("the client has gone");
            co_await st->out_signal.wait();
        }
    }

    std::shared_ptr<H2Conn<Stream>> conn_;
    std::shared_ptr<H2Stream> st_;
};

template <class Stream>
int H2Conn<Stream>::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (self->flooded_) return 0;
    if (self->active_.size() >= kMaxStreams) {
        // Its headers are still decoded, then ignored: no H2Stream is kept.
        nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                  NGHTTP2_REFUSED_STREAM);
        return 0;
    }
    // What the client holds in its other streams, on any of its connections,
    // leaves no room for this one: a browser asks again.
    auto hold = self->hold_->take(kStreamCost + kHeaderStep, self->occupant());
    if (!hold) {
        self->refuse(frame->hd.stream_id);
        return 0;
    }
    auto st = std::make_shared<H2Stream>(frame->hd.stream_id, self->executor_);
    st->hold = std::move(hold);
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        // A body may follow: the window every stream has from its first
        // frame is room promised for it.
        auto window = self->settings_taken_ ? kInitialWindow : NGHTTP2_INITIAL_WINDOW_SIZE;
        st->body_hold = self->hold_->take(window, self->occupant());
        if (!st->body_hold) {
            nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                      NGHTTP2_REFUSED_STREAM);
            return 0;
        }
        st->flight_cost = window;
    }
    self->streams_[frame->hd.stream_id] = std::move(st);
    return 0;
}

// Refuses a stream before anything was started for it; its headers are still
// decoded, then ignored.
template <class Stream>
void H2Conn<Stream>::refuse(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    streams_.erase(id);
}

template <class Stream>
int H2Conn<Stream>::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                              size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                              void* user) {
    auto* self = static_cast<H2Conn*>(user);
    auto st = self->find(frame->hd.stream_id);
    if (!st || st->started || st->too_large) return 0;  // trailers are not passed on
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > kHeaderBytesLimit) {
        // Answered with 431 once the block has ended (it is still decoded,
        // to keep the compression table in step); what it gave is dropped.
        st->too_large = true;
        st->request = web::Request();
        st->authority = std::string();
        return 0;
    }
    auto need = kStreamCost + st->header_bytes;
    if (need > st->hold.bytes() && !st->hold.grow(std::max(need - st->hold.bytes(), kHeaderStep))) {
        self->refuse(st->id);
        return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    auto& req = st->request;
    if (n == ":method") {
        req.method_text = std::string(v);
        req.method = http::string_to_verb(v);
    } else if (n == ":path") {
        set_target(req, v);
    } else if (n == ":authority") {
        st->authority = std::string(v);
    } else if (n == "cookie" && req.headers.find(http::field::cookie) != req.headers.end()) {
        // HTTP/2 may split the cookie header; readers expect one line.
        std::string joined(req.headers[http::field::cookie]);
        joined.append("; ").append(v);
        req.headers.set(http::field::cookie, joined);
    } else if (!n.starts_with(':')) {
        req.headers.insert(n, v);
    }
    return 0;
}

template <class Stream>
int H2Conn<Stream>::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    if (frame->hd.type == NGHTTP2_RST_STREAM && self->find(frame->hd.stream_id)) {
        self->charge_reset();
        return 0;
    }
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) &&
        !self->settings_taken_) {
        // The streams opened before have shrunk to our initial window
        // (nghttp2 has shrunk them): one whose client sent its first window
        // before taking our settings may now be below 0, its handler having
        // done with what came while that was less than half of the window it
        // had: what it has done with is given back now, or its client would
        // wait for ever; and its charge shrinks with its window.
        self->settings_taken_ = true;
        for (auto& [id, st] : self->streams_)
            if (st->body_hold) {
                if (!st->body_done && !st->answered)
                    nghttp2_session_consume_stream(self->session_, id, 0);
                self->give_window(*st);
            }
        return 0;
    }
    if (frame->hd.type == NGHTTP2_WINDOW_UPDATE && frame->window_update.window_size_increment > 0) {
        self->client_read_ = true;
        return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto st = self->find(frame->hd.stream_id);
    if (!st) return 0;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        st->body_done = true;
        self->settle(*st);  // no more of it will come
        st->body_signal.notify();
    } else if (st->answer_sent) {
        self->end_early(*st);
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
        !st->started) {
        st->started = true;
        if (st->too_large) {
            self->last_started_ = std::max(self->last_started_, st->id);
            auto res = web::Response::empty(http::status::request_header_fields_too_large);
            self->submit_response(*st, res, false);
            self->drop_body(*st);  // nothing reads a body of a request refused by its head
            return 0;
        }
        auto& req = st->request;
        req.version = 20;
        if (!self->host_agrees(*st)) {
            // Malformed: which server it is for would depend on who reads it.
            nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, st->id,
                                      NGHTTP2_PROTOCOL_ERROR);
            return 0;
        }
        if (!st->authority.empty() && req.headers.find(http::field::host) == req.headers.end())
            req.headers.set(http::field::host, st->authority);
        // No more than its length will come (nghttp2 resets a stream that
        // sends more): the window past it holds nothing.
        if (auto length = req.headers.find(http::field::content_length);
            length != req.headers.end()) {
            auto v = length->value();
            std::uint64_t n = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            if (ec == std::errc() && end == v.data() + v.size() && !v.empty()) {
                st->expected = n;
                self->settle(*st);
            }
        }
        if (self->options_.peer) req.ext.insert(web::PeerAddress{*self->options_.peer});
        if (self->options_.tls) req.ext.insert(web::SecureTransport{});
        self->active_[st->id] = st;
        // Posted, not started inside nghttp2's callback: a reset later in the
        // same read is seen before the handler starts anything.
        asio::post(self->executor_, [self = self->shared_from_this(), st] { self->spawn(st); });
    }
    return 0;
}

template <class Stream>
void H2Conn<Stream>::spawn(const std::shared_ptr<H2Stream>& st) {
    asio::co_spawn(executor_, serve_stream(this->shared_from_this(), st),
                   detached_stoppable(executor_, st, st->stop.signal));
}

template <class Stream>
bool H2Conn<Stream>::host_agrees(const H2Stream& st) const {
    const auto& headers = st.request.headers;
    auto count = headers.count(http::field::host);
    if (count == 0) return st.authority.empty() || valid_host_field(st.authority);
    if (count > 1) return false;
    std::string_view host = headers[http::field::host];
    if (!valid_host_field(host)) return false;
    return st.authority.empty() || web::same_authority(st.authority, host, options_.tls ? 443 : 80);
}

template <class Stream>
int H2Conn<Stream>::on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id,
                                  const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    auto st = self->find(stream_id);
    if (!st || st->body_done) {
        nghttp2_session_consume_stream(session, stream_id, len);
        return 0;
    }
    if (st->expected != kUnbounded) st->expected -= std::min<std::uint64_t>(len, st->expected);
    // A body nobody reads gets no more window.
    if (st->answered) return 0;
    // It came within the window (nghttp2 has counted it, and its padding,
    // which it takes as done with at once), whose charge now holds it:
    // nothing is taken for it.
    st->came += len;
    auto& body = st->body;
    if (body.size() + len > body.capacity() && st->handed > 0) {
        // What was handed out makes room before the buffer grows.
        body.erase(0, st->handed);
        st->handed = 0;
    }
    if (body.size() + len > body.capacity()) {
        // The buffer at least doubles, but never past what the window still
        // lets come: its room not yet filled is within the window's charge.
        auto size = body.size() + len;
        reserve_block(body,
                      std::max(size, std::min(2 * body.capacity(), size + self->open_window(*st))));
    }
    body.append(reinterpret_cast<const char*>(data), len);
    self->settle(*st);
    st->body_signal.notify();
    return 0;
}

template <class Stream>
int H2Conn<Stream>::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    auto st = self->find(stream_id);
    if (!st) return 0;
    self->streams_.erase(stream_id);
    st->closed = true;
    st->stop.stop();
    if (st->parked) {
        self->waiting_.erase(stream_id);
        self->active_.erase(stream_id);
    }
    self->unsent_ -= st->unsent();
    self->unsent_owned_ -= st->owned_unsent();
    self->unsent_pieces_ -= st->piece_unsent();
    web::release(st->out);
    st->shared.reset();
    st->out_pos = 0;
    st->pieces.reset();
    st->pieces_left = 0;
    self->clear_body(*st);
    st->body_signal.notify();
    st->out_signal.notify();
    return 0;
}

template <class Stream>
int H2Conn<Stream>::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR &&
        self->goaway_error_.empty())
        self->goaway_error_ = nghttp2_http2_strerror(frame->goaway.error_code);
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        auto st = self->find(frame->hd.stream_id);
        if (st && !st->body_done) {
            self->drop_body(*st);
            st->answer_sent = true;
            self->end_early(*st);
        }
    }
    return 0;
}

template <class Stream>
ssize_t H2Conn<Stream>::read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                                  uint32_t* data_flags, nghttp2_data_source*, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    auto st = self->find(stream_id);
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view data = st->shared ? std::string_view(*st->shared) : st->out;
    auto n = std::min(length, data.size() - st->out_pos);
    std::memcpy(buf, data.data() + st->out_pos, n);
    st->out_pos += n;
    self->unsent_ -= n;
    if (!st->shared) self->unsent_owned_ -= n;
    if (st->in_pieces) self->unsent_pieces_ -= n;
    if (st->out_pos == data.size()) {
        // Nothing is kept for an answer the client has not asked more of.
        web::release(st->out);
        st->shared.reset();
        st->out_pos = 0;
        st->out_signal.notify();
        if (st->pieces) {
            self->read_piece(st);
            if (n == 0) return NGHTTP2_ERR_DEFERRED;
        } else if (st->out_done) {
            *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        } else if (n == 0) {
            return NGHTTP2_ERR_DEFERRED;
        }
    }
    return static_cast<ssize_t>(n);
}

template <class Stream>
void H2Conn<Stream>::queue_output(H2Stream& st, std::string data) {
    unsent_ += data.size();
    unsent_owned_ += data.size();
    if (st.in_pieces) unsent_pieces_ += data.size();
    settle_session();
    if (st.out.empty())
        st.out = std::move(data);
    else
        st.out += data;
    nghttp2_session_resume_data(session_, st.id);
    wake_writer();
}

// The next piece is read only once the client has taken the last one, and
// only while the connection holds little of its own for clients: a client
// that opens its windows a byte at a time gets no more read ahead for it.
// Streams waiting for room take turns, so that one large answer does not hold
// back another until it ends.
template <class Stream>
void H2Conn<Stream>::read_piece(const std::shared_ptr<H2Stream>& st) {
    if (st->piece_reading || st->starved) return;
    st->starved = true;
    starved_.push_back(st->id);
    resume_starved();
}

template <class Stream>
void H2Conn<Stream>::start_piece(const std::shared_ptr<H2Stream>& st, std::size_t n) {
    st->piece_reading = true;
    st->piece_reserved = n;
    piece_bytes_ += n;
    // Not started inside nghttp2's callback.
    asio::post(executor_, [self = this->shared_from_this(), st] {
        asio::co_spawn(self->executor_, take_piece(self, st), asio::detached);
    });
}

template <class Stream>
web::Task<void> H2Conn<Stream>::take_piece(std::shared_ptr<H2Conn> self,
                                           std::shared_ptr<H2Stream> st) {
    // The room taken for the piece is given back on every way out, and the
    // streams waiting for room get their turn.
    struct Release {
        H2Conn& c;
        H2Stream& st;
        // `settle`: unless what was read is queued at once, taking the
        // piece's room as it gives it back.
        void operator()(bool settle = true) {
            if (!st.piece_reading) return;
            c.piece_bytes_ -= st.piece_reserved;
            if (c.answers_) c.piece_room_ -= st.piece_reserved;
            if (settle) c.settle_session();
            st.piece_reserved = 0;
            st.piece_reading = false;
            c.wake_writer();
        }
        ~Release() { (*this)(); }
    } release{*self, *st};
    // The stream may have been reset, and its source dropped, before this ran.
    auto source = st->pieces;
    if (self->dead_ || st->closed || !source) co_return;
    std::optional<std::string> piece;
    std::string error;
    try {
        piece = co_await source->next_chunk();
    } catch (const std::exception& e) {
        error = diagnostic(e);
    }
    release(false);
    if (self->dead_ || st->closed || st->pieces != source) {
        self->settle_session();
        co_return;
    }
    if (error.empty() && !piece) error = "the body ended short of its length";
    if (error.empty() && piece->size() > st->pieces_left) error = "the body ran over its length";
    if (!error.empty()) {
        self->settle_session();
        logger("vesk_web::server")->debug("Answer ended early: {}", error);
        self->unsent_ -= st->pieces_left;
        st->pieces_left = 0;
        st->pieces.reset();
        nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, st->id,
                                  NGHTTP2_INTERNAL_ERROR);
        self->wake_writer();
        co_return;
    }
    st->pieces_left -= piece->size();
    self->unsent_ -= piece->size();  // counted again as ours to send
    if (st->pieces_left == 0) {
        st->pieces.reset();
        st->out_done = true;
    }
    if (piece->empty() && st->pieces) {
        self->read_piece(st);
        co_return;
    }
    self->queue_output(*st, std::move(*piece));
}

template <class Stream>
void H2Conn<Stream>::resume_starved() {
    while (!starved_.empty() && unsent_owned_ + piece_bytes_ < kPendingOutput) {
        auto st = find(starved_.front());
        if (st && st->pieces) {
            auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(st->pieces_left, kPendingOutput));
            if (!room_for_piece(n)) return;
            start_piece(st, n);
        }
        starved_.pop_front();
        if (st) st->starved = false;
    }
    // None waits for room any more.
    piece_wait_.reset();
    held_back_.reset();
}

// A piece takes its room before it is read, as a body's reader does: room is
// made for it as for any charge (its client's connections that wait on it,
// the largest holder's for the server's budget), and while none can be, it
// waits for room to be given back, its stream keeping its turn. Sessions let
// in for their idle state and then answered would otherwise hold their
// answers past their client's allowance. Never the account's overdraft: the
// session's answers last as long as the session.
template <class Stream>
bool H2Conn<Stream>::room_for_piece(std::size_t n) {
    if (!answers_) return true;  // nothing is counted
    piece_wait_.reset();
    // With the room its copies take in the batch on their way out.
    auto batch = std::max(web::held_bytes(batch_), batch_room_);
    auto need = n + std::max(batch, kBatchRoom) - batch;
    if (answers_.grow(need, true)) {
        answers_charged_ += need;
        piece_room_ += n;
        batch_room_ = std::max(batch_room_, kBatchRoom);
        held_back_.reset();
        return true;
    }
    n = need;
    auto wake = [weak = this->weak_from_this(), ex = executor_] {
        asio::post(ex, [weak] {
            if (auto self = weak.lock()) self->wake_writer();
        });
    };
    piece_wait_ = hold_->wait_for_room(n, wake);
    if (!piece_wait_) {
        // Room came back since it was looked at: looked at again once the
        // strand's other work has run.
        wake();
        return false;
    }
    // Its client has taken all it was sent: its silence is ours.
    if (unsent_owned_ == 0 && !held_back_) held_back_.emplace(occupant());
    if (held_back_) held_back_->for_budget(!piece_wait_->for_account());
    return false;
}

// Whether the client leaves so much of its answers unread that no new stream
// starts for it: what is held in memory for it alone whatever the reason, and
// what its flow control holds back of what each answer would send next,
// unless it has given window back since a stream last started. Small windows
// hold most of several large answers back even from a client that reads all
// it is sent; one that gives nothing back takes nothing. What an answer has
// yet to send beyond its next piece is not counted: a client that reads a
// large file steadily has taken all it was offered, and the pieces read for
// it are bounded by read_piece.
template <class Stream>
bool H2Conn<Stream>::stalled() const {
    if (unsent_owned_ - unsent_pieces_ >= kPendingOutput) return true;
    if (unsent_ < kPendingOutput || client_read_) return false;
    std::size_t next = 0, sendable = 0;
    for (const auto& [id, st] : streams_) {
        auto left = std::min(st->unsent(), kPendingOutput);
        if (left == 0) continue;
        next += left;
        auto window = nghttp2_session_get_stream_remote_window_size(session_, id);
        sendable += std::min<std::size_t>(left, static_cast<std::size_t>(std::max(window, 0)));
    }
    auto window = std::max(nghttp2_session_get_remote_window_size(session_), 0);
    return next - std::min<std::size_t>(sendable, static_cast<std::size_t>(window)) >=
           kPendingOutput;
}

// Starts the first stream held back, if the client has read enough. The next
// one follows once this one has begun: streams are let go one at a time,
// each seeing what the ones before it left unsent.
template <class Stream>
void H2Conn<Stream>::admit() {
    if (admitting_ || waiting_.empty() || dead_ || stalled()) return;
    // After GOAWAY, only streams it covers.
    if (flooded_ && !(leaving_ && waiting_.begin()->first <= goaway_last_)) return;
    auto st = std::move(waiting_.begin()->second);
    waiting_.erase(waiting_.begin());
    st->parked = false;
    st->admitted = true;
    admitting_ = true;
    spawn(st);
}

bool connection_specific(std::string_view name) {
    for (auto f : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"})
        if (beast::iequals(name, f)) return true;
    return false;
}

template <class Stream>
void H2Conn<Stream>::submit_response(H2Stream& st, web::Response& res, bool head) {
    auto code = static_cast<unsigned>(res.status);
    bool no_body = head || code == 204 || code == 304;
    st.responded = true;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(code));
    for (const auto& field : res.headers) {
        if (connection_specific(field.name_string()) ||
            beast::iequals(field.name_string(), "content-length"))
            continue;
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        fields.emplace_back(std::move(name), std::string(field.value()));
    }
    if (auto size = res.body_size(); size && code != 204 && code != 304)
        fields.emplace_back("content-length", std::to_string(*size));
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size() + std::size(kSecurityFields));
    for (auto& [n, v] : fields)
        nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                       n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    // Constants: nghttp2 need not copy them.
    for (const auto& f : kSecurityFields)
        nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(f.name.data())),
                       reinterpret_cast<uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(),
                       f.value.size(),
                       NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE});
    if (no_body) {
        st.out_done = true;
        nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), nullptr);
        return;
    }
    if (res.shared_body) {
        unsent_ += res.shared_body->size();
        st.shared = std::move(res.shared_body);
        st.out_done = true;
    } else if (res.pieces) {
        unsent_ += res.pieces_size;
        st.in_pieces = true;
        st.pieces_left = res.pieces_size;
        if (st.pieces_left > 0)
            st.pieces = std::move(res.pieces);
        else
            st.out_done = true;
    } else if (!res.stream) {
        queue_output(st, std::move(res.body));
        st.out_done = true;
    }
    nghttp2_data_provider provider{};
    provider.read_callback = &H2Conn::read_body;
    nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), &provider);
}

// Once nothing will read the rest of the request's body: the stream's window
// holds nothing any more.
template <class Stream>
void H2Conn<Stream>::drop_body(H2Stream& st) {
    if (st.answered) return;
    st.answered = true;
    clear_body(st);
    wake_writer();
}

// The answer is complete before the request's body (made from its head, or
// a refusal): the client is asked to stop sending it (RFC 9113 8.1), but
// only once it has used up the window it has, which it is given no more of,
// or has sent all its content-length gave. Until then the stream stays open
// and what comes on it is dropped: the request's end is seen as it comes,
// and trailers or a second HEADERS that make it malformed are its client's
// to hear of (nghttp2 resets the stream with PROTOCOL_ERROR) whether or not
// the answer went out first; and a client that reads the reset before the
// answer it was sent with (curl does) is not left without its answer. What
// it sends meanwhile still gives the connection's window back. Trailers and
// an empty DATA that ends the stream take no window.
template <class Stream>
void H2Conn<Stream>::end_early(H2Stream& st) {
    bool may_send = nghttp2_session_get_stream_local_window_size(session_, st.id) > 0;
    if ((may_send || st.expected == 0) && !leaving_) return;
    st.answer_sent = false;  // once
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_NO_ERROR);
}

template <class Stream>
void H2Conn<Stream>::clear_body(H2Stream& st) {
    web::release(st.body);
    st.handed = 0;
    settle(st);
}

// What its client may still send of the stream's body and we still hold for:
// nothing once it has ended or nothing reads it. nghttp2 counts it as the
// protocol does, padding included.
template <class Stream>
std::size_t H2Conn<Stream>::open_window(const H2Stream& st) const {
    if (st.body_done || st.answered || st.closed || !session_) return 0;
    auto window = nghttp2_session_get_stream_local_window_size(session_, st.id);
    if (window <= 0) return 0;
    return static_cast<std::size_t>(std::min(static_cast<std::uint64_t>(window), st.expected));
}

// Charges the body in flight what it may come to before its reader takes
// more: the buffer, or what it holds and what the window still lets come,
// whichever is more. Only a window given (give_window, give_back) makes this
// more; what comes within it and what is handed out make it no more.
template <class Stream>
void H2Conn<Stream>::settle(H2Stream& st) {
    auto need = std::max(web::held_bytes(st.body), st.unread() + open_window(st));
    if (need < st.flight_cost)
        st.body_hold.shrink(st.flight_cost - need);
    else if (need > st.flight_cost)
        st.body_hold.grow_past(need - st.flight_cost);  // held already: counted
    st.flight_cost = need;
}

// The body that came, for its reader, no more than kHandOut at a time. What
// it held goes to the piece; a buffer with room not yet filled, or more in it
// than a piece, keeps it for the window (the piece is copied out of it), so
// that handing out never needs more room than the body in flight was
// charged. Its bytes stay in the window until the reader is done with them
// (give_back).
template <class Stream>
std::string H2Conn<Stream>::hand_out(H2Stream& st) {
    std::string piece;
    auto bytes = web::held_bytes(st.body);
    if (st.handed == 0 && st.body.size() <= kHandOut &&
        (bytes == 0 || st.body.size() == st.body.capacity())) {
        piece = std::exchange(st.body, std::string());
    } else {
        // A piece at a time, from where the last ended (kHandOut).
        auto n = std::min(st.unread(), kHandOut);
        reserve_block(piece, n);
        piece.append(st.body, st.handed, n);
        st.handed += n;
        if (st.handed == st.body.size()) {
            st.body.clear();
            st.handed = 0;
            if (bytes > open_window(st)) web::release(st.body);
        }
    }
    st.handed_size = piece.size();
    st.handed_cost = web::held_bytes(piece);
    // Its charge moves from the body in flight to the piece: a copy rounded
    // up past what the body was charged is counted as it is held.
    if (st.handed_cost > st.flight_cost) st.body_hold.grow_past(st.handed_cost - st.flight_cost);
    st.flight_cost -= std::min(st.flight_cost, st.handed_cost);
    settle(st);
    return piece;
}

// The reader is done with the piece it had: its bytes are no longer held,
// and they come back to its client as window, never waiting for room (the
// window's charge held them), once half of the window has been done with,
// as nghttp2 gives windows back: a reader that takes each frame as it comes
// had its client sent a window update, a frame and a write, for each.
template <class Stream>
void H2Conn<Stream>::give_back(H2Stream& st) {
    st.flight_cost += std::exchange(st.handed_cost, 0);
    if (auto n = std::exchange(st.handed_size, 0); n > 0 && !dead_ && !st.closed) {
        auto before = nghttp2_session_get_stream_effective_recv_data_length(session_, st.id);
        nghttp2_session_consume_stream(session_, st.id, n);
        // When that gave the stream's window back, what the connection's has
        // to give goes in the same write.
        if (nghttp2_session_get_stream_effective_recv_data_length(session_, st.id) < before)
            give_connection_window(1);
        wake_writer();
    }
    give_window(st);
}

// A window given is room promised, charged when given. The window grows as
// its client uses it, as TCP's receive window grows: to twice what has come
// once as much as it is has come (its first window while nothing has), no
// more than kStreamWindow,
// never past what the content-length leaves to come. It grows as any charge
// does, room made for it when the account or the server's budget is short (a
// stream its handler reads is what the room is for); when none can be made
// it keeps what it has (what its reader is done with still comes back), and
// looks again once its client has sent as much once more.
template <class Stream>
void H2Conn<Stream>::give_window(H2Stream& st) {
    if (dead_ || st.closed || st.answered || st.body_done || !st.body_hold) {
        settle(st);
        return;
    }
    auto given = nghttp2_session_get_stream_effective_local_window_size(session_, st.id);
    if (given < 0) {  // nghttp2 knows it no more
        settle(st);
        return;
    }
    auto allowance = static_cast<std::uint64_t>(given);
    auto wanted = std::min<std::uint64_t>(2 * st.came, kStreamWindow);
    auto to_come = st.expected - std::min<std::uint64_t>(st.expected, open_window(st));
    // Doubled, not widened at every frame: each widening is a window update
    // of its own.
    if (wanted > allowance && (wanted >= 2 * allowance || wanted == kStreamWindow) && to_come > 0) {
        auto more = static_cast<std::size_t>(std::min<std::uint64_t>(wanted - allowance, to_come));
        bool taken = st.body_hold.grow_within(more);
        if (!taken && (!st.sought_in_vain || st.came >= st.vain_at + allowance)) {
            taken = st.body_hold.grow(more, true);
            st.sought_in_vain = !taken;
            if (!taken) st.vain_at = st.came;
        }
        if (taken) {
            if (nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, st.id,
                                                      static_cast<std::int32_t>(given + more)) ==
                0) {
                st.flight_cost += more;
                wake_writer();
            } else {
                st.body_hold.shrink(more);
            }
        }
    }
    settle(st);
}

// Gives back what has come on the connection since its window was last
// given, once it is at least `least`.
template <class Stream>
void H2Conn<Stream>::give_connection_window(std::int32_t least) {
    auto came = nghttp2_session_get_effective_recv_data_length(session_);
    if (came >= least) nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, came);
}

template <class Stream>
void H2Conn<Stream>::charge_reset() {
    auto now = std::chrono::steady_clock::now();
    std::chrono::duration<double> since = now - reset_refill_;
    reset_refill_ = now;
    reset_budget_ = std::min(kResetBurst, reset_budget_ + since.count() * kResetsPerSecond) - 1;
    if (reset_budget_ < 0 && !flooded_) {
        flooded_ = true;
        nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    }
}

// Closed to make room. The client is told with GOAWAY, which names the last
// stream whose request was started: streams after it were not, and the client
// may send them again on another connection; they are refused. The session
// ends once the streams up to it are answered and all has been written (see
// write_loop), then says goodbye and lingers (run), so that frames the client
// sends meanwhile do not reset the connection before it has read the GOAWAY.
template <class Stream>
void H2Conn<Stream>::leave() {
    if (dead_ || writing_done_ || flooded_) return;  // flooded_: GOAWAY is on its way
    leaving_ = true;
    flooded_ = true;  // no new stream starts
    goaway_last_ = last_started_;
    for (const auto& [id, st] : streams_)
        if (id > goaway_last_)
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
        else if (st->held_back)
            // Its body waits for room that this close is to make: cut.
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        else if (st->answer_sent)
            end_early(*st);  // answered: the rest of its request is not waited for
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, goaway_last_, NGHTTP2_NO_ERROR, nullptr, 0);
    wait_to_leave();
    wake_writer();
}

// A client that takes nothing of what is left to send (or sends nothing of
// a body a request waits for) is not waited for beyond kLeaveGrace: what is
// left of the streams the GOAWAY covers is cut, each with RST_STREAM, so that
// no client reads a cut answer as whole, and the goodbye follows
// (write_loop). One that takes nothing of that either within kGoodbyeGrace
// has its socket shut down. A handler still making the answer of a stream
// the GOAWAY covers is waited for: the server's own work, which would never
// have been chosen to make room while it ran.
template <class Stream>
void H2Conn<Stream>::wait_to_leave() {
    leave_timer_.expires_after(cut_ ? kGoodbyeGrace : kLeaveGrace);
    leave_timer_.async_wait([weak = this->weak_from_this()](error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->dead_ || self->writing_done_) return;
        if (!self->cut_) {
            for (const auto& [id, st] : self->active_)
                if (id <= self->goaway_last_ && !st->parked && !st->awaits_body && !st->held_back &&
                    !st->closed && !st->responded)
                    return self->wait_to_leave();
            self->cut_ = true;
            for (const auto& [id, st] : self->streams_)
                if (id <= self->goaway_last_)
                    nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id,
                                              NGHTTP2_CANCEL);
            self->wake_writer();
            return self->wait_to_leave();
        }
        auto& socket = beast::get_lowest_layer(self->stream_);
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        socket.cancel(ec);
    });
}

// Every stream the GOAWAY covers has ended.
template <class Stream>
bool H2Conn<Stream>::covered_done() const {
    return streams_.empty() || streams_.begin()->first > goaway_last_;
}

template <class Stream>
web::Task<void> H2Conn<Stream>::serve_stream(std::shared_ptr<H2Conn> self,
                                             std::shared_ptr<H2Stream> st) {
    struct Ended {
        H2Conn& c;
        H2Stream& st;
        ~Ended() {
            if (!st.parked) c.active_.erase(st.id);
        }
    } ended{*self, *st};
    if (st->admitted) {
        // The next one held back may start once this one has begun.
        self->admitting_ = false;
        asio::post(self->executor_, [self] { self->admit(); });
    }
    // Reset or refused before it got here, or past the last stream our
    // GOAWAY named: nothing is started for it.
    if (self->dead_ || st->closed || st->responded) co_return;
    if (self->leaving_ && st->id > self->goaway_last_) co_return;
    if (!st->admitted && (!self->waiting_.empty() || self->stalled())) {
        st->parked = true;
        self->waiting_.emplace(st->id, st);
        co_return;
    }
    self->last_started_ = std::max(self->last_started_, st->id);
    self->client_read_ = false;  // the next one waits for the client to read again
    // The first request of a session that had none: the grace of the rate
    // rule starts.
    if (auto* o = self->occupant(); o && self->active_.size() == 1) o->request_begins(true);
    auto& req = st->request;
    // The body may have come whole with the head, before this task ran.
    if (!st->body_done || !st->body.empty()) req.body = std::make_shared<H2Body<Stream>>(self, st);
    std::optional<web::Response> handled;
    {
        Occupant::Work work(self->occupant());
        handled = co_await call_handler(*self->handler_, req, st->stop);
    }
    if (!handled) co_return;
    auto res = std::move(*handled);
    // A streamed answer (a helper's output) is still the server's work.
    std::optional<Occupant::Work> streaming;
    if (res.stream) streaming.emplace(self->occupant());
    if (static_cast<unsigned>(res.status) < 200)  // no upgrades on HTTP/2
        res = web::Response::empty(http::status::internal_server_error);
    if (st->body_not_held) res = body_not_held();
    if (self->dead_ || st->closed || st->responded) co_return;
    bool head = req.method == http::verb::head;
    self->submit_response(*st, res, head);
    self->wake_writer();
    if (!res.stream || head) {
        self->drop_body(*st);
        co_return;
    }

    H2Writer<Stream> writer(self, st);
    bool failed = false;
    try {
        co_await res.stream(writer);
    } catch (const std::exception& e) {
        logger("vesk_web::server")->debug("Streamed response ended early: {}", diagnostic(e));
        failed = true;
    }
    if (self->dead_ || st->closed) co_return;
    self->drop_body(*st);
    if (failed) {
        nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, st->id,
                                  NGHTTP2_INTERNAL_ERROR);
    } else {
        st->out_done = true;
        nghttp2_session_resume_data(self->session_, st->id);
    }
    self->wake_writer();
}

template <class Stream>
web::Task<void> H2Conn<Stream>::write_loop() {
    auto self = this->shared_from_this();
    auto& batch = batch_;
    for (;;) {
        // What the client took since may let more go.
        resume_starved();
        admit();
        batch.clear();
        while (batch.size() < kWriteBatch) {
            const uint8_t* data = nullptr;
            auto n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                write_error_ = nghttp2_strerror(static_cast<int>(n));
                break;
            }
            if (n == 0) break;
            auto size = batch.size() + static_cast<std::size_t>(n);
            // Within the room taken for it (kBatchRoom), not twice as much.
            if (size > batch.capacity())
                reserve_block(batch,
                              std::max(size, std::min(2 * batch.capacity(), kBatchRoom - 1)));
            batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (auto* o = occupant()) o->answering(unsent_ > 0 || !waiting_.empty());
        settle_session();
        if (!batch.empty()) {
            error_code ec;
            co_await asio::async_write(stream_, asio::buffer(batch),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec && write_error_.empty()) write_error_ = ec.message();
            if (auto* o = occupant()) o->waiting();
        }
        if (!write_error_.empty()) break;
        if (!batch.empty()) continue;
        if (leaving_ && covered_done()) {
            left_ = true;  // all is written: the GOAWAY and the answers it covers
            break;
        }
        if (reading_done_) break;
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
        // Nothing to write: an idle session keeps no batch.
        web::release(batch);
        if (piece_bytes_ == 0) batch_room_ = 0;  // nor its room, unless a piece is on its way
        settle_session();
        co_await write_signal_.wait();
    }
    writing_done_ = true;
    // Ends a read still pending: nothing more will be answered.
    error_code ec;
    beast::get_lowest_layer(stream_).cancel(ec);
    writer_done_.notify();
}

// What the session holds beside its fixed part is charged to its client as
// it is held: nghttp2 keeps a field of a header block until it is whole (up
// to 64 KiB), and the batch and the answers waiting for their client are
// bounded by kWriteBatch and kPendingOutput; all of it is held already when
// it is counted. An idle session holds nghttp2's state and little else. Room
// is made for what it grows by as for any charge (its client's connections
// that wait on it, the largest holder's for the server's budget), so that
// sessions let in for their idle state and then answered do not leave their
// client's allowance overdrawn by their answers; what no room can be made for
// is counted all the same.
template <class Stream>
void H2Conn<Stream>::settle_session() {
    auto& charge = options_.charge;
    if (!charge || !*charge) return;
    settle_part(*charge, charged_, nghttp2_bytes_);
    if (answers_)
        settle_part(answers_, answers_charged_,
                    std::max(web::held_bytes(batch_), batch_room_) + unsent_owned_ + piece_room_);
}

template <class Stream>
void H2Conn<Stream>::settle_part(HoldCharge& charge, std::size_t& charged, std::size_t held) {
    if (held > charged) {
        if (!charge.grow(held - charged, true)) charge.grow_past(held - charged);
    } else {
        charge.shrink(charged - held);
    }
    charged = held;
}

// nghttp2's allocations, counted as the allocator gives them.
template <class Stream>
void* H2Conn<Stream>::nghttp2_malloc(std::size_t size, void* user) {
    auto* p = std::malloc(size);
    if (p) static_cast<H2Conn*>(user)->nghttp2_bytes_ += malloc_usable_size(p);
    return p;
}

template <class Stream>
void H2Conn<Stream>::nghttp2_free(void* p, void* user) {
    if (!p) return;
    static_cast<H2Conn*>(user)->nghttp2_bytes_ -= malloc_usable_size(p);
    std::free(p);
}

template <class Stream>
void* H2Conn<Stream>::nghttp2_calloc(std::size_t n, std::size_t size, void* user) {
    auto* p = std::calloc(n, size);
    if (p) static_cast<H2Conn*>(user)->nghttp2_bytes_ += malloc_usable_size(p);
    return p;
}

template <class Stream>
void* H2Conn<Stream>::nghttp2_realloc(void* p, std::size_t size, void* user) {
    auto& bytes = static_cast<H2Conn*>(user)->nghttp2_bytes_;
    auto before = p ? malloc_usable_size(p) : 0;
    auto* q = std::realloc(p, size);
    if (q)
        bytes += malloc_usable_size(q) - before;
    else if (size == 0)
        bytes -= before;
    return q;
}

template <class Stream>
void H2Conn<Stream>::finish(const std::string& error) {
    dead_ = true;
    error_code ec;
    beast::get_lowest_layer(stream_).close(ec);
    // The handlers still running lose their client.
    std::vector<std::shared_ptr<H2Stream>> running;
    for (auto& [id, st] : active_) running.push_back(st);
    for (auto& st : running) st->stop.stop();
    for (auto& [id, st] : streams_) {
        st->closed = true;
        st->body_signal.notify();
        st->out_signal.notify();
    }
    streams_.clear();
    waiting_.clear();
    starved_.clear();
    piece_wait_.reset();
    held_back_.reset();
    if (!error.empty()) throw Error(error);
}

template <class Stream>
web::Task<void> H2Conn<Stream>::run(std::string received) {
    auto self = this->shared_from_this();
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &H2Conn::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Conn::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Conn::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Conn::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Conn::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &H2Conn::on_frame_send);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // A stream's window is given as its handler takes its body (give_window):
    // a slow reader holds its client back instead of filling our memory.
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_mem mem{this, &H2Conn::nghttp2_malloc, &H2Conn::nghttp2_free, &H2Conn::nghttp2_calloc,
                    &H2Conn::nghttp2_realloc};
    // Closed streams stay known to nghttp2 (a small record each, no more
    // than the concurrent streams), so that a frame on one is answered as on
    // a closed stream rather than ignored; our own state goes as each closes.
    int rv = nghttp2_session_server_new3(&session_, callbacks, this, option, &mem);
    if (options_.charge && *options_.charge) answers_ = hold_->take(0, occupant());
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) throw Error(nghttp2_strerror(rv));

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 200},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialWindow},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderBytesLimit},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);

    asio::co_spawn(executor_, write_loop(), asio::detached);
    if (auto* o = occupant()) {
        auto leave = [weak = this->weak_from_this(), ex = executor_] {
            asio::post(ex, [weak] {
                if (auto self = weak.lock()) self->leave();
            });
        };
        o->on_leave(leave);
        // Chosen before it could be told how (serve_http2).
        if (o->leaving()) leave();
    }

    std::string error;
    std::string buf = std::move(received);
    for (;;) {
        auto n = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf.data()),
                                          buf.size());
        settle_session();
        // The connection's window is given back as frames come, whatever
        // becomes of them (padding and frames on closed streams too): what a
        // stream holds is bounded by its own window, charged, and a stream
        // whose handler waits for room must not hold up the others' data.
        if (n >= 0) give_connection_window(kConnectionStep);
        admit();
        wake_writer();
        if (n < 0) {
            error = nghttp2_strerror(static_cast<int>(n));
            break;
        }
        if (writing_done_ ||
            (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)))
            break;
        buf.resize(16384);
        error_code ec;
        auto got = co_await stream_.async_read_some(asio::buffer(buf),
                                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec != asio::error::eof && ec != asio::ssl::error::stream_truncated &&
                !writing_done_)
                error = ec.message();
            break;
        }
        buf.resize(got);
        if (auto* o = occupant()) o->waiting();
    }
    reading_done_ = true;
    wake_writer();
    while (!writing_done_) co_await writer_done_.wait();
    // A GOAWAY that tells an error (a header block nghttp2 could not decode,
    // a flood) is said goodbye with as well: closed at once with the rest of
    // what the client sends unread, the connection would be reset, and the
    // GOAWAY lost with it, before its client has read why.
    if (left_ || (!goaway_error_.empty() && write_error_.empty())) co_await end_and_linger(stream_);
    if (error.empty()) error = write_error_;
    if (error.empty()) error = goaway_error_;
    finish(error);
}

// A connection closed to make room (or refused for want of it) once its
// preface has come, before a session was made for it: its client is told as
// a session's is, with our SETTINGS (a server's first frame) and a GOAWAY that
// names no stream, so that it asks again for every request it sent; then
// goodbye. A few bytes on a connection that has sent nothing yet: the write
// does not wait on its client.
template <class Stream>
asio::awaitable<void> goaway_unserved(Stream& stream) {
    static constexpr unsigned char kFrames[] = {0,
                                                0,
                                                0,
                                                NGHTTP2_SETTINGS,
                                                0,
                                                0,
                                                0,
                                                0,
                                                0,
                                                0,
                                                0,
                                                8,
                                                NGHTTP2_GOAWAY,
                                                0,
                                                0,
                                                0,
                                                0,
                                                0,
                                                0,
                                                0,
                                                0,
                                                0,
                                                0,
                                                0,
                                                0,
                                                NGHTTP2_NO_ERROR};
    error_code ec;
    co_await asio::async_write(stream, asio::buffer(kFrames),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await end_and_linger(stream);
}

}  // namespace

template <class Stream>
asio::awaitable<void> serve_http2(Stream stream, std::string received, SharedHandler handler,
                                  ServeOptions options) {
    // Chosen to make room from now on, it is told so (goaway_unserved, then
    // H2Conn::leave): nothing shuts its socket down meanwhile. Each step
    // looks at whether it was chosen once it has said how it is told.
    auto* occupant = options.occupant.get();
    if (occupant) occupant->on_leave([] {});
    // While its client's allowance is full of what we work on, the session
    // waits for room before it starts; refused there, or closed to make room
    // meanwhile, it ends.
    std::unique_ptr<ExtraCharge> room;
    if (options.charge && *options.charge)
        room = co_await extra_room(options.charge, occupant, kHttp2Cost);
    else
        room = std::make_unique<ExtraCharge>(options.charge, kHttp2Cost);  // none: nothing counted
    if (!room || (occupant && occupant->leaving())) {
        co_await goaway_unserved(stream);
        co_return;
    }
    auto conn = std::make_shared<H2Conn<Stream>>(std::move(stream), std::move(handler), options,
                                                 std::move(room));
    if (!conn->charged()) throw Error("its client holds too much already");
    co_await conn->run(std::move(received));
}

template asio::awaitable<void> serve_http2(TlsStream, std::string, SharedHandler, ServeOptions);

}  // namespace vesk::server
