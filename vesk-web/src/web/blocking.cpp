/*
 * Runs submitted jobs on detached threads sharing one locked queue, and paces work that ran short
 * of descriptors or memory. submit queues a job and starts a thread only when idle workers are
 * fewer than queued jobs and the cap allows. Workers leave after 10 s without work.
 * paused_while_short steps a caller-held counter through growing waits, first asking the server's
 * hook to free a descriptor.
 */
#include "web/blocking.h"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>

namespace vesk::web {

namespace {

struct PoolState {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::size_t threads = 0;
    // threads counts live workers and idle those waiting; both change only under the mutex.
    std::size_t idle = 0;
};

PoolState& state() {
    static PoolState* s = new PoolState();  // threads may outlive static destruction
    return *s;
}

void worker() {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    while (true) {
        if (s.jobs.empty()) {
            ++s.idle;
            bool woke =
                s.cv.wait_for(lock, std::chrono::seconds(10), [&] { return !s.jobs.empty(); });
            --s.idle;
            if (!woke) {
                --s.threads;
                return;
            }
        }
        auto job = std::move(s.jobs.front());
        s.jobs.pop_front();
        lock.unlock();
        job();
        // Destroys the job, and its captures, before the lock is taken again.
        job = nullptr;
        lock.lock();
    }
}

}  // namespace

void BlockingPool::submit(std::function<void()> job) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.jobs.push_back(std::move(job));
    // One idle worker and two queued jobs start a thread; at 512 threads new jobs wait for a
    // running worker.
    if (s.idle >= s.jobs.size() || s.threads >= kMaxThreads) {
        s.cv.notify_one();
        return;
    }
    ++s.threads;
    std::thread(worker).detach();
}

BlockingPool& blocking_pool() {
    static BlockingPool pool;
    return pool;
}

bool running_short(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

namespace {
// Null until set_descriptor_room runs; a shortage then only waits.
std::atomic<bool (*)()> descriptor_room{nullptr};
}  // namespace

void set_descriptor_room(bool (*make)()) { descriptor_room.store(make); }

Task<bool> paused_while_short(std::size_t& pauses, int err) {
    using namespace std::chrono_literals;
    static constexpr std::chrono::milliseconds kPauses[] = {10ms,  20ms,  40ms,  80ms,
                                                            160ms, 320ms, 640ms, 640ms};
    // The eight pauses add to 1910 ms; the ninth call returns false at once.
    if (pauses >= std::size(kPauses)) co_return false;
    // The descriptors kept for work under way (a helper's pipes, a file) are
    // all in use: a connection that waits on its client gives one back, as
    // it does for a newcomer, rather than the work failing.
    if (err == EMFILE || err == ENFILE)
        if (auto* make = descriptor_room.load()) make();
    asio::steady_timer timer(co_await asio::this_coro::executor, kPauses[pauses++]);
    co_await timer.async_wait(asio::use_awaitable);
    co_return true;
}

}  // namespace vesk::web
