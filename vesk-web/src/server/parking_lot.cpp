#include "server/parking_lot.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/client_executor.h"
#include "error/error.h"
#include "log.h"

namespace vesk::server {

namespace {
class ParkingLot;
struct Parked;
}  // namespace

// An HTTP/1.1 connection closed to make room while it waits for its client's
// next request says goodbye (close_notify, the end of our side, a linger:
// see end_and_linger): its client sees the connection end cleanly, and a
// request it sends meanwhile does not reset it. Shut down under it, the
// client saw a connection cut without close_notify, or a reset. One for each
// connection, from its first wait on; the room-maker calls leave() on any
// thread, once it has marked the connection as leaving.
struct IdleSlot {
    IdleSlot(ParkingLot* lot, int fd, asio::ip::tcp::endpoint peer)
        : lot(lot), fd(fd), peer(peer) {}
    void leave();
    ParkingLot* lot;
    int fd;  // the connection's, whichever socket holds it
    asio::ip::tcp::endpoint peer;
    // It waits for its client's next request (in the lot or on its way
    // there), rather than being served.
    std::atomic<bool> idle{false};
    // Under the lot's lock: its key in the lot while it is there, else 0.
    std::uint64_t parked = 0;
};

namespace {

using asio::ip::tcp;
using boost::system::error_code;

struct Parked {
    Parked(int fd, SSL* ssl, tcp protocol, SharedHandler handler, ServeOptions options)
        : fd(fd), ssl(ssl), protocol(protocol), handler(std::move(handler)),
          options(std::move(options)) {}
    Parked(const Parked&) = delete;
    Parked& operator=(const Parked&) = delete;
    ~Parked() {
        // The SSL object's socket BIO leaves the descriptor open.
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
    int fd;
    SSL* ssl;
    tcp protocol;
    SharedHandler handler;
    ServeOptions options;
};

// What ends it is logged as serve_http logs it.
asio::awaitable<void> serve_again(TlsStream stream, std::string received, SharedHandler handler,
                                  ServeOptions options) {
    ServeOptions told{std::nullopt, options.log_target, options.error_prefix};
    try {
        co_await serve_http1(std::move(stream), std::move(received), std::move(handler),
                             std::move(options));
    } catch (const std::exception& e) {
        log_serve_error(told, e);
    }
}

// `counted`: its descriptor's count, kept until its linger has it.
asio::awaitable<void> goodbye(TlsStream stream,
                              [[maybe_unused]] std::shared_ptr<HeldDescriptor> counted) {
    co_await end_and_linger(stream);
}

// Closed to make room while it waited: see IdleSlot. What it held goes now,
// but for its descriptor, which it holds until it has said goodbye.
void say_goodbye(TlsStream stream, const ServeOptions& options) {
    auto ex = stream.get_executor();
    asio::co_spawn(
        ex, goodbye(std::move(stream), options.occupant ? options.occupant->descriptor() : nullptr),
        asio::detached);
}

// Whether the connection, which waited for its client, has been closed to make
// room; from now on it is served again.
bool leaves(const ServeOptions& options) {
    if (options.idle) {
        options.idle->idle.store(false, std::memory_order_relaxed);
        // Pairs with the fence in IdleSlot::leave: either that sees it
        // served, or this sees it leaving.
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    return options.occupant && options.occupant->leaving();
}

void move_to_lot(TlsStream stream, SharedHandler handler, ServeOptions options);

// On the stream's strand, once the client has sent again or gone (or it
// was taken out of the lot to leave).
void serve_woken(TlsStream stream, SharedHandler handler, ServeOptions options) {
    if (leaves(options)) return say_goodbye(std::move(stream), options);
    // What has arrived goes to the new task: its first read need not wait
    // for a turn of its own.
    char data[4096];
    auto n = read_now(stream, data, sizeof data);
    if (n == 0) return park_connection(std::move(stream), std::move(handler), std::move(options));
    // An end or a failure (n < 0) is read again, and told, by the task.
    std::string received(data, static_cast<std::size_t>(std::max<long>(n, 0)));
    auto strand = stream.get_executor();
    spawn_stoppable(strand, [&](const std::shared_ptr<RequestStop>& stop) {
        options.stop = stop;
        return serve_again(std::move(stream), std::move(received), std::move(handler),
                           std::move(options));
    });
}

// A connection that has just become idle. Most are asked again within
// moments (a browser's next request, a client's keep-alive loop): a wait on
// the reactor, on the connection's strand, is the cheapest way to see it, and
// going through the lot would cost every such request a few more system calls
// and a change of thread. Only a connection idle for a second goes to the lot.
struct Waiting {
    Waiting(TlsStream s, SharedHandler h, ServeOptions o)
        : stream(std::move(s)), timer(stream.get_executor()), handler(std::move(h)),
          options(std::move(o)) {}
    TlsStream stream;
    asio::steady_timer timer;
    SharedHandler handler;
    ServeOptions options;
    bool to_lot = false;
};

constexpr auto kIdleBeforeLot = std::chrono::seconds(1);

class ParkingLot : public asio::io_context::service {
public:
    static inline asio::io_context::id id;

    explicit ParkingLot(asio::io_context& io) : service(io), io_(&io) {}

    void open() {
        std::lock_guard lock(mutex_);
        open_set();
    }

    void park(std::unique_ptr<Parked> p) {
        std::unique_lock lock(mutex_);
        if (shut_down_ || !open_set()) return;  // closes the connection
        // Closed to make room on its way here: IdleSlot::leave did not find
        // it in the lot, and it says goodbye now.
        if (p->options.occupant && p->options.occupant->leaving()) {
            lock.unlock();
            return send_back(std::move(p));
        }
        auto key = ++last_key_;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = key;
        if (::epoll_ctl(waiter_->native_handle(), EPOLL_CTL_ADD, p->fd, &ev) != 0) {
            logger("vesk_web::server")
                ->trace("Could not keep an idle connection: {}",
                        std::system_category().message(errno));
            return;
        }
        if (auto& slot = p->options.idle) slot->parked = key;
        parked_.emplace(key, std::move(p));
    }

    // Takes the connection out of the lot to leave, if it is there; from any
    // thread.
    bool take_leaving(IdleSlot& slot) {
        std::unique_ptr<Parked> p;
        {
            std::lock_guard lock(mutex_);
            if (!slot.parked || !waiter_) return false;
            p = take(slot.parked);
        }
        send_back(std::move(p));
        return true;
    }

private:
    // The watch on the set goes now: the reactor's services, created after
    // this one, are destroyed before it.
    void shutdown() override {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
        for (auto& [key, p] : parked_)
            if (p->options.idle) p->options.idle->parked = 0;
        parked_.clear();
        waiter_.reset();
    }

    // Under the lock.
    bool open_set() {
        if (waiter_) return true;
        int fd = ::epoll_create1(EPOLL_CLOEXEC);
        if (fd < 0) {
            logger("vesk_web::server")
                ->error("Could not keep idle connections: {}",
                        std::system_category().message(errno));
            return false;
        }
        waiter_.emplace(io_->get_executor(), fd);
        wait();
        return true;
    }

    // One wait at a time: a single thread takes what became ready.
    void wait() {
        waiter_->async_wait(asio::posix::stream_descriptor::wait_read, [this](error_code ec) {
            if (!ec) take_ready();
        });
    }

    void take_ready() {
        epoll_event events[64];
        int n = 0;
        do {
            n = ::epoll_wait(waiter_->native_handle(), events, 64, 0);
            for (int i = 0; i < n; ++i) {
                std::unique_ptr<Parked> p;
                {
                    std::lock_guard lock(mutex_);
                    p = take(events[i].data.u64);
                }
                if (p) send_back(std::move(p));
            }
        } while (n == 64);
        wait();
    }

    // To be served again (or to leave) on a new strand.
    void send_back(std::unique_ptr<Parked> p) {
        // Its client goes with it (see connection_executor).
        auto strand = common::connection_executor(
            io_->get_executor(),
            p->options.peer ? p->options.peer->address() : asio::ip::address());
        asio::post(strand, [strand, p = std::move(p)]() mutable { resume(strand, std::move(p)); });
    }

    // On the connection's new strand.
    template <class Strand>
    static void resume(const Strand& strand, std::unique_ptr<Parked> p) {
        tcp::socket socket(strand);
        error_code ec;
        socket.assign(p->protocol, p->fd, ec);
        if (ec) return;
        p->fd = -1;
        auto stream = p->ssl ? TlsStream::resume(std::move(socket), std::exchange(p->ssl, nullptr))
                             : TlsStream(std::move(socket));
        serve_woken(std::move(stream), std::move(p->handler), std::move(p->options));
    }

    // Under the lock: the connection parked under `key`, taken out of the
    // lot; null when it is no longer there. What epoll_wait returned was
    // read outside the lock, and the room-maker may have taken a connection
    // out to leave (take_leaving, on another thread) since: its event names
    // it by a key that is never used again, so it is found gone rather than
    // taken out and served twice, which freed its SSL object twice.
    std::unique_ptr<Parked> take(std::uint64_t key) {
        auto it = parked_.find(key);
        if (it == parked_.end()) return nullptr;
        auto p = std::move(it->second);
        parked_.erase(it);
        ::epoll_ctl(waiter_->native_handle(), EPOLL_CTL_DEL, p->fd, nullptr);
        if (p->options.idle) p->options.idle->parked = 0;
        return p;
    }

    asio::io_context* io_;
    std::mutex mutex_;
    bool shut_down_ = false;
    std::optional<asio::posix::stream_descriptor> waiter_;
    // Every parked connection, by the key its events carry.
    std::unordered_map<std::uint64_t, std::unique_ptr<Parked>> parked_;
    std::uint64_t last_key_ = 0;
};

// Every connection runs on the server's io_context.
ParkingLot& lot_of(const asio::any_io_executor& ex) {
    return asio::use_service<ParkingLot>(
        static_cast<asio::io_context&>(asio::query(ex, asio::execution::context)));
}

void move_to_lot(TlsStream stream, SharedHandler handler, ServeOptions options) {
    if (options.occupant && options.occupant->leaving())
        return say_goodbye(std::move(stream), options);
    auto& lot = lot_of(stream.get_executor());
    tcp protocol = tcp::v4();
    error_code ec;
    if (options.peer) {
        protocol = options.peer->protocol();
    } else {
        auto local = stream.next_layer().local_endpoint(ec);
        if (ec) return;
        protocol = local.protocol();
    }
    auto released = stream.release(ec);
    if (ec) return;
    lot.park(std::make_unique<Parked>(released.fd, released.ssl, protocol, std::move(handler),
                                      std::move(options)));
}

}  // namespace

void IdleSlot::leave() {
    if (lot->take_leaving(*this)) return;  // it says goodbye on its strand
    // Pairs with the fence in leaves().
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // On its way to the lot, where it sees that it leaves (ParkingLot::park).
    if (idle.load(std::memory_order_relaxed)) return;
    // Being served: shut down, as the room-maker does without a slot. The
    // connection may have closed its descriptor since, and another file taken
    // its number: only its own socket is shut down.
    asio::ip::tcp::endpoint now;
    socklen_t len = static_cast<socklen_t>(now.capacity());
    if (::getpeername(fd, now.data(), &len) != 0) return;
    now.resize(len);
    if (now == peer) ::shutdown(fd, SHUT_RDWR);
}

void open_parking_lot(const asio::any_io_executor& ex) { lot_of(ex).open(); }

void park_connection(TlsStream stream, SharedHandler handler, ServeOptions options) {
    options.stop = nullptr;
    if (options.occupant && !options.idle) {
        error_code ec;
        auto peer = stream.next_layer().remote_endpoint(ec);
        if (!ec) {
            auto slot =
                std::make_shared<IdleSlot>(&lot_of(stream.get_executor()), native_fd(stream), peer);
            options.occupant->on_leave([slot] { slot->leave(); });
            options.idle = std::move(slot);
        }
    }
    if (options.idle) options.idle->idle.store(true, std::memory_order_relaxed);
    auto w = std::make_shared<Waiting>(std::move(stream), std::move(handler), std::move(options));
    // Both handlers run on the strand: the first to run decides.
    w->stream.next_layer().async_wait(tcp::socket::wait_read, [w](error_code ec) {
        if (w->to_lot)
            return move_to_lot(std::move(w->stream), std::move(w->handler), std::move(w->options));
        if (ec) return;
        w->timer.cancel();
        serve_woken(std::move(w->stream), std::move(w->handler), std::move(w->options));
    });
    w->timer.expires_after(kIdleBeforeLot);
    w->timer.async_wait([w](error_code ec) {
        if (ec || !w->stream.next_layer().is_open()) return;
        // Its wait ends at once, and moves it.
        w->to_lot = true;
        w->stream.next_layer().cancel(ec);
    });
}

}  // namespace vesk::server
