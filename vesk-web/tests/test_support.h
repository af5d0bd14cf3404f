// Helpers shared by the unit tests: run a coroutine to its end, and the
// process-wide configuration (stored once per test binary).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/config/config.h"
#include "web/http.h"

namespace vesk::test {

template <class T>
T run(web::Task<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    std::exception_ptr err;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        err = e;
        if (!e) out = std::move(v);
    });
    io.run();
    if (err) std::rethrow_exception(err);
    return std::move(*out);
}

// The live customisation the tests see; starts as the default one.
inline common::config::CustomizeConfig& customize() {
    static bool stored = [] {
        common::config::ConfigInner inner;
        inner.customize =
            std::make_shared<common::config::CustomizeConfig>(common::config::customize_default());
        common::config::store(std::move(inner));
        return true;
    }();
    (void)stored;
    return *common::config::get().customize;
}

}  // namespace vesk::test
