#include "server/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <system_error>

#include "common/client_executor.h"
#include "error/error.h"
#include "log.h"
#include "server/client_hold.h"
#include "server/http_serve.h"
#include "server/http_upgrade.h"
#include "server/parking_lot.h"
#include "web/blocking.h"

#ifdef VESK_JEMALLOC
// jemalloc's control interface (its header is not installable beside the
// device's library in a cross build).
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
                       std::size_t newlen);
#endif

namespace vesk::server {

namespace {

using asio::ip::tcp;
using boost::system::error_code;

constexpr const char* kTarget = "vesk_web::server";

[[noreturn]] void throw_errno() { throw std::system_error(errno, std::system_category()); }

tcp::endpoint to_endpoint(const sockaddr_storage& addr) {
    tcp::endpoint ep;
    std::memcpy(ep.data(), &addr, std::min(sizeof addr, static_cast<std::size_t>(ep.capacity())));
    ep.resize(addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    return ep;
}

// Waits for the first byte without taking it from the socket.
web::Task<unsigned char> peek_first_byte(tcp::socket& socket) {
    for (;;) {
        unsigned char byte = 0;
        auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK);
        if (n == 1) co_return byte;
        if (n == 0) throw Error("Connection closed before sending anything");
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) throw_errno();
        co_await socket.async_wait(tcp::socket::wait_read, asio::use_awaitable);
    }
}

web::Task<web::Response> redirect_service(web::Request& req) {
    co_return http_upgrade_redirect(redirect_host(req.headers, req.target), req.target);
}

// The io_contexts that serve connections, each run by one thread, the TLS
// context each uses (none: plain HTTP), and how many connections each holds.
struct Workers {
    Workers(std::vector<asio::any_io_executor> ex, std::vector<std::optional<TlsContext>> t)
        : executors(std::move(ex)), tls(std::move(t)), connections(executors.size()) {}
    // The worker with the fewest connections; `self` while none has fewer.
    std::size_t pick(std::size_t self) const {
        std::size_t best = self;
        for (std::size_t i = 0; i < connections.size(); ++i)
            if (connections[i].load(std::memory_order_relaxed) <
                connections[best].load(std::memory_order_relaxed))
                best = i;
        return best;
    }
    std::vector<asio::any_io_executor> executors;
    std::vector<std::optional<TlsContext>> tls;
    std::vector<std::atomic<unsigned>> connections;
    AcceptFailures accept_failures;
};

// Counts a connection as worker `index`'s until the tally is let go.
std::shared_ptr<void> count_connection(std::shared_ptr<Workers> workers, std::size_t index) {
    workers->connections[index].fetch_add(1, std::memory_order_relaxed);
    return {nullptr, [workers = std::move(workers), index](void*) {
                workers->connections[index].fetch_sub(1, std::memory_order_relaxed);
            }};
}

web::Task<void> connection_task(tcp::socket socket, tcp::endpoint peer,
                                std::optional<TlsContext> tls,
                                std::shared_ptr<const web::Handler> service,
                                std::shared_ptr<RequestStop> stop, std::shared_ptr<void> tally,
                                std::shared_ptr<HoldCharge> charge,
                                std::shared_ptr<Occupant> occupant) {
    try {
        co_await serve_connection(std::move(socket), peer, std::move(tls), std::move(service),
                                  std::move(stop), std::move(tally), std::move(charge),
                                  std::move(occupant));
    } catch (const std::exception& e) {
        std::ostringstream address;
        address << peer;
        logger(kTarget)->trace("Got error serving {}: {}", address.str(), diagnostic(e));
    } catch (...) {
        logger(kTarget)->trace("Got error serving connection");
    }
}

#ifdef VESK_JEMALLOC
void purge_free_pages() {
    // 4096 stands for every arena.
    ::mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

// A thread's cache can only be emptied by that thread; the last worker to
// have emptied its own gives the freed pages back.
void flush_thread_cache(const std::shared_ptr<std::atomic<std::size_t>>& left) {
    ::mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
    if (left->fetch_sub(1) == 1) purge_free_pages();
}
#endif

// What a burst of requests freed stays with the allocator unless it is handed
// back: in the caches of the threads that served it, where the objects cached
// keep whole pages in use, and in the free pages themselves.
web::Task<void> return_free_memory([[maybe_unused]] std::vector<asio::any_io_executor> workers) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    for (;;) {
        timer.expires_after(std::chrono::seconds(5));
        co_await timer.async_wait(asio::use_awaitable);
#ifdef VESK_JEMALLOC
        purge_free_pages();
        auto left = std::make_shared<std::atomic<std::size_t>>(workers.size());
        for (const auto& worker : workers) asio::post(worker, [left] { flush_thread_cache(left); });
#else
        ::malloc_trim(0);
#endif
    }
}

}  // namespace

