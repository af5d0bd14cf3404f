#include "common/process_spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "common/client_executor.h"

extern char** environ;

namespace vesk::common::process {

namespace asio = boost::asio;

namespace {

#ifndef SYS_pidfd_open
constexpr long SYS_pidfd_open = 434;
#endif
#ifndef SYS_close_range
constexpr long SYS_close_range = 436;
#endif

[[noreturn]] void throw_errno(int e) { throw std::system_error(e, std::generic_category()); }

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        reset(o.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Moves a close-on-exec descriptor above 2, so that the dup2 calls in the
// child can never overwrite a source (the server may run without stdin).
Fd above_stdio(int fd) {
    if (fd >= 3) return Fd(fd);
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int e = errno;
    ::close(fd);
    if (moved < 0) throw_errno(e);
    return Fd(moved);
}

struct Pipe {
    Fd read, write;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno);
    Fd r(fds[0]);
    Fd w(fds[1]);
    Pipe p;
    p.read = above_stdio(r.release());
    p.write = above_stdio(w.release());
    return p;
}

// Where the child's descriptor 0, 1 or 2 comes from: -1 keeps the server's.
struct ChildStdio {
    int src[3] = {-1, -1, -1};
};

// The paths execvp would try, worked out before the clone: the child may only make
// async-signal-safe calls.
std::vector<std::string> exec_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* env = std::getenv("PATH");
    std::string path = env ? env : "/bin:/usr/bin";
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
        if (dir.empty()) dir = ".";
        out.push_back(dir + "/" + program);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

[[gnu::no_sanitize_address]] void close_from(unsigned first, unsigned last, int fallback_max) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    for (long fd = first; fd <= static_cast<long>(last) && fd < fallback_max; ++fd)
        ::close(static_cast<int>(fd));
}

// RLIMIT_NOFILE as prlimit64 takes it, the same on every architecture.
struct FileLimit {
    std::uint64_t soft = 0, hard = 0;  // soft 0: left as it is
};
// What children get: the limit the server had before raise_descriptor_limit.
// Written once at start, before any thread.
FileLimit g_child_files;

// What the child needs, all worked out before the clone.
struct ChildArgs {
    ChildStdio stdio;
    FileLimit files;
    int fallback_max;
    char* const* candidates;
    std::size_t ncandidates;
    char* const* argv;
    int error;  // set by a child whose exec failed, read once it has gone
};

// Runs in the child, which shares our memory (and this thread's errno) until
// its exec: raw system calls only, no allocation, no lock. Every signal is
// blocked on entry, so no handler of ours can run on the child's side.
[[gnu::no_sanitize_address]] int child_main(void* arg) {
    auto& a = *static_cast<ChildArgs*>(arg);
    // An all-zero kernel sigaction is SIG_DFL with no flags and an empty
    // mask, whatever the architecture's field order. The raw call, because
    // the C library refuses to touch the signals it reserves for itself, and
    // an ignored one would survive the exec.
    struct {
        unsigned long words[8];  // at least the kernel's struct on every architecture
    } dfl{};
    for (int s = 1; s < NSIG; ++s) {
        if (s != SIGKILL && s != SIGSTOP)
            ::syscall(SYS_rt_sigaction, s, &dfl, nullptr, (NSIG - 1 + 7) / 8);
    }
    std::uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);

    long err = 0;
    // The sources are all above 2 (see above_stdio), so never equal to i.
    for (int i = 0; i < 3 && !err; ++i) {
        if (a.stdio.src[i] >= 0 && ::syscall(SYS_dup3, a.stdio.src[i], i, 0) < 0) err = errno;
    }
    // Failing, it keeps ours: a helper that can open more is no harm.
    if (!err && a.files.soft != 0) ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &a.files, nullptr);
    if (!err) {
        close_from(3, ~0U, a.fallback_max);
        bool denied = false;
        for (std::size_t i = 0; i < a.ncandidates; ++i) {
            ::syscall(SYS_execve, a.candidates[i], a.argv, environ);
            err = errno;
            if (err == EACCES) {
                denied = true;
            } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV &&
                       err != ETIMEDOUT) {
                break;
            }
        }
        if (denied &&
            (err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT))
            err = EACCES;
    }
    a.error = err ? static_cast<int>(err) : ENOEXEC;
    ::syscall(SYS_exit, 127);
    return 127;
}

// Starts the child the way posix_spawn does: it borrows our memory and runs
// on a stack of its own until its exec, while this thread waits. A fork would
// copy the page tables of the whole server first, a cost that grows with it.
pid_t clone_exec(ChildArgs& args) {
    constexpr std::size_t kStack = 32 * 1024;
    alignas(64) char stack[kStack];
    std::uint64_t all = ~std::uint64_t{0}, old = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, sizeof all);
    pid_t pid = ::clone(child_main, stack + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    int e = errno;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, sizeof old);
    errno = e;
    return pid;
}

