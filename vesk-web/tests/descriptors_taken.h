// For tests of what happens when descriptors run out: every descriptor left
// under a limit of 256 is taken, and some given back a moment later from
// another thread, as connections closed to make room give theirs back. Meant
// for a death test's child: the limit stays lowered. The io_context the test
// runs its tasks on gets the descriptors of its timers first.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vesk::testing {

class DescriptorsTaken {
public:
    explicit DescriptorsTaken(boost::asio::io_context& io) {
        boost::asio::steady_timer first(io, std::chrono::milliseconds(0));
        first.async_wait([](auto) {});
        io.restart();
        io.run();
        rlimit rl{};
        ::getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    DescriptorsTaken(const DescriptorsTaken&) = delete;
    DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;
    ~DescriptorsTaken() { join(); }

    // Takes all that are left, and gives `n` back after `ms` (none when `ms`
    // is negative).
    void take_all(int give_back_after_ms, int n) {
        join();
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
        giver_ = std::thread([this, give_back_after_ms, n] {
            if (give_back_after_ms < 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(give_back_after_ms));
            for (int i = 0; i < n && !held_.empty(); ++i) {
                ::close(held_.back());
                held_.pop_back();
            }
        });
    }
    // Once those to be given back are.
    void join() {
        if (giver_.joinable()) giver_.join();
    }

private:
    std::vector<int> held_;
    std::thread giver_;
};

// The cases of a test of a shortage, each with every descriptor taken:
// `attempt` (what went wrong, or "" when it succeeded) must succeed when `n`
// are given back 300 or 1,500 ms later, and fail as `short_of` when none are.
// 0, or the number (1 to 3) of the first case that went otherwise.
inline int shortage_cases(boost::asio::io_context& io, int n,
                          const std::function<std::string()>& attempt,
                          const std::string& short_of) {
    DescriptorsTaken descriptors(io);
    const int given_back_after_ms[] = {-1, 300, 1500};
    for (int i = 0; i < 3; ++i) {
        descriptors.take_all(given_back_after_ms[i], n);
        auto wrong = attempt();
        descriptors.join();
        if (wrong != (given_back_after_ms[i] < 0 ? short_of : "")) return i + 1;
    }
    return 0;
}

}  // namespace vesk::testing
