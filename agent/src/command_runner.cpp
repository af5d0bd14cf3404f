#include "command_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "logger.h"
#include "util.h"

extern char** environ;

namespace plovex {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKillIntervalMs = 5000;

// How often the update tool's output is read while it runs: what it writes
// in between is held in memory until then.
constexpr int kTailIntervalMs = 1000;

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The agent's environment without OPENSSL_CONF, which is meant for the agent only.
std::vector<char*> ChildEnvironment() {
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "OPENSSL_CONF=", 13) != 0) env.push_back(*e);
    }
    env.push_back(nullptr);
    return env;
}

// Starts "/bin/sh -c command" with its stdout and stderr on the two
// descriptors, in a process group of its own. The pid, or -1 when no child
// could be started; a shell that cannot be executed counts as a child that
// exited with status 1.
pid_t SpawnShell(const std::string& command, int outFd, int errFd, bool& execFailed) {
    execFailed = false;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    // Belt and braces: descriptors opened by libraries without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> env = ChildEnvironment();
    char sh[] = "sh";
    char dashC[] = "-c";
    std::string line = command;
    char* argv[] = {sh, dashC, line.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        execFailed = rc == ENOENT || rc == EACCES || rc == ENOEXEC;
        return -1;
    }
    return pid;
}

void CloseIf(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// One output stream of a child: the read end of a pipe, or a file in memory
// that the child appends to and the agent reads behind it.
struct Output {
    int fd = -1;
    bool file = false;
    off_t offset = 0;    // read up to here
    off_t released = 0;  // memory given back up to here
};

bool OpenOutputFile(Output& output) {
    output.file = true;
    output.fd = ::memfd_create("plovex-update-output", MFD_CLOEXEC);
    if (output.fd < 0) {
        Logger::Log(LOG_WARN, "could not make a file for the output: %d", errno);
        return false;
    }
    // Appended whatever the descriptor's offset: the agent reads it by position.
    const int flags = ::fcntl(output.fd, F_GETFL);
    if (flags < 0 || ::fcntl(output.fd, F_SETFL, flags | O_APPEND) < 0) {
        Logger::Log(LOG_WARN, "Could not set O_APPEND: %d", errno);
        return false;
    }
    return true;
}

// What the stream holds beyond what was read, appended to the text as
// ReadPipe does. A file keeps its size, so the child's writes still go to its
// end, but the part read is punched out and holds no memory.
int ReadOutput(std::string& text, Output& output) {
    if (!output.file) return ReadPipe(text, output.fd);
    char buf[4096];
    for (;;) {
        if (text.size() >= kMaxCommandOutput) {
            // Dropped unread, as ReadPipe drops what is past the bound.
            struct stat st;
            if (::fstat(output.fd, &st) == 0) output.offset = std::max(output.offset, st.st_size);
            break;
        }
        const ssize_t n = ::pread(output.fd, buf, sizeof buf, output.offset);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            Logger::Log(LOG_WARN, "read failed: %d", errno);
            return -1;
        }
        output.offset += n;
        text.append(buf, std::min(static_cast<size_t>(n), kMaxCommandOutput - text.size()));
    }
    const off_t page = 4096;
    const off_t upTo = output.offset / page * page;
    if (upTo > output.released && ::fallocate(output.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                              output.released, upTo - output.released) == 0) {
        output.released = upTo;
    }
    return 0;
}

int StatusResult(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    Logger::Log(LOG_WARN, "child process neither exited nor signaled?");
    return -1;
}

void WaitBlocking(pid_t pid) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Held over a job process's spawn and the notes made of it, over their removal
// at its end, and over a kill of it. The agent's exit keeps it to the end.
std::timed_mutex jobProcessMutex;
std::atomic<bool> agentEnding{false};
struct RunningCommand {
    pid_t pid = 0;  // leads the command's process group; 0 when none runs
    std::string jobId;
} runningCommand;

// The update tool a former run left running, watched through a pidfd.
std::mutex formerUpdateMutex;
int formerUpdatePidFd = -1;

std::string RecordPath(JobProcessKind kind) {
    return kind == JobProcessKind::kCommand ? "/run/plovex_agent_command.proc"
                                            : "/run/plovex_agent_swupdate.proc";
}

