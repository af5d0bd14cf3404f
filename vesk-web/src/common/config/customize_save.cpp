#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "common/config/config.h"
#include "common/process.h"
#include "error/error.h"
#include "web/blocking.h"

namespace vesk::common::config {

namespace {

[[noreturn]] void throw_os_error() {
    int e = errno;
    throw Error(std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")");
}

// Writes next to the old file and renames over it, so a crash leaves either
// the old or the new content, never a torn file.
void write_file_atomically(const std::string& path, const std::string& data) {
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw_os_error();
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            errno = e;
            throw_os_error();
        }
        done += static_cast<std::size_t>(n);
    }
    int synced = ::fsync(fd);
    int e = errno;
    if (::close(fd) != 0 && synced == 0) {
        synced = -1;
        e = errno;
    }
    if (synced != 0) {
        ::unlink(tmp.c_str());
        errno = e;
        throw_os_error();
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        throw_os_error();
    }
}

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
