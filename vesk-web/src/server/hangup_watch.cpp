#include "server/hangup_watch.h"

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vesk::server {

namespace {

// How soon a departed client is noticed. The check is one poll() over the
// connections that wait for a handler, so it may be frequent.
constexpr auto kInterval = std::chrono::milliseconds(200);

struct Entry {
    int fd;
    std::function<void()> gone;
};

class Watch {
public:
    static Watch& instance() {
        static Watch* w = new Watch;  // its thread runs until the process ends
        return *w;
    }

    std::uint64_t add(int fd, std::function<void()> gone) {
        std::lock_guard lock(mutex_);
        auto id = ++next_;
        entries_.emplace(id, Entry{fd, std::move(gone)});
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        } else if (idle_) {
            cv_.notify_one();
        }
        return id;
    }

    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        entries_.erase(id);
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        std::vector<pollfd> fds;
        std::vector<std::uint64_t> ids;
        for (;;) {
            if (entries_.empty()) {
                idle_ = true;
                cv_.wait(lock, [&] { return !entries_.empty(); });
                idle_ = false;
            }
            lock.unlock();
            std::this_thread::sleep_for(kInterval);
            lock.lock();
            // The lock is held while polling: a registered descriptor is
            // open, and its owner waits for remove() before closing it.
            fds.clear();
            ids.clear();
            for (const auto& [id, e] : entries_) {
                fds.push_back(pollfd{e.fd, POLLRDHUP, 0});
                ids.push_back(id);
            }
            if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
                auto it = entries_.find(ids[i]);
                auto gone = std::move(it->second.gone);
                entries_.erase(it);
                gone();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    std::uint64_t next_ = 0;
    bool started_ = false;
    bool idle_ = false;
};

}  // namespace

HangupWatch::Registration::Registration(int fd, std::function<void()> gone)
    : id_(Watch::instance().add(fd, std::move(gone))) {}

HangupWatch::Registration::~Registration() { Watch::instance().remove(id_); }

}  // namespace vesk::server
