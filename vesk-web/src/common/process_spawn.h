// Starting child processes without a shell and collecting their exit through a
// pidfd. A child is never killed: one nobody waits for any more is reaped in
// the background, so no zombie and no descriptor stays behind.
//
// At most kMaxHelpers children run at once in the whole server, whoever
// started them: without a bound, a few connections full of requests that each
// start a helper had the server hold thousands of processes and run out of
// descriptors. A run first takes a slot, which its child keeps until it has
// ended, whether or not anybody still waits for it.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk::common::process {

enum class Stdio { inherit, pipe, null };

inline constexpr std::size_t kMaxHelpers = 64;
// The fair share: how many of the slots one client may hold at once. A
// client is the address of the connection the run was started for, an IPv6
// client its /64 (one host has many addresses in its prefix); runs started
// for no connection (start-up) form one client of their own. With a quarter
// each, one client cannot hold every slot with long runs (a followed log
// holds its slot for as long as it is watched) nor queue ahead of everyone:
// waiters are served in arrival order, passing over those whose client holds
// its share already.
inline constexpr std::size_t kClientShare = 16;

class HelperSlots;

// A place among the helpers that may run at once; given back when dropped.
class Slot {
public:
    Slot() = default;
    Slot(Slot&& o) noexcept;
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    void release();

private:
    friend class HelperSlots;
    HelperSlots* owner_ = nullptr;
    std::string client_;
    bool change_ = false;
};

// The places for helpers: at most `max` held at once, at most `share` of
// them by one client. Waiters are served in arrival order, passing over
// those whose client holds its share already.
class HelperSlots {
public:
    HelperSlots(std::size_t max, std::size_t share) : max_(max), share_(share) {}
    // Waits for a slot for `client`. A waiter whose task is cancelled leaves
    // the queue (throws operation_aborted). `change`: the run may change the
    // device, counted by changes_ended() once its slot is given back.
    boost::asio::awaitable<Slot> take(std::string client, bool change);

private:
    friend class Slot;
    struct Waiter;
    bool eligible(const std::string& client) const;
    void hold(const std::string& client);
    void give_back(const std::string& client);
    void grant();

    const std::size_t max_, share_;
    std::mutex mutex_;
    std::size_t running_ = 0;
    std::unordered_map<std::string, std::size_t> held_;
    std::list<std::shared_ptr<Waiter>> queue_;
};

// The server's slots (kMaxHelpers, kClientShare).
HelperSlots& helper_slots();
// A slot of the server's, for the client of the calling task (see
// kClientShare).
boost::asio::awaitable<Slot> take_slot(bool change);
// How many runs that may change the device have ended so far.
std::uint64_t changes_ended();

// Descriptors are what a server with many connections runs short of first:
// at start, the soft RLIMIT_NOFILE is raised to the hard one (what systemd
// asks of programs that need many). Helpers get the soft limit the server had,
// which tools built on select() expect. Once, before any thread starts.
void raise_descriptor_limit();

// Children that hold their descriptors (pipes, pidfd) now, and how many
// have let go of them so far: a start short of descriptors waits for one to
// end rather than failing after a few pauses while others hold them.
std::size_t children_holding();
std::uint64_t children_ended();
// Waits until children_ended() passes `seen`, at most `most`: true when it did.
boost::asio::awaitable<bool> child_ended_since(std::uint64_t seen,
                                               std::chrono::milliseconds most);

class Child {
    // First, so ended last: once every descriptor of the child is closed.
    struct Holding {
        Holding();
        ~Holding();
        Holding(const Holding&) = delete;
        Holding& operator=(const Holding&) = delete;
    } holding_;

public:
    // argv[0] is the program: looked up in PATH when it has no "/". The child
    // gets default signal dispositions, an empty signal mask, the server's
    // environment and working directory, the descriptor limit it had at start
    // (raise_descriptor_limit), and no descriptor above 2. Throws
    // std::system_error with the errno of a failed start (exec included).
    // The child keeps `slot` until it has ended; a failed start leaves it
    // with the caller.
    static std::unique_ptr<Child> spawn(const boost::asio::any_io_executor& ex,
                                        const std::vector<std::string>& argv, Stdio in, Stdio out,
                                        Stdio err, Slot&& slot);

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Hands a child whose exit was not collected to the background reaper.
    ~Child();

    pid_t pid() const { return pid_; }

    // Our ends of the pipes (present for Stdio::pipe); reset one to close it.
    std::optional<boost::asio::posix::stream_descriptor> stdin_pipe;
    std::optional<boost::asio::posix::stream_descriptor> stdout_pipe;
    std::optional<boost::asio::posix::stream_descriptor> stderr_pipe;

    // The raw wait status once the child has terminated. Throws
    // std::system_error when waiting fails.
    boost::asio::awaitable<int> wait();

private:
    Child(const boost::asio::any_io_executor& ex, pid_t pid, int pidfd);

    pid_t pid_;
    boost::asio::posix::stream_descriptor pidfd_;
    bool reaped_ = false;
    Slot slot_;
};

}  // namespace vesk::common::process
