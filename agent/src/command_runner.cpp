#include "command_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
#include <initializer_list>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "logger.h"
#include "output_keeper.h"
#include "util.h"

extern char** environ;

namespace plovex {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKillIntervalMs = 5000;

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

// A child starts with no signal blocked and every disposition at its
// default, whatever the agent ignores or blocks.
void StartWithDefaultSignals(posix_spawnattr_t& attr, short moreFlags) {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | moreFlags);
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
    StartWithDefaultSignals(attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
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

// The update tool's output goes through the output keeper: pipes from the
// tool to the keeper and from the keeper to the agent, and one the agent
// holds open while the tool runs. The agent's ends, and whether it could be
// started.
struct KeptOutput {
    int out = -1;       // what the keeper passes on of the tool's stdout
    int err = -1;       // and of its stderr
    int toolRuns = -1;  // closed once the tool has ended
    int toolOut = -1;   // the tool's own ends
    int toolErr = -1;
};

void CloseAll(std::initializer_list<int*> fds) {
    for (int* fd : fds) CloseIf(*fd);
}

// False, with the cause logged and in `cause`, when the keeper could not be started.
bool StartOutputKeeper(KeptOutput& kept, std::string& cause) {
    int toolOut[2] = {-1, -1}, toolErr[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1},
        runs[2] = {-1, -1};
    auto fail = [&](const char* what, int error) {
        CloseAll({&toolOut[0], &toolOut[1], &toolErr[0], &toolErr[1], &out[0], &out[1], &err[0],
                  &err[1], &runs[0], &runs[1]});
        cause = what;
        if (error != 0) cause = cause + ": " + std::strerror(error);
        Logger::Log(LOG_WARN, "%s", cause.c_str());
        return false;
    };
    if (::pipe2(toolOut, O_CLOEXEC) != 0 || ::pipe2(toolErr, O_CLOEXEC) != 0 ||
        ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
        ::pipe2(runs, O_CLOEXEC) != 0) {
        return fail("could not make the pipes of the update tool's output", errno);
    }
    // Copies above the keeper's own numbers, so that setting those up
    // overwrites none of them.
    const int sources[] = {toolOut[0], toolErr[0], out[1], err[1], runs[0]};
    int high[5] = {-1, -1, -1, -1, -1};
    auto closeHigh = [&] { CloseAll({&high[0], &high[1], &high[2], &high[3], &high[4]}); };
    for (int i = 0; i < 5; ++i) {
        high[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, kKeeperToolRuns + 1);
        if (high[i] < 0) {
            const int error = errno;
            closeHigh();
            return fail("could not pass the update tool's output on", error);
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
    for (int i = 0; i < 5; ++i) {
        posix_spawn_file_actions_adddup2(&actions, high[i], kKeeperToolOut + i);
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    posix_spawn_file_actions_addclosefrom_np(&actions, kKeeperToolRuns + 1);
#endif
    StartWithDefaultSignals(attr, 0);
    std::vector<char*> env = ChildEnvironment();
    std::string name = kOutputKeeperName;
    char* argv[] = {name.data(), nullptr};
    pid_t pid = -1;
    // The agent's own binary, whatever has become of its file since.
    const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    closeHigh();
    if (rc != 0) return fail("could not start the keeper of the update tool's output", rc);
    // It leaves at once, the keeper proper running on by itself.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fail("the keeper of the update tool's output did not start", 0);
    }
    CloseAll({&toolOut[0], &toolErr[0], &out[1], &err[1], &runs[0]});
    kept = {out[0], err[0], runs[1], toolOut[1], toolErr[1]};
    return true;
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
    // Only the file the agent wrote: not what a link put there points to,
    // nor a FIFO that would hold the start for ever.
    std::string text;
    if (ReadOwnFile(RecordPath(kind), text, 256) != OwnFile::kRegular || text.empty()) {
        return std::nullopt;
    }
    std::istringstream in(text);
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

bool IsJobProcessFile(std::string_view name) {
    const std::string path = "/run/" + std::string(name);
    const std::string pidFile = JobPidPath("");
    const size_t idAt = pidFile.find(".pid");
    return path == RecordPath(JobProcessKind::kCommand) ||
           path == RecordPath(JobProcessKind::kUpdate) ||
           (path.size() > pidFile.size() && path.starts_with(pidFile.substr(0, idAt)) &&
            path.ends_with(pidFile.substr(idAt)));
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
    // pipe of the agent's, its next line after the agent's end would kill it
    // (SIGPIPE), and a pipe nobody reads would stop it once full. Its output
    // goes to the output keeper instead, which reads it for as long as it
    // comes and keeps only what the agent is to read.
    const bool kept = job != nullptr && job->kind == JobProcessKind::kUpdate;
    int outFd = -1;
    int errFd = -1;
    int toolRuns = -1;  // held while the tool runs; its keeper's cue
    int outChild = -1;
    int errChild = -1;
    if (kept) {
        KeptOutput keeper;
        std::string cause;
        if (!StartOutputKeeper(keeper, cause)) {
            // What the job reports of a tool that did not run.
            stderrText += cause + "\n";
            return -1;
        }
        outFd = keeper.out;
        errFd = keeper.err;
        toolRuns = keeper.toolRuns;
        outChild = keeper.toolOut;
        errChild = keeper.toolErr;
    } else {
        int outPipe[2];
        int errPipe[2];
        if (::pipe2(outPipe, O_CLOEXEC) != 0) return -1;
        if (::pipe2(errPipe, O_CLOEXEC) != 0) {
            ::close(outPipe[0]);
            ::close(outPipe[1]);
            return -1;
        }
        outFd = outPipe[0];
        errFd = errPipe[0];
        outChild = outPipe[1];
        errChild = errPipe[1];
    }
    auto closeOurs = [&] { CloseAll({&outFd, &errFd, &toolRuns}); };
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
                CloseAll({&outChild, &errChild});
                closeOurs();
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
    // Only the child writes to these.
    CloseAll({&outChild, &errChild});
    if (pid < 0) {
        closeOurs();
        return execFailed ? 1 : -1;
    }

    // Before the child is reaped, so that nobody signals its pid after.
    auto forgetProcess = [&] {
        std::unique_lock<std::timed_mutex> lock;
        if (job != nullptr) {
            lock = std::unique_lock(jobProcessMutex);
            // An ending agent leaves the notes to its next start.
            if (agentEnding) return;
            RemoveOwnFile(RecordPath(job->kind));
            if (job->kind == JobProcessKind::kCommand) runningCommand = {};
        }
        if (havePidFile) RemoveOwnFile(pidPath);
        havePidFile = false;
    };

    int pidFd = PidfdOpen(pid);
    if (pidFd < 0) Logger::Log(LOG_WARN, "pidfd open failed: %d", errno);
    if (pidFd < 0 || SetNonBlocking(outFd) < 0 || SetNonBlocking(errFd) < 0) {
        closeOurs();
        CloseIf(pidFd);
        ::kill(-pid, SIGKILL);
        forgetProcess();
        WaitBlocking(pid);
        return -1;
    }

    auto failureEnd = [&] {
        closeOurs();
        CloseIf(pidFd);
        WaitBlocking(pid);
        forgetProcess();
        return -1;
    };

    int signal = SIGTERM;
    long long boundMs = timeoutMs;
    // Set once the tool whose output is kept has ended: its output is then
    // read to the end the keeper gives it.
    std::optional<int> keptEnd;
    for (;;) {
        if (keptEnd && outFd < 0 && errFd < 0) return StatusResult(*keptEnd);
        int waitMs = -1;
        if (boundMs >= 1 && !keptEnd) {
            auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
            long long left = boundMs - elapsed;
            waitMs = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
        }
        struct pollfd fds[3] = {
            {outFd, POLLIN, 0},
            {errFd, POLLIN, 0},
            {pidFd, POLLIN, 0},
        };
        int ready = ::poll(fds, 3, waitMs);
        if (ready < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            Logger::Log(LOG_WARN, "select failed: %d", errno);
            if (keptEnd) {
                closeOurs();
                return -1;
            }
            return failureEnd();
        }
        // Judged by the clock, not by an empty poll: a command that never
        // stops printing would otherwise never be timed out.
        if (boundMs >= 1 && !keptEnd && Clock::now() - t0 >= std::chrono::milliseconds(boundMs)) {
            ::kill(-pid, signal);
            if (timedOut != nullptr) *timedOut = true;
            t0 = Clock::now();
            signal = SIGKILL;
            boundMs = kKillIntervalMs;
        }
        // A pipe whose writers are all gone reports POLLHUP; keep reading it
        // until it is empty, then stop watching it.
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? outFd : errFd;
            if (fd < 0 || fds[i].revents == 0) continue;
            if (ReadPipe(i == 0 ? stdoutText : stderrText, fd) < 0) {
                if (keptEnd) {
                    closeOurs();
                    return -1;
                }
                return failureEnd();
            }
            if ((fds[i].revents & (POLLHUP | POLLERR)) && !(fds[i].revents & POLLIN)) CloseIf(fd);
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
                CloseIf(pidFd);
                if (kept) {
                    // All it wrote is in the keeper's hands now: the keeper
                    // passes the rest on and then closes its side.
                    CloseIf(toolRuns);
                    keptEnd = status;
                    continue;
                }
                if ((outFd >= 0 && ReadPipe(stdoutText, outFd) < 0) ||
                    (errFd >= 0 && ReadPipe(stderrText, errFd) < 0)) {
                    closeOurs();
                    return -1;
                }
                closeOurs();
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
        RemoveOwnFile(JobPidPath(record->jobId));
    }
    RemoveOwnFile(RecordPath(JobProcessKind::kCommand));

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
    RemoveOwnFile(RecordPath(JobProcessKind::kUpdate));
}

bool FormerUpdateToolRuns() {
    std::lock_guard lock(formerUpdateMutex);
    if (formerUpdatePidFd < 0) return false;
    struct pollfd ended = {formerUpdatePidFd, POLLIN, 0};
    if (::poll(&ended, 1, 0) == 0) return true;
    ::close(formerUpdatePidFd);
    formerUpdatePidFd = -1;
    RemoveOwnFile(RecordPath(JobProcessKind::kUpdate));
    Logger::Log(LOG_INFO, "the update tool started by a former run has ended");
    return false;
}

}  // namespace plovex
