
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/config/load_parts.h"
#include "common/process.h"
#include "error/error.h"
#include "web/blocking.h"

namespace vesk::common::config {

namespace {

// One save at a time: the file, the persist step and the live value then
// always end up from the same save.
using SaveLock = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
SaveLock& save_lock() {
    static SaveLock lock(boost::asio::system_executor(), 1);
    return lock;
}

}  // namespace

boost::asio::awaitable<void> CustomizeConfig::save_customize(Customize value) {
    auto& lock = save_lock();
    co_await lock.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    struct Release {
        SaveLock& lock;
        ~Release() {
            lock.try_receive([](boost::system::error_code) {});
        }
    } release{lock};

    std::string data = serialize_customize(value);
    // The write blocks, so it runs off the request threads.
    auto write = [&data] { write_file_atomically(kCustomizePath, data); };
    co_await web::run_blocking(write);

    std::vector<std::string> persist{"persist_customize.sh"};
    co_await process::run_command(std::move(persist));

    auto next = std::make_shared<const Customize>(std::move(value));
    std::lock_guard guard(mutex_);
    current_ = std::move(next);
}

}  // namespace vesk::common::config