// Clock ticks after boot at which the process started, from /proc; 0 when
// unknown. A later process with the same pid started later.
unsigned long long StartTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The command name in parentheses may hold anything: read after its end.
    const auto nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return 0;
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string skipped;
    for (int field = 3; field < 22; ++field) fields >> skipped;  // state .. itrealvalue
    unsigned long long ticks = 0;
    fields >> ticks;
    return fields ? ticks : 0;
}

struct JobRecord {
    pid_t pid = 0;
    unsigned long long startTime = 0;
    std::string jobId;
};

void WriteRecord(JobProcessKind kind, const JobRecord& record) {
    const std::string path = RecordPath(kind);
    const std::string text = std::to_string(record.pid) + ' ' + std::to_string(record.startTime) +
                             ' ' + record.jobId + '\n';
    if (!WriteFileReplacing(path, text)) {
        // Without it a later start cannot tell that this process still runs.
        Logger::Log(LOG_ERROR, "could not write %s: %s", path.c_str(), std::strerror(errno));
    }
}

std::optional<JobRecord> ReadRecord(JobProcessKind kind) {
    // Only the file the agent wrote, not what a link put there points to.
    const int fd = ::open(RecordPath(kind).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (n <= 0) return std::nullopt;
    std::istringstream in(std::string(buf, static_cast<size_t>(n)));
    JobRecord record;
    if (!(in >> record.pid >> record.startTime >> record.jobId)) return std::nullopt;
    // The job id names the job's pid file: nothing that leads out of /run.
    if (record.jobId.find('/') != std::string::npos) return std::nullopt;
    return record;
}

// A pidfd of the recorded process when it is still the one the record was
// made of; -1 otherwise. Opened first, then compared: the pidfd pins the
// process, so a pid taken over in between fails the comparison.
int OpenRecordedProcess(const JobRecord& record) {
    if (record.pid < 2 || record.startTime == 0) return -1;
    const int fd = PidfdOpen(record.pid);
    if (fd < 0) return -1;
    if (StartTime(record.pid) != record.startTime) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string JobPidPath(const std::string& jobId) {
    return "/run/plovex_agent_job_" + jobId + ".pid";
}

void MarkDescriptorsCloseOnExec() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd <= 2 || fd == own) continue;
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);
}

int SetNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        Logger::Log(LOG_WARN, "Could not get fd flags: %d", errno);
        return -1;
    }
    flags |= O_NONBLOCK;
    if (::fcntl(fd, F_SETFL, flags) < 0) {
        Logger::Log(LOG_WARN, "Could not set O_NONBLOCK: %d", errno);
        return -1;
    }
    return flags;
}

int ReadPipe(std::string& text, int fd) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EAGAIN) return 0;
            if (errno == EINTR) continue;
            Logger::Log(LOG_WARN, "read failed: %d", errno);
            return -1;
        }
        if (text.size() < kMaxCommandOutput) {
            text.append(buf, std::min(static_cast<size_t>(n), kMaxCommandOutput - text.size()));
        }
    }
}