void blocking_reap(pid_t pid) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Collects the exit of children whose callers went away. Its own thread and
// context, so a child is reaped whatever becomes of the executor that
// started it.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper* r = new Reaper;  // never destroyed: children may outlive main
        return *r;
    }

    void adopt(pid_t pid, int pidfd, Slot slot) {
        auto held = std::make_shared<Slot>(std::move(slot));
        asio::post(ctx_, [this, pid, pidfd, held] {
            auto d = std::make_shared<asio::posix::stream_descriptor>(ctx_, pidfd);
            poll(std::move(d), pid, held);
        });
    }

private:
    Reaper() : work_(ctx_.get_executor()), thread_([this] { ctx_.run(); }) { thread_.detach(); }

    // The slot is given back once the child has ended (when the last copy
    // of `held` goes).
    void poll(std::shared_ptr<asio::posix::stream_descriptor> d, pid_t pid,
              std::shared_ptr<Slot> held) {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        // Nothing is logged here: this thread may still run while the
        // process exits and its loggers are destroyed.
        if (r != 0) return;
        d->async_wait(asio::posix::stream_descriptor::wait_read,
                      [this, d, pid, held](const boost::system::error_code& ec) {
                          if (ec) {
                              blocking_reap(pid);
                              return;
                          }
                          poll(d, pid, held);
                      });
    }

    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace

// ---- the bound on helpers running at once ----

namespace {

std::atomic<std::uint64_t> g_changes_ended{0};

// Starts waiting for a child to end: woken on their own executors.
struct EndWaits {
    std::mutex mutex;
    std::atomic<std::size_t> holding{0};
    std::atomic<std::uint64_t> ended{0};
    std::vector<std::pair<asio::any_io_executor, std::weak_ptr<asio::steady_timer>>> waits;

    static EndWaits& get() {
        static auto* all = new EndWaits;
        return *all;
    }
};

using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

struct HelperSlots::Waiter {
    Waiter(std::string c, const asio::any_io_executor& ex) : client(std::move(c)), wake(ex, 1) {}
    std::string client;
    Wake wake;
    bool granted = false;
    std::list<std::shared_ptr<Waiter>>::iterator pos;
};

asio::awaitable<Slot> HelperSlots::take(std::string client, bool change) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> w;
    {
        std::lock_guard lock(mutex_);
        // Nobody eligible waits (grant() leaves none), so a free place is
        // taken at once without passing anyone.
        if (eligible(client)) {
            hold(client);
        } else {
            w = std::make_shared<Waiter>(client, ex);
            w->pos = queue_.insert(queue_.end(), w);
        }
    }
    boost::system::error_code ec;
    if (w) {
        try {
            std::tie(ec) = co_await w->wake.async_receive(asio::as_tuple(asio::use_awaitable));
        } catch (const boost::system::system_error& e) {
            ec = e.code();  // cancelled before the wait began
        }
        std::lock_guard lock(mutex_);
        if (!w->granted) {
            queue_.erase(w->pos);
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
    Slot slot;
    slot.owner_ = this;
    slot.client_ = std::move(client);
    slot.change_ = change;
    // Granted just as the waiter was cancelled: the slot goes straight back.
    if (ec) throw boost::system::system_error(asio::error::operation_aborted);
    co_return slot;
}

bool HelperSlots::eligible(const std::string& client) const {
    if (running_ >= max_) return false;
    auto it = held_.find(client);
    return it == held_.end() || it->second < share_;
}

void HelperSlots::hold(const std::string& client) {
    ++running_;
    ++held_[client];
}

void HelperSlots::give_back(const std::string& client) {
    std::lock_guard lock(mutex_);
    --running_;
    auto it = held_.find(client);
    if (it != held_.end() && --it->second == 0) held_.erase(it);
    grant();
}

void HelperSlots::grant() {
    for (auto it = queue_.begin(); it != queue_.end() && running_ < max_;) {
        auto& w = *it;
        if (!eligible(w->client)) {
            ++it;
            continue;
        }
        hold(w->client);
        w->granted = true;
        w->wake.try_send(boost::system::error_code{});
        it = queue_.erase(it);
    }
}

HelperSlots& helper_slots() {
    // Never destroyed: the reaper may give a slot back while the process exits.
    static auto* slots = new HelperSlots(kMaxHelpers, kClientShare);
    return *slots;
}

Slot::Slot(Slot&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)),
      client_(std::move(o.client_)),
      change_(std::exchange(o.change_, false)) {}

Slot& Slot::operator=(Slot&& o) noexcept {
    if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
        client_ = std::move(o.client_);
        change_ = std::exchange(o.change_, false);
    }
    return *this;
}

void Slot::release() {
    auto* owner = std::exchange(owner_, nullptr);
    if (!owner) return;
    if (change_) g_changes_ended.fetch_add(1, std::memory_order_acq_rel);
    owner->give_back(client_);
}

asio::awaitable<Slot> take_slot(bool change) {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await helper_slots().take(client_key(ex), change);
}

void raise_descriptor_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    auto had = rl.rlim_cur;
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    g_child_files = {had, rl.rlim_max};
}

std::uint64_t changes_ended() { return g_changes_ended.load(std::memory_order_acquire); }

std::size_t children_holding() { return EndWaits::get().holding.load(std::memory_order_acquire); }

