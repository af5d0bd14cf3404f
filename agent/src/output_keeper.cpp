#include "output_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>

#include "command_runner.h"

namespace plovex {

namespace {

struct Stream {
    int in;   // the tool's side
    int out;  // the agent's side; -1 once closed or gone
    std::string pending;
    size_t taken = 0;  // bytes passed on or pending, never more than the bound
};

void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Keeps what still fits under the bound for the agent; the rest is dropped.
void Take(Stream& s, const char* data, size_t n) {
    if (s.out < 0 || s.taken >= kMaxCommandOutput) return;
    const size_t kept = std::min(n, kMaxCommandOutput - s.taken);
    s.pending.append(data, kept);
    s.taken += kept;
}

constexpr size_t kChunk = 64 * 1024;

// Reads what the pipe holds, up to `limit` bytes (a few chunks a turn, so
// that a writer faster than the keeper cannot keep it from passing output
// on); false at its end or on an error, when it is closed.
bool Read(Stream& s, bool keep, size_t limit = 4 * kChunk) {
    static char buf[kChunk];
    while (limit > 0) {
        const ssize_t n = ::read(s.in, buf, std::min(sizeof buf, limit));
        if (n > 0) {
            if (keep) Take(s, buf, static_cast<size_t>(n));
            limit -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        Close(s.in);
        return false;
    }
    return true;
}

void Flush(Stream& s) {
    while (s.out >= 0 && !s.pending.empty()) {
        const ssize_t n = ::write(s.out, s.pending.data(), s.pending.size());
        if (n > 0) {
            s.pending.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        // The agent has gone: what it would have read is dropped.
        Close(s.out);
        s.pending.clear();
        s.pending.shrink_to_fit();
    }
}

}  // namespace

bool IsOutputKeeper(int argc, char** argv) {
    return argc == 1 && argv[0] != nullptr && std::strcmp(argv[0], kOutputKeeperName) == 0;
}

int RunOutputKeeper() {
    for (int fd = kKeeperToolOut; fd <= kKeeperToolRuns; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0) return 1;
    }
    // A child of the agent would stay its zombie, or need it to wait: the
    // keeper proper is a child of nobody's in particular from here on.
    const pid_t keeper = ::fork();
    if (keeper < 0) return 1;
    if (keeper > 0) ::_exit(0);
    ::setsid();
    // Holds no mount point busy.
    if (::chdir("/") != 0) {
    }
    ::prctl(PR_SET_NAME, "plovex-output", 0, 0, 0);
    // A write towards an agent that has gone fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);

    Stream streams[2] = {{kKeeperToolOut, kKeeperAgentOut, {}},
                         {kKeeperToolErr, kKeeperAgentErr, {}}};
    for (const auto& s : streams) {
        for (int fd : {s.in, s.out}) {
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        }
    }
    int toolRuns = kKeeperToolRuns;
    bool toolEnded = false;
    for (;;) {
        // Once the tool has ended and its output is passed on, the agent's
        // side is closed; the tool's side is read to its end (children of
        // the tool may hold it), and dropped.
        for (auto& s : streams) {
            if (s.out >= 0 && s.pending.empty() && (toolEnded || s.in < 0)) Close(s.out);
        }
        if (streams[0].in < 0 && streams[1].in < 0 && streams[0].out < 0 && streams[1].out < 0) {
            return 0;
        }
        pollfd fds[5] = {
            {streams[0].in, POLLIN, 0},
            {streams[1].in, POLLIN, 0},
            {streams[0].pending.empty() ? -1 : streams[0].out, POLLOUT, 0},
            {streams[1].pending.empty() ? -1 : streams[1].out, POLLOUT, 0},
            {toolRuns, POLLIN, 0},
        };
        if (::poll(fds, 5, -1) < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return 1;
        }
        if (fds[4].revents != 0) {
            // Nothing comes through it: its end is all it says.
            char byte;
            ssize_t n;
            while ((n = ::read(toolRuns, &byte, 1)) < 0 && errno == EINTR) {
            }
            if (n <= 0 || fds[4].revents & (POLLHUP | POLLERR)) {
                Close(toolRuns);
                toolEnded = true;
                // All the tool wrote is in the pipes now; what comes after
                // is others'. Taken whole, however fast they write.
                for (auto& s : streams) {
                    int ready = 0;
                    if (s.in >= 0 && ::ioctl(s.in, FIONREAD, &ready) == 0 && ready > 0) {
                        Read(s, true, static_cast<size_t>(ready));
                    }
                }
            }
        }
        for (int i = 0; i < 2; ++i) {
            Stream& s = streams[i];
            if (s.in >= 0 && fds[i].revents != 0) Read(s, !toolEnded);
            Flush(s);
        }
    }
}

}  // namespace plovex