void AcceptFailures::failed(const std::string& reason, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    ++untold_;
    pending_.store(true, std::memory_order_relaxed);
    if (told_ && now - last_line_ < std::chrono::seconds(1)) return;
    if (untold_ == 1)
        logger(kTarget)->error("Could not accept client!: {}", reason);
    else
        logger(kTarget)->error("Could not accept client!: {} ({} times since the last report)",
                               reason, untold_);
    untold_ = 0;
    failing_ = told_ = true;
    last_line_ = now;
}

void AcceptFailures::accepted(Clock::time_point now) {
    if (!pending_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    if (!failing_ && untold_ == 0) {
        pending_.store(false, std::memory_order_relaxed);
        return;
    }
    // Failures since a line less than a second old wait for the next one.
    if (!failing_ && now - last_line_ < std::chrono::seconds(1)) return;
    logger(kTarget)->warn("Accepting clients again ({} failed accepts since the last report)",
                          untold_);
    untold_ = 0;
    failing_ = false;
    pending_.store(false, std::memory_order_relaxed);
    last_line_ = now;
}

FirstByte classify_first_byte(unsigned char byte) {
    return byte == 0x16 ? FirstByte::tls_handshake : FirstByte::plain_http;
}

int bind_listener(const tcp::endpoint& endpoint) {
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_errno();
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
        ::listen(fd, 1024) != 0) {
        int saved = errno;
        ::close(fd);
        throw std::system_error(saved, std::system_category());
    }
    return fd;
}

web::Task<void> serve_connection(tcp::socket socket, tcp::endpoint peer,
                                 std::optional<TlsContext> tls,
                                 std::shared_ptr<const web::Handler> service,
                                 std::shared_ptr<RequestStop> stop, std::shared_ptr<void> tally,
                                 std::shared_ptr<HoldCharge> charge,
                                 std::shared_ptr<Occupant> occupant) {
    ServeOptions served{peer, kTarget, "Got error serving client: "};
    served.stop = std::move(stop);
    served.tally = std::move(tally);
    served.charge = std::move(charge);
    served.occupant = std::move(occupant);
    if (served.charge && !*served.charge) {
        // Accepted while its client's allowance was full of what we work on:
        // nothing is read, and no handshake begun, before there is room.
        // The accept found none a moment ago: it waits before it looks again.
        auto* o = served.occupant.get();
        while (!*served.charge) {
            if (!co_await wait_for_account_room(o, kConnectionCost + kHttp1Cost))
                throw Error("its client holds too much already");
            *served.charge = o->account()->take(kConnectionCost + kHttp1Cost, o, true);
        }
        served.charge->shrink(kHttp1Cost);
    }
    if (!tls) {
        co_await serve_http(TlsStream(std::move(socket)), std::move(service), served);
        co_return;
    }
    auto byte = co_await peek_first_byte(socket);
    if (classify_first_byte(byte) == FirstByte::tls_handshake) {
        // OpenSSL's handshake state is charged while the handshake runs; it
        // waits for room as a new connection does.
        auto handshake = co_await extra_room(served.charge, served.occupant.get(), kHandshakeCost);
        if (!handshake) throw Error("its client holds too much already");
        auto stream = co_await accept_tls(*tls, std::move(socket));
        handshake.reset();
        served.tls = true;
        co_await serve_http(std::move(stream), std::move(service), served);
        co_return;
    }
    static const auto redirect =
        std::make_shared<const web::Handler>(web::Handler(&redirect_service));
    ServeOptions redirecting{std::nullopt, "vesk_web::server::http_upgrade",
                             "Got error redirecting to https: "};
    redirecting.host_rule = false;
    redirecting.tally = std::move(served.tally);
    redirecting.charge = std::move(served.charge);
    redirecting.occupant = std::move(served.occupant);
    co_await serve_http(TlsStream(std::move(socket)), redirect, std::move(redirecting));
}

using AskToWait = std::function<std::shared_ptr<RoomWait>(std::function<void()>)>;

