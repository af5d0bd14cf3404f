/*
 * Checks that run_blocking runs a job on a thread other than the caller's and hands back its
 * value, its completion or its exception. It also checks that jobs which sleep run side by side
 * rather than one after another. The first three tasks go through run_task one at a time. The
 * growth test spawns 64 coroutines on one io_context, and they share two atomics that record the
 * peak number of jobs running at once.
 */
#include "web/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../run_task.h"

namespace blocking_test {
namespace {

using namespace vesk::web;
using vesk::testing::run_task;

Task<std::thread::id> pool_thread() {
    auto job = [] { return std::this_thread::get_id(); };
    co_return co_await run_blocking(std::move(job));
}

Task<int> failing() {
    auto job = []() -> int { throw std::runtime_error("disk gone"); };
    co_return co_await run_blocking(std::move(job));
}

Task<int> void_then_value() {
    int n = 0;
    // n is captured by reference and the job writes 41 before the coroutine resumes, so the task
    // returns 41 + 1 = 42.
    auto job = [&n] { n = 41; };
    co_await run_blocking(std::move(job));
    co_return n + 1;
}

TEST(BlockingPool, RunsOffTheCallingThreadAndReturns) {
    EXPECT_NE(run_task(pool_thread()), std::this_thread::get_id());
    EXPECT_EQ(run_task(void_then_value()), 42);
    EXPECT_THROW(run_task(failing()), std::runtime_error);
}

std::atomic<int> running{0}, most{0};

TEST(BlockingPool, GrowsForJobsThatWait) {
    boost::asio::io_context io;
    int done = 0;
    for (int i = 0; i < 64; ++i) {
        boost::asio::co_spawn(
            io,
            []() -> Task<int> {
                auto job = [] {
                    int now = ++running;
                    int seen = most.load();
                    // Raises most to now unless a higher value is already stored; on failure
                    // compare_exchange_weak reloads seen, so the loop stops once most is at least
                    // now.
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    --running;
                    return 1;
                };
                co_return co_await run_blocking(std::move(job));
            },
            [&](std::exception_ptr e, int v) {
                // Only jobs that finished without an exception add to done, so 64 means every job
                // returned.
                if (!e) done += v;
            });
    }
    io.run();
    EXPECT_EQ(done, 64);
    // Jobs that wait do not queue behind each other on one thread.
    EXPECT_GT(most.load(), 1);
}

}  // namespace
}  // namespace blocking_test