int RunCommand(const std::string& command, std::string& stdoutText, std::string& stderrText,
               int timeoutMs, bool* timedOut, const std::string& jobId, JobProcessStart* job) {
    auto t0 = Clock::now();
    if (timedOut != nullptr) *timedOut = false;
    const std::string pidPath = JobPidPath(jobId);

    // The update tool runs to its end whatever way the agent ends. Through a
    // pipe, its next line after the agent's end would kill it (SIGPIPE), and
    // a pipe nobody reads would stop it once full. Its output goes to files
    // in memory instead, which the agent reads behind it: a write there never
    // fails and never waits for a reader.
    const bool toFiles = job != nullptr && job->kind == JobProcessKind::kUpdate;
    Output out, err;
    int outChild = -1;
    int errChild = -1;
    if (toFiles) {
        if (!OpenOutputFile(out) || !OpenOutputFile(err)) {
            CloseIf(out.fd);
            CloseIf(err.fd);
            return -1;
        }
        outChild = out.fd;
        errChild = err.fd;
    } else {
        int outPipe[2];
        int errPipe[2];
        if (::pipe2(outPipe, O_CLOEXEC) != 0) return -1;
        if (::pipe2(errPipe, O_CLOEXEC) != 0) {
            ::close(outPipe[0]);
            ::close(outPipe[1]);
            return -1;
        }
        out.fd = outPipe[0];
        err.fd = errPipe[0];
        outChild = outPipe[1];
        errChild = errPipe[1];
    }
    // The agent's copies of what only the child writes to.
    auto closeChildEnds = [&] {
        if (toFiles) return;
        CloseIf(outChild);
        CloseIf(errChild);
    };
    bool execFailed = false;
    pid_t pid = -1;
    bool havePidFile = false;
    {
        // A cancel or the agent's end finds a job's command either not
        // started (and it never starts) or started with its pid known.
        std::unique_lock<std::timed_mutex> lock;
        if (job != nullptr) {
            lock = std::unique_lock(jobProcessMutex);
            if (agentEnding || job->canceled()) {
                job->refused = true;
                closeChildEnds();
                CloseIf(out.fd);
                CloseIf(err.fd);
                return -1;
            }
        }
        pid = SpawnShell(command, outChild, errChild, execFailed);
        if (pid > 0 && job != nullptr) {
            WriteRecord(job->kind, {pid, StartTime(pid), job->jobId});
            if (job->kind == JobProcessKind::kCommand) runningCommand = {pid, job->jobId};
        }
        if (pid > 0 && !jobId.empty()) {
            if (WriteFileReplacing(pidPath, std::to_string(pid))) {
                havePidFile = true;
            } else {
                Logger::Log(LOG_WARN, "Error: Unable to create pid file: %s", pidPath.c_str());
            }
        }
    }
    closeChildEnds();
    if (pid < 0) {
        CloseIf(out.fd);
        CloseIf(err.fd);
        return execFailed ? 1 : -1;
    }

    // Before the child is reaped, so that nobody signals its pid after.
    auto forgetProcess = [&] {
        std::unique_lock<std::timed_mutex> lock;
        if (job != nullptr) {
            lock = std::unique_lock(jobProcessMutex);
            // An ending agent leaves the notes to its next start.
            if (agentEnding) return;
            ::unlink(RecordPath(job->kind).c_str());
            if (job->kind == JobProcessKind::kCommand) runningCommand = {};
        }
        if (havePidFile) ::unlink(pidPath.c_str());
        havePidFile = false;
    };

    int pidFd = PidfdOpen(pid);
    if (pidFd < 0) Logger::Log(LOG_WARN, "pidfd open failed: %d", errno);
    if (pidFd < 0 || (!out.file && SetNonBlocking(out.fd) < 0) ||
        (!err.file && SetNonBlocking(err.fd) < 0)) {
        CloseIf(out.fd);
        CloseIf(err.fd);
        CloseIf(pidFd);
        ::kill(-pid, SIGKILL);
        forgetProcess();
        WaitBlocking(pid);
        return -1;
    }

    auto failureEnd = [&] {
        CloseIf(out.fd);
        CloseIf(err.fd);
        CloseIf(pidFd);
        WaitBlocking(pid);
        forgetProcess();
        return -1;
    };

    int signal = SIGTERM;
    long long boundMs = timeoutMs;
    for (;;) {
        int waitMs = -1;
        if (boundMs >= 1) {
            auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
            long long left = boundMs - elapsed;
            waitMs = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
        }
        // Files are read behind the child at this pace; only pipes wake us.
        if (toFiles && (waitMs < 0 || waitMs > kTailIntervalMs)) waitMs = kTailIntervalMs;
        struct pollfd fds[3] = {
            {out.file ? -1 : out.fd, POLLIN, 0},
            {err.file ? -1 : err.fd, POLLIN, 0},
            {pidFd, POLLIN, 0},
        };
        int ready = ::poll(fds, 3, waitMs);
        if (ready < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            Logger::Log(LOG_WARN, "select failed: %d", errno);
            return failureEnd();
        }
        // Judged by the clock, not by an empty poll: a command that never
        // stops printing would otherwise never be timed out.
        if (boundMs >= 1 && Clock::now() - t0 >= std::chrono::milliseconds(boundMs)) {
            ::kill(-pid, signal);
            if (timedOut != nullptr) *timedOut = true;
            t0 = Clock::now();
            signal = SIGKILL;
            boundMs = kKillIntervalMs;
        }
        // A pipe whose writers are all gone reports POLLHUP; keep reading it
        // until it is empty, then stop watching it.
        if (out.fd >= 0 && (out.file || fds[0].revents != 0)) {
            if (ReadOutput(stdoutText, out) < 0) return failureEnd();
            if (!out.file && (fds[0].revents & (POLLHUP | POLLERR)) && !(fds[0].revents & POLLIN)) {
                CloseIf(out.fd);
            }
        }
        if (err.fd >= 0 && (err.file || fds[1].revents != 0)) {
            if (ReadOutput(stderrText, err) < 0) return failureEnd();
            if (!err.file && (fds[1].revents & (POLLHUP | POLLERR)) && !(fds[1].revents & POLLIN)) {
                CloseIf(err.fd);
            }
        }
        if (fds[2].revents != 0) {
            // Readable once the child has ended; it stays unreaped until the wait.
            forgetProcess();
            int status = 0;
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done < 0) {
                Logger::Log(LOG_WARN, "wait failed: %d", errno);
                return failureEnd();
            }
            if (done == pid) {
                if ((out.fd >= 0 && ReadOutput(stdoutText, out) < 0) ||
                    (err.fd >= 0 && ReadOutput(stderrText, err) < 0)) {
                    CloseIf(out.fd);
                    CloseIf(err.fd);
                    CloseIf(pidFd);
                    return -1;
                }
                CloseIf(out.fd);
                CloseIf(err.fd);
                CloseIf(pidFd);
                return StatusResult(status);
            }
        }
    }
}

