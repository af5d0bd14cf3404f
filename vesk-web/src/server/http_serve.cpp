#include "server/http_serve.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>

#include "error/error.h"
#include "log.h"
#include "server/hangup_watch.h"
#include "web/authority.h"

namespace vesk::server {

Preface match_h2_preface(std::string_view received) {
    auto n = std::min(received.size(), kH2Preface.size());
    if (received.substr(0, n) != kH2Preface.substr(0, n)) return Preface::http1;
    return n == kH2Preface.size() ? Preface::http2 : Preface::incomplete;
}

void set_target(web::Request& request, std::string_view target) {
    request.target = std::string(target);
    // An absolute-form target routes by its path.
    if (!target.starts_with('/'))
        if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
            auto rest = target.substr(scheme + 3);
            auto start = rest.find_first_of("/?");
            target = start == std::string_view::npos ? std::string_view("/") : rest.substr(start);
            if (target.starts_with('?')) {
                request.path = "/";
                request.query = std::string(target.substr(1));
                return;
            }
        }
    auto q = target.find('?');
    request.path = std::string(target.substr(0, q));
    request.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

bool valid_host_field(std::string_view value) {
    // The port read as a number: one above 65535 names no server.
    return web::split_authority(value, 0).has_value();
}

asio::awaitable<bool> take_room(HoldCharge& charge, ClientHold& account, std::size_t n,
                                std::size_t own, std::function<bool()> gone, Occupant* occupant,
                                int hangup_fd) {
    if (n > account.limit() - std::min(own, account.limit())) co_return false;
    // A charge of no account could never take the overdraft.
    if (!charge) charge = account.take(0);
    auto ex = co_await asio::this_coro::executor;
    Occupant::HeldBack held(occupant);
    // The timer waited on now, on the strand.
    auto waiting = std::make_shared<std::weak_ptr<asio::steady_timer>>();
    std::optional<HangupWatch::Registration> watch;
    if (hangup_fd >= 0)
        watch.emplace(hangup_fd, [ex, waiting] {
            asio::post(ex, [waiting] {
                if (auto t = waiting->lock()) t->cancel();
            });
        });
    for (;;) {
        if (charge.grow(n, true)) co_return true;
        if (gone()) throw Error("the request has ended");
        if (account.overdraw(charge)) {
            charge.grow_past(n);
            co_return true;
        }
        auto timer =
            std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
        auto wait =
            account.wait_for_room(n, charge, [ex, weak = std::weak_ptr<asio::steady_timer>(timer)] {
                asio::post(ex, [weak] {
                    if (auto t = weak.lock()) t->cancel();
                });
            });
        if (wait) {
            // Its own allowance's shortage is its client's doing; the budget's
            // alone is not (see Occupant::HeldBack).
            held.for_budget(!wait->for_account());
            *waiting = timer;
            boost::system::error_code ec;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        } else {
            // Room came back, or the overdraft was released, since it was
            // looked at: looked at again once the strand's other work has run.
            co_await asio::post(ex, asio::use_awaitable);
        }
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) throw Error("the request has ended");
    }
}