std::uint64_t children_ended() { return EndWaits::get().ended.load(std::memory_order_acquire); }

asio::awaitable<bool> child_ended_since(std::uint64_t seen, std::chrono::milliseconds most) {
    auto& all = EndWaits::get();
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, most);
    {
        std::lock_guard lock(all.mutex);
        // Ended since it was seen: read under the lock the end takes.
        if (all.ended.load(std::memory_order_acquire) != seen) co_return true;
        std::erase_if(all.waits, [](const auto& w) { return w.second.expired(); });
        all.waits.emplace_back(ex, timer);
    }
    // A wake that meets another thread of the executor before the wait has
    // begun is lost: the wait then ends after `most`, looking again.
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return all.ended.load(std::memory_order_acquire) != seen;
}

Child::Holding::Holding() { EndWaits::get().holding.fetch_add(1, std::memory_order_acq_rel); }

Child::Holding::~Holding() {
    auto& all = EndWaits::get();
    decltype(all.waits) woken;
    {
        std::lock_guard lock(all.mutex);
        all.holding.fetch_sub(1, std::memory_order_acq_rel);
        all.ended.fetch_add(1, std::memory_order_acq_rel);
        woken.swap(all.waits);
    }
    // Only to a wait still alive: a wait that has ended may have left with
    // its executor.
    for (auto& [ex, weak] : woken)
        if (!weak.expired())
            asio::post(ex, [weak] {
                if (auto timer = weak.lock()) timer->cancel();
            });
}

std::unique_ptr<Child> Child::spawn(const asio::any_io_executor& ex,
                                    const std::vector<std::string>& argv, Stdio in, Stdio out,
                                    Stdio err, Slot&& slot) {
    if (argv.empty()) throw_errno(EINVAL);
    std::optional<Pipe> pipes[3];
    Fd null_fd;
    ChildStdio stdio;
    Stdio kinds[3] = {in, out, err};
    for (int i = 0; i < 3; ++i) {
        if (kinds[i] == Stdio::pipe) {
            pipes[i] = make_pipe();
            stdio.src[i] = i == 0 ? pipes[i]->read.get() : pipes[i]->write.get();
        } else if (kinds[i] == Stdio::null) {
            if (null_fd.get() < 0) {
                int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
                if (fd < 0) throw_errno(errno);
                null_fd = above_stdio(fd);
            }
            stdio.src[i] = null_fd.get();
        }
    }
    std::vector<std::string> candidates = exec_candidates(argv[0]);
    std::vector<char*> cand_ptrs;
    for (auto& c : candidates) cand_ptrs.push_back(c.data());
    std::vector<std::string> args = argv;
    std::vector<char*> arg_ptrs;
    for (auto& a : args) arg_ptrs.push_back(a.data());
    arg_ptrs.push_back(nullptr);
    struct rlimit rl {};
    int fallback_max = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        fallback_max = static_cast<int>(rl.rlim_cur);

    ChildArgs child_args{
        stdio, g_child_files, fallback_max, cand_ptrs.data(), cand_ptrs.size(), arg_ptrs.data(), 0};
    pid_t pid = clone_exec(child_args);
    if (pid < 0) throw_errno(errno);

    // Parent: drop the child's ends.
    null_fd.reset();
    for (int i = 0; i < 3; ++i) {
        if (!pipes[i]) continue;
        (i == 0 ? pipes[i]->read : pipes[i]->write).reset();
    }

    if (child_args.error != 0) {
        // The child has ended after a failed exec: collecting it takes no time.
        blocking_reap(pid);
        throw_errno(child_args.error);
    }
    // Nobody else waits for our children, so the pid cannot be reused
    // before we have collected it.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        int e = errno;
        // The program runs, but without a pidfd we cannot await it here.
        std::thread([pid] { blocking_reap(pid); }).detach();
        throw_errno(e);
    }

    std::unique_ptr<Child> child(new Child(ex, pid, pidfd));
    child->slot_ = std::move(slot);
    if (pipes[0]) child->stdin_pipe.emplace(ex, pipes[0]->write.release());
    if (pipes[1]) child->stdout_pipe.emplace(ex, pipes[1]->read.release());
    if (pipes[2]) child->stderr_pipe.emplace(ex, pipes[2]->read.release());
    return child;
}

Child::Child(const asio::any_io_executor& ex, pid_t pid, int pidfd)
    : pid_(pid), pidfd_(ex, pidfd) {}

Child::~Child() {
    if (reaped_ || !pidfd_.is_open()) return;
    int fd = pidfd_.release();
    Reaper::instance().adopt(pid_, fd, std::move(slot_));
}

asio::awaitable<int> Child::wait() {
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            slot_.release();
            boost::system::error_code ignored;
            pidfd_.close(ignored);
            co_return status;
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno);
        }
        auto [ec] = co_await pidfd_.async_wait(asio::posix::stream_descriptor::wait_read,
                                               asio::as_tuple(asio::use_awaitable));
        if (ec) throw std::system_error(ec);
    }
}

}  // namespace vesk::common::process
