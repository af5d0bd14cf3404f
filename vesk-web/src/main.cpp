#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "args.h"
#include "common/config/config.h"
#include "common/password.h"
#include "common/process_spawn.h"
#include "common/utf8.h"
#include "connection/router.h"
#include "container/router.h"
#include "custom_rest/router.h"
#include "dhcp/router.h"
#include "ip_filter.h"
#include "log.h"
#include "login/router.h"
#include "nat/router.h"
#include "nwstatbar/mod.h"
#include "power_management/router.h"
#include "server/server.h"
#include "session_store.h"
#include "settings/router.h"
#include "status/router.h"
#include "swu/router.h"
#include "templates/templates.h"
#include "time_settings/router.h"
#include "top/router.h"
#include "vpn/router.h"
#include "web/router.h"
#include "web/session_layer.h"
#include "web/static_files.h"
#include "wlan/router.h"
#include "wwan/router.h"

#ifdef VESK_JEMALLOC
// Read by jemalloc at start. One arena: each arena keeps its own partly used
// pages, and a load spread over the workers' arenas left that many times the
// pages in use. Pages purged go back at once (MADV_DONTNEED), not lazily
// (MADV_FREE), which would leave them counted as ours until the system needs
// them.
extern "C" {
[[gnu::used]] const char* malloc_conf = "narenas:1,muzzy_decay_ms:0";
}
#endif

namespace {

namespace asio = boost::asio;
using namespace vesk;

[[noreturn]] void exit_now(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// Every feature module's router, in the order the top router merges them.
web::Router module_routers() {
    web::Router app;
    // connection, container, custom_rest, dhcp, login, nat, nwstatbar,
    // power_management, settings, status, swu, time_settings, top, vpn, wlan,
    // wwan: each module adds `app.merge(vesk::<module>::router());` here, in
    // this order, as it lands.
    app.merge(vesk::connection::router());
    app.merge(vesk::container::router());
    app.merge(vesk::custom_rest::router());
    app.merge(vesk::dhcp::router());
    app.merge(vesk::login::router());
    app.merge(vesk::nat::router());
    app.merge(vesk::nwstatbar::router());
    app.merge(vesk::power_management::router());
    app.merge(vesk::settings::router());
    app.merge(vesk::status::router());
    app.merge(vesk::swu::router());
    app.merge(vesk::time_settings::router());
    app.merge(vesk::top::router());
    app.merge(vesk::vpn::router());
    app.merge(vesk::wlan::router());
    app.merge(vesk::wwan::router());
    return app;
}

asio::awaitable<void> async_main(std::vector<std::string> argv,
                                 std::vector<asio::any_io_executor> workers) {
    // 1-2. Command line.
    if (argv.empty()) {
        std::fputs("vesk-web: empty argument vector\n", stderr);
        exit_now(2);
    }
    const std::string& program = argv.front();
    for (const auto& a : argv) {
        if (!common::is_valid_utf8(a)) {
            std::fprintf(stderr, "%s: argument is not valid UTF-8\n", program.c_str());
            exit_now(2);
        }
    }
    Args args;
    try {
        args = parse_args(std::span<const std::string>(argv).subspan(1));
    } catch (const ArgsError& e) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), e.what());
        exit_now(2);
    }
    if (args.help) {
        std::fputs(usage_text(program).c_str(), stderr);
        exit_now(0);
    }
    // GCC 12 false positive: a bound past any object in the inlined insert of "..." + string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
    ARGS.set(std::move(args), [](const Args& a) { return " " + debug_text(a); });
#pragma GCC diagnostic pop

    // 3. Logging.
    init_logging(ARGS.get().verbose, log_color_from_env());

    // 4. Password throttle.
    common::password::init();

    // 5. Sessions.
    auto store = std::make_shared<session_store::MemoryStore>();

    // 6. Configuration, and the page templates it is shown with.
    co_await common::config::load();
    templates::load();

    // 7. Router.
    // The client-address filter is outside the session layer: a refused
    // client gets no session.
    std::vector<web::Layer> route_layers{web::session_layer(store),
                                         ip_filter::ip_filter_middleware};
    web::Handler service =
        web::make_service(module_routers(), web::static_files(), std::move(route_layers));

    // 8. Serve for ever.
    const Args& a = ARGS.get();
    co_await server::run_server(std::move(service), a.listen_addr, a.tls_cert, a.tls_key,
                                std::move(workers));
}

}  // namespace

int main(int argc, char** argv) {
    // A helper that exits while we still write to its standard input must
    // give us EPIPE, not end the server. Children get SIGPIPE back at start.
    std::signal(SIGPIPE, SIG_IGN);
    // Each connection takes a descriptor: with the soft limit (1,024 under
    // systemd) they, not memory, would run short first. Helpers get it back.
    common::process::raise_descriptor_limit();
    std::vector<std::string> args(argv, argv + argc);
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    // One io_context per worker thread: a connection stays on the thread
    // that was given it, so serving a request hands nothing between threads.
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::any_io_executor> executors;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    std::vector<std::thread> workers;
    try {
        for (unsigned i = 0; i < threads; ++i) {
            contexts.push_back(std::make_unique<asio::io_context>(1));
            executors.push_back(contexts.back()->get_executor());
            keep_running.push_back(asio::make_work_guard(*contexts.back()));
        }
        asio::co_spawn(*contexts.front(), async_main(std::move(args), executors),
                       [](std::exception_ptr ep) {
                           if (!ep) return;
                           try {
                               std::rethrow_exception(ep);
                           } catch (const std::exception& e) {
                               std::fprintf(stderr, "vesk-web: %s\n", e.what());
                           }
                           exit_now(1);
                       });
        for (unsigned i = 1; i < threads; ++i)
            workers.emplace_back([ctx = contexts[i].get()] { ctx->run(); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        exit_now(1);
    }
    contexts.front()->run();
    for (auto& t : workers) t.join();
    return 0;
}
