#include "server/server.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "error/error.h"
#include "log.h"
#include "server/http_serve.h"
#include "server/http_upgrade.h"
#include "server/parking_lot.h"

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

web::Task<void> connection_task(tcp::socket socket, tcp::endpoint peer,
                                std::optional<TlsContext> tls,
                                std::shared_ptr<const web::Handler> service,
                                std::shared_ptr<RequestStop> stop) {
    try {
        co_await serve_connection(std::move(socket), peer, std::move(tls), std::move(service),
                                  std::move(stop));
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

struct CacheFlush {
    std::mutex mutex;
    std::condition_variable all_in;
    unsigned arrived = 0;
    unsigned workers = 0;
};

// A thread's cache can only be emptied by that thread. A worker that has
// emptied its own waits a moment for the others: meanwhile it cannot take
// another worker's share of the posted flushes.
void flush_thread_cache(const std::shared_ptr<CacheFlush>& flush) {
    ::mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
    std::unique_lock lock(flush->mutex);
    if (++flush->arrived >= flush->workers) {
        flush->all_in.notify_all();
        lock.unlock();
        purge_free_pages();
        return;
    }
    flush->all_in.wait_for(lock, std::chrono::milliseconds(2),
                           [&] { return flush->arrived >= flush->workers; });
}
#endif

// What a burst of requests freed stays with the allocator unless it is handed
// back: in the caches of the threads that served it, where the objects cached
// keep whole pages in use, and in the free pages themselves.
web::Task<void> return_free_memory([[maybe_unused]] unsigned workers) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    for (;;) {
        timer.expires_after(std::chrono::seconds(5));
        co_await timer.async_wait(asio::use_awaitable);
#ifdef VESK_JEMALLOC
        purge_free_pages();
        auto flush = std::make_shared<CacheFlush>();
        flush->workers = workers;
        for (unsigned i = 0; i < flush->workers; ++i)
            asio::post(ex, [flush] { flush_thread_cache(flush); });
#else
        ::malloc_trim(0);
#endif
    }
}

}  // namespace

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
                                 std::shared_ptr<RequestStop> stop) {
    ServeOptions served{peer, kTarget, "Got error serving client: "};
    served.stop = std::move(stop);
    if (!tls) {
        co_await serve_http(TlsStream(std::move(socket)), std::move(service), served);
        co_return;
    }
    auto byte = co_await peek_first_byte(socket);
    if (classify_first_byte(byte) == FirstByte::tls_handshake) {
        auto stream = co_await accept_tls(*tls, std::move(socket));
        served.tls = true;
        co_await serve_http(std::move(stream), std::move(service), served);
        co_return;
    }
    static const auto redirect =
        std::make_shared<const web::Handler>(web::Handler(&redirect_service));
    co_await serve_http(TlsStream(std::move(socket)), redirect,
                        ServeOptions{std::nullopt, "vesk_web::server::http_upgrade",
                                     "Got error redirecting to https: "});
}

web::Task<void> accept_loop(tcp::acceptor& acceptor, std::optional<TlsContext> tls,
                            std::shared_ptr<const web::Handler> service) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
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
            logger(kTarget)->error("Could not accept client!: {}",
                                   std::system_category().message(err));
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                // Out of descriptors or memory: give running connections time to end.
                asio::steady_timer pause(ex, std::chrono::milliseconds(100));
                co_await pause.async_wait(asio::use_awaitable);
            }
            continue;
        }
        // Nagle's algorithm would hold the last segment of an answer until
        // the client acknowledged the one before, which a client delays by
        // ~40 ms: each new TLS connection's first answer waited behind the
        // session tickets. Answers go out in few large writes, and a streamed
        // one wants each piece sent at once.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto peer = to_endpoint(addr);
        // Every connection gets its own strand: its tasks never run in parallel.
        tcp::socket socket(asio::make_strand(ex));
        error_code ec;
        socket.assign(peer.protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            logger(kTarget)->error("Could not accept client!: {}", ec.message());
            continue;
        }
        // Started from a post, not from here: co_spawn would run the task
        // inline up to its first wait, so this loop would do the first
        // flight of every handshake (its costliest part) on its own and no
        // two handshakes would start at once.
        auto strand = socket.get_executor();
        asio::post(strand, [socket = std::move(socket), peer, tls, service]() mutable {
            auto strand = socket.get_executor();
            spawn_stoppable(strand, [&](const std::shared_ptr<RequestStop>& stop) {
                return connection_task(std::move(socket), peer, std::move(tls),
                                       std::move(service), stop);
            });
        });
    }
}

web::Task<void> run_server(web::Handler service, tcp::endpoint listen, std::string tls_cert,
                           std::string tls_key, unsigned workers) {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex);
    try {
        int fd = bind_listener(listen);
        error_code ec;
        acceptor.assign(listen.protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            throw std::system_error(ec.value(), std::system_category());
        }
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "Could not bind VESK Web port: %s\n", e.code().message().c_str());
        std::fflush(nullptr);
        std::_Exit(1);
    }

    std::optional<TlsContext> tls;
    try {
        tls.emplace(setup_tls(tls_cert, tls_key));
    } catch (const std::exception& e) {
        logger(kTarget)->warn("Could not setup TLS: {}", diagnostic(e));
    }
    open_parking_lot(ex);
    asio::co_spawn(ex, return_free_memory(workers), asio::detached);
    co_await accept_loop(acceptor, std::move(tls),
                         std::make_shared<const web::Handler>(std::move(service)));
}

}  // namespace vesk::server