// Waits until the wait `ask` makes (null: none is needed) is woken, or
// `most` has passed: a wake may meet an executor of several threads before
// the wait has begun, and what is waited for may come about unannounced.
// Callers pass a named function: GCC 12 mishandles temporaries made within a
// co_await's operand.
web::Task<void> woken_or_after(const AskToWait& ask, std::chrono::milliseconds most) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, most);
    auto woken = std::make_shared<std::atomic<bool>>(false);
    auto wait = ask([ex, woken, weak = std::weak_ptr<asio::steady_timer>(timer)] {
        woken->store(true);
        asio::post(ex, [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    });
    if (!wait || woken->load()) co_return;
    error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Lets a new connection in (Occupant::enter); false when it is refused.
// While the descriptors closed for it are still held, it waits for them on
// its own: the accept loop goes on, and each newcomer after it has room made
// for it at once. It asks again at least every kRejudgeMs, as a wait at the
// door does: some connection may have come to wait on its client meanwhile.
web::Task<bool> let_in(Occupant& occupant) {
    for (;;) {
        auto entry = Occupant::Entry::coming;
        AskToWait enter = [&](std::function<void()> wake) {
            std::shared_ptr<RoomWait> coming;
            entry = occupant.enter(std::move(wake), coming);
            return coming;
        };
        co_await woken_or_after(enter, std::chrono::milliseconds(Occupant::kRejudgeMs));
        if (entry != Occupant::Entry::coming) co_return entry == Occupant::Entry::in;
    }
}

// Gives a connection let in to the worker that holds the fewest, once room
// in its client's account is taken for it.
void hand_over(int fd, tcp::endpoint peer, std::shared_ptr<Occupant> occupant,
               const std::shared_ptr<const web::Handler>& service,
               const std::shared_ptr<Workers>& workers, std::size_t self) {
    auto account = occupant->account();
    auto charge = account->take(kConnectionCost + kHttp1Cost, occupant.get(), true);
    if (charge) {
        charge.shrink(kHttp1Cost);
    } else if (Occupant::at_the_door(*account, kConnectionCost + kHttp1Cost) ==
               Occupant::Door::refused) {
        ::close(fd);
        return;
    }
    // Otherwise its client's allowance is full of what we work on: it
    // waits for room, unread (see serve_connection).
    // Nagle's algorithm would hold the last segment of an answer until
    // the client acknowledged the one before, which a client delays by
    // ~40 ms: each new TLS connection's first answer waited behind the
    // session tickets. Answers go out in few large writes, and a streamed
    // one wants each piece sent at once.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto chosen = workers->pick(self);
    // Every connection gets its own strand: its tasks never run in
    // parallel. The executor tells the command runner whose they are.
    tcp::socket socket(common::connection_executor(workers->executors[chosen], peer.address()));
    error_code ec;
    socket.assign(peer.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        workers->accept_failures.failed(ec.message(), AcceptFailures::Clock::now());
        return;
    }
    workers->accept_failures.accepted(AcceptFailures::Clock::now());
    // Started from a post, not from here: co_spawn would run the task
    // inline up to its first wait, so the accept loop would do the first
    // flight of every handshake (its costliest part) on its own and no
    // two handshakes would start at once.
    auto strand = socket.get_executor();
    asio::post(strand, [socket = std::move(socket), peer, tls = workers->tls[chosen], service,
                        tally = count_connection(workers, chosen),
                        charge = std::make_shared<HoldCharge>(std::move(charge)),
                        occupant = std::move(occupant)]() mutable {
        occupant->keep_charge(charge);
        auto strand = socket.get_executor();
        spawn_stoppable(strand, [&](const std::shared_ptr<RequestStop>& stop) {
            return connection_task(std::move(socket), peer, std::move(tls), std::move(service),
                                   stop, std::move(tally), std::move(charge), std::move(occupant));
        });
    });
}

// A newcomer that waits for the descriptors closed for it, then is handed
// over; closed, unread, when it is refused after all.
web::Task<void> wait_to_enter(int fd, tcp::endpoint peer, std::shared_ptr<Occupant> occupant,
                              std::shared_ptr<const web::Handler> service,
                              std::shared_ptr<Workers> workers, std::size_t self) {
    bool in = co_await let_in(*occupant);
    if (!in) {
        // Closed before its count goes: the count is never below what is
        // held.
        ::close(fd);
        co_return;
    }
    hand_over(fd, peer, std::move(occupant), service, workers, self);
}

// Accepts for ever, as worker `self`, and gives each connection to the worker
// that holds the fewest, keeping it while none holds fewer than this one: the
// other workers accept on the same listener, and whoever wakes first for a
// burst of connections would otherwise keep them all.
web::Task<void> accept_into(tcp::acceptor& acceptor, std::shared_ptr<const web::Handler> service,
                            std::shared_ptr<Workers> workers, std::size_t self) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        // As many newcomers wait for room as may: the next connections wait
        // in the listener's queue until one of them is let in or a
        // descriptor is given back.
        bool full = true;
        AskToWait accepting = [&](std::function<void()> wake) {
            auto wait = wait_to_accept(std::move(wake));
            full = wait != nullptr;
            return wait;
        };
        while (full)
            co_await woken_or_after(accepting, std::chrono::milliseconds(Occupant::kRejudgeMs));
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
                co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::use_awaitable);
                continue;
            }
            workers->accept_failures.failed(std::system_category().message(err),
                                            AcceptFailures::Clock::now());
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                // Out of descriptors or memory: a connection that lingers
                // after its close, or one that waits on its client, makes
                // room, or running ones are given time to end.
                // What other work holds is given back unannounced: looked
                // at again after a pause in any case.
                bool made = (err == EMFILE || err == ENFILE) && make_room_for_a_descriptor();
                auto most = std::chrono::milliseconds(100);
                if (made) {
                    AskToWait given_back = wait_for_a_descriptor;
                    co_await woken_or_after(given_back, most);
                } else {
                    asio::steady_timer pause(ex, most);
                    co_await pause.async_wait(asio::use_awaitable);
                }
            }
            continue;
        }
        auto peer = to_endpoint(addr);
        // Room is made for one more connection (a descriptor to spare, and
        // room in its client's account for a request on it) from connections
        // that wait on their clients; when none can be closed it is refused
        // before anything is spent on it.
        auto occupant = Occupant::arrive(ClientHold::of(peer.address()), fd, peer);
        std::shared_ptr<RoomWait> unused;
        switch (occupant->enter(nullptr, unused)) {
            case Occupant::Entry::in:
                hand_over(fd, peer, std::move(occupant), service, workers, self);
                break;
            case Occupant::Entry::coming:
                // What was closed for it is still held: it waits for that
                // on its own, as the next newcomers are taken.
                asio::co_spawn(ex, wait_to_enter(fd, peer, std::move(occupant), service, workers,
                                                 self),
                               asio::detached);
                break;
            case Occupant::Entry::refused:
                ::close(fd);
                break;
        }
        // Lets the connection's handshake start before the next accept.
        co_await asio::post(ex, asio::use_awaitable);
    }
}