bool KillJobCommand(const std::string& jobId) {
    std::lock_guard lock(jobProcessMutex);
    if (runningCommand.pid <= 0 || runningCommand.jobId != jobId) return false;
    ::kill(-runningCommand.pid, SIGKILL);
    return true;
}

void EndJobCommandForExit() {
    agentEnding = true;
    // Kept until the process ends, so that no job process starts after. A
    // lock not had within the time (its holder only spawns) does not stop
    // the end.
    if (!jobProcessMutex.try_lock_for(std::chrono::seconds(2))) {
        Logger::Log(LOG_WARN, "the agent ends without the lock of the job processes");
    }
    if (runningCommand.pid > 0) {
        Logger::Log(LOG_WARN, "the agent ends: killing the command of job %s",
                    runningCommand.jobId.c_str());
        ::kill(-runningCommand.pid, SIGKILL);
    }
}

void EndFormerJobProcesses() {
    if (auto record = ReadRecord(JobProcessKind::kCommand)) {
        const int fd = OpenRecordedProcess(*record);
        if (fd >= 0) {
            Logger::Log(LOG_WARN, "killing the command of job %s left running by a former run",
                        record->jobId.c_str());
            ::kill(-record->pid, SIGKILL);
            struct pollfd gone = {fd, POLLIN, 0};
            while (::poll(&gone, 1, 10000) < 0 && errno == EINTR) {
            }
            if (gone.revents == 0) {
                Logger::Log(LOG_WARN, "the command of job %s has not ended after its kill",
                            record->jobId.c_str());
            }
            ::close(fd);
        }
        ::unlink(JobPidPath(record->jobId).c_str());
    }
    ::unlink(RecordPath(JobProcessKind::kCommand).c_str());

    // Stopped half-way, the update tool may leave the device's other system
    // half-written or its boot choice unsettled: it is left to finish, and
    // no other starts beside it.
    if (auto record = ReadRecord(JobProcessKind::kUpdate)) {
        const int fd = OpenRecordedProcess(*record);
        if (fd >= 0) {
            Logger::Log(LOG_WARN,
                        "the update tool of job %s started by a former run still runs; no "
                        "update starts until it has ended",
                        record->jobId.c_str());
            std::lock_guard lock(formerUpdateMutex);
            formerUpdatePidFd = fd;
            return;
        }
    }
    ::unlink(RecordPath(JobProcessKind::kUpdate).c_str());
}

bool FormerUpdateToolRuns() {
    std::lock_guard lock(formerUpdateMutex);
    if (formerUpdatePidFd < 0) return false;
    struct pollfd ended = {formerUpdatePidFd, POLLIN, 0};
    if (::poll(&ended, 1, 0) == 0) return true;
    ::close(formerUpdatePidFd);
    formerUpdatePidFd = -1;
    ::unlink(RecordPath(JobProcessKind::kUpdate).c_str());
    Logger::Log(LOG_INFO, "the update tool started by a former run has ended");
    return false;
}

}  // namespace plovex