asio::awaitable<bool> wait_for_account_room(Occupant* occupant, std::size_t n) {
    if (!occupant || occupant->leaving()) co_return false;
    auto door = Occupant::at_the_door(*occupant->account(), n);
    if (door == Occupant::Door::refused) co_return false;
    if (door == Occupant::Door::room) co_return true;
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    if (door == Occupant::Door::rejudge)
        timer->expires_after(std::chrono::milliseconds(Occupant::kRejudgeMs));
    std::weak_ptr<asio::steady_timer> weak = timer;
    // Set before the timer is cancelled: a wake that comes as the timer
    // expires is not lost.
    auto woken = std::make_shared<std::atomic<bool>>(false);
    auto wake = [ex, weak, woken] {
        woken->store(true);
        asio::post(ex, [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    };
    // Closed to make room meanwhile (it counts as idle): the wait ends. Its
    // connection's own way of leaving (an idle one's close_notify) is put
    // back after: it is set once per connection.
    struct Restore {
        Occupant* o;
        std::function<void()> before;
        ~Restore() { o->on_leave(std::move(before)); }
    } restore{occupant, occupant->on_leave(wake)};
    if (occupant->leaving()) co_return false;
    // Nothing is read while it waits: a client that has gone would be
    // noticed only once room came back, and take it from those still there.
    auto gone = std::make_shared<std::atomic<bool>>(false);
    std::optional<HangupWatch::Registration> watch;
    if (occupant->fd() >= 0)
        watch.emplace(occupant->fd(), [wake, gone] {
            gone->store(true);
            wake();
        });
    if (auto wait = occupant->account()->wait_for_room(n, wake)) {
        for (;;) {
            boost::system::error_code ec;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec || woken->load() || Occupant::worth_a_look(*occupant->account())) break;
            timer->expires_after(std::chrono::milliseconds(Occupant::kRejudgeMs));
        }
    }
    // It waited on the server, not on its client: its client's wait begins
    // now (the order in which waiting connections are closed).
    occupant->waiting();
    co_return !occupant->leaving() && !gone->load();
}

asio::awaitable<std::unique_ptr<ExtraCharge>> extra_room(std::shared_ptr<HoldCharge> charge,
                                                         Occupant* occupant, std::size_t n,
                                                         std::size_t held) {
    for (;;) {
        auto extra = std::make_unique<ExtraCharge>(charge, n, held);
        if (*extra) co_return extra;
        extra.reset();
        if (!co_await wait_for_account_room(occupant, n)) co_return nullptr;
    }
}

web::Response body_not_held() {
    auto res = web::Response::text(web::http::status::service_unavailable,
                                   "The request body is larger than this client may send now.\n");
    res.headers.set(web::http::field::retry_after, "5");
    return res;
}

bool peer_hung_up(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

long read_now(TlsStream& s, char* data, std::size_t size) {
    if (!s.tls()) {
        auto n = ::recv(s.next_layer().native_handle(), data, size, MSG_DONTWAIT);
        if (n > 0) return n;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    }
    ERR_clear_error();
    std::size_t n = 0;
    int r = SSL_read_ex(s.native_handle(), data, size, &n);
    if (r == 1) return static_cast<long>(n);
    return SSL_get_error(s.native_handle(), r) == SSL_ERROR_WANT_READ ? 0 : -1;
}

void log_serve_error(const ServeOptions& options, const std::exception& e) {
    auto* failure = dynamic_cast<const boost::system::system_error*>(&e);
    logger(options.log_target)
        ->trace("{}{}", options.error_prefix,
                failure ? failure->code().message() : log_escape(e.what()));
}

namespace {

asio::awaitable<std::optional<web::Response>> run_handler(const web::Handler& handler,
                                                          web::Request& request) {
    std::exception_ptr failure;
    try {
        co_return co_await handler(request);
    } catch (...) {
        failure = std::current_exception();
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
        logger("vesk_web::server")->trace("Request dropped: its client has gone");
        co_return std::nullopt;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        logger("vesk_web::server")->error("Request handler failed: {}", diagnostic(e));
    } catch (...) {
        logger("vesk_web::server")->error("Request handler failed");
    }
    co_return web::Response::empty(web::http::status::internal_server_error);
}

}  // namespace

asio::awaitable<std::optional<web::Response>> call_handler(const web::Handler& handler,
                                                           web::Request& request,
                                                           RequestStop& stop) {
    // No task of its own: that would cost a round through the scheduler for
    // every request.
    stop.running = true;
    struct Done {
        RequestStop& s;
        ~Done() { s.running = false; }
    } done{stop};
    auto res = co_await run_handler(handler, request);
    if (stop.stopped) co_return std::nullopt;
    co_return res;
}

template <class Stream>
asio::awaitable<void> serve_http(Stream stream, SharedHandler handler, ServeOptions options) {
    try {
        // Closed to make room while its first bytes come, its read ends, and
        // what has come by then decides: an HTTP/2 preface makes it a session
        // whose client is told (serve_http2), an HTTP/1.1 request one that
        // says goodbye (serve_http1); with neither it just closes. Past this,
        // an HTTP/1.1 connection is shut down as any connection is.
        auto* occupant = options.occupant.get();
        struct Stage {
            bool reading = true;  // the read below may be cancelled
            bool h2 = false;
        };
        auto stage = std::make_shared<Stage>();
        struct Done {
            Stage& s;
            ~Done() { s.reading = false; }
        } done{*stage};
        auto ex = co_await asio::this_coro::executor;
        if (occupant)
            occupant->on_leave(
                [ex, stage, socket = &stream.next_layer(), weak = occupant->weak_from_this()] {
                    asio::post(ex, [stage, socket, weak] {
                        auto o = weak.lock();
                        if (!o || stage->h2) return;
                        boost::system::error_code ec;
                        if (stage->reading)
                            socket->cancel(ec);
                        else
                            o->shut_down();
                    });
                });
        // Read until the first bytes are the preface or cannot become it.
        std::string received;
        for (;;) {
            char buf[64];
            boost::system::error_code ec;
            auto n = co_await stream.async_read_some(asio::buffer(buf),
                                                     asio::redirect_error(asio::use_awaitable, ec));
            received.append(buf, n);
            if (ec == asio::error::operation_aborted && occupant && occupant->leaving()) {
                // What has come, the preface perhaps, is taken as it stands.
                for (long got = 1; got > 0 && match_h2_preface(received) == Preface::incomplete;) {
                    got = read_now(stream, buf, sizeof buf);
                    if (got > 0) received.append(buf, static_cast<std::size_t>(got));
                }
                if (match_h2_preface(received) == Preface::incomplete) co_return;
                ec = {};
            }
            if (ec) {
                if (received.empty() &&
                    (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated))
                    co_return;  // closed without a request
                throw boost::system::system_error(ec);
            }
            auto preface = match_h2_preface(received);
            if (preface == Preface::http2) {
                stage->reading = false;
                stage->h2 = true;
                co_await serve_http2(std::move(stream), std::move(received), handler, options);
                co_return;
            }
            if (preface == Preface::http1) {
                stage->reading = false;
                co_await serve_http1(std::move(stream), std::move(received), handler, options);
                co_return;
            }
        }
    } catch (const std::exception& e) {
        log_serve_error(options, e);
    }
}

template asio::awaitable<void> serve_http(TlsStream, SharedHandler, ServeOptions);

}  // namespace vesk::server