web::Task<void> accept_loop(tcp::acceptor& acceptor, std::optional<TlsContext> tls,
                            std::shared_ptr<const web::Handler> service) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::optional<TlsContext>> contexts;
    contexts.push_back(std::move(tls));
    auto here =
        std::make_shared<Workers>(std::vector<asio::any_io_executor>{ex}, std::move(contexts));
    co_await accept_into(acceptor, std::move(service), std::move(here), 0);
}

web::Task<void> run_server(web::Handler service, tcp::endpoint listen, std::string tls_cert,
                           std::string tls_key, std::vector<asio::any_io_executor> workers) {
    auto ex = co_await asio::this_coro::executor;
    if (workers.empty()) workers.push_back(ex);
    // Every worker accepts on the one listener, through a descriptor of its
    // own: a connection needs no other thread to be taken and served.
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    try {
        int fd = bind_listener(listen);
        for (const auto& worker : workers) {
            int own = acceptors.empty() ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (own < 0) throw_errno();
            acceptors.push_back(std::make_unique<tcp::acceptor>(worker));
            error_code ec;
            acceptors.back()->assign(listen.protocol(), own, ec);
            if (ec) {
                ::close(own);
                throw std::system_error(ec.value(), std::system_category());
            }
        }
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "Could not bind VESK Web port: %s\n", e.code().message().c_str());
        std::fflush(nullptr);
        std::_Exit(1);
    }

    // A TLS context for each worker when there are several: one shared by
    // all would have them queue on OpenSSL's locks at every handshake.
    std::vector<std::optional<TlsContext>> tls(workers.size());
    try {
        for (std::size_t i = 0; i < workers.size(); ++i) {
            tls[i].emplace(setup_tls(tls_cert, tls_key, workers.size() > 1));
            if (i > 0) share_ticket_keys(*tls[0], *tls[i]);
        }
    } catch (const std::exception& e) {
        logger(kTarget)->warn("Could not setup TLS: {}", diagnostic(e));
        for (auto& context : tls) context.reset();
    }
    for (const auto& worker : workers) open_parking_lot(worker);
    set_room_limits(device_room_limits());
    web::set_descriptor_room(&make_room_for_a_descriptor);
    asio::co_spawn(ex, return_free_memory(workers), asio::detached);
    auto shared = std::make_shared<const web::Handler>(std::move(service));
    auto load = std::make_shared<Workers>(workers, std::move(tls));
    for (std::size_t i = 1; i < acceptors.size(); ++i)
        asio::co_spawn(workers[i], accept_into(*acceptors[i], shared, load, i), asio::detached);
    co_await asio::co_spawn(workers[0], accept_into(*acceptors[0], shared, load, 0),
                            asio::use_awaitable);
}

}  // namespace vesk::server
