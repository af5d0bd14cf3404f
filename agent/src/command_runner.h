// Every program the agent runs goes through RunCommand: "/bin/sh -c", output
// collected per stream, optional time-out, optional job pid file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace plovex {

// Each stream keeps at most this much; the rest is read and dropped, so a
// command that never stops printing cannot exhaust memory.
inline constexpr size_t kMaxCommandOutput = 1024 * 1024;

// "/run/plovex_agent_job_<jobId>.pid", holding the shell's pid while a job's
// command runs. The shell leads its own process group, so a cancellation can
// signal the whole command with kill(-pid, ...).
std::string JobPidPath(const std::string& jobId);

// True for the name of a file in /run that notes a job process: a record
// below, or a job's pid file.
bool IsJobProcessFile(std::string_view name);

// The processes of jobs: the command of a "Run-Command" job and the update
// tool of a "SWUpdate" job, one of each at a time. While one runs it is noted
// in /run with its start time, so that a later start of the agent can tell it
// from a process that got its pid since.
enum class JobProcessKind { kCommand, kUpdate };

struct JobProcessStart {
    JobProcessKind kind;
    std::string jobId;
    // Asked right before the spawn, under the lock that KillJobCommand takes:
    // true keeps the command from starting.
    std::function<bool()> canceled = [] { return false; };
    bool refused = false;  // set when it was kept from starting
};

// Returns the exit status (0..255), 128 + the signal number when the command
// was ended by a signal, or -1 when it could not be run or watched. With
// timeoutMs >= 1 the command's process group gets SIGTERM once the time is up,
// then SIGKILL every 5 seconds until it has ended; *timedOut tells whether a
// time-out signal was sent. Output is appended to stdoutText and stderrText.
// `job`, when given, makes the command that job's process; when the keeper
// of an update tool's output cannot be started, the tool does not run and
// the cause is appended to stderrText as a line.
int RunCommand(const std::string& command, std::string& stdoutText, std::string& stderrText,
               int timeoutMs = 0, bool* timedOut = nullptr, const std::string& jobId = "",
               JobProcessStart* job = nullptr);

// Kills the process group of the job's command when it runs now (true). When
// it does not, a command of that job whose `canceled` says so never starts.
bool KillJobCommand(const std::string& jobId);

// For the agent's own ends: kills the job command's process group, and no
// job process starts from then on. A running update tool is left to finish.
void EndJobCommandForExit();

// At start, before any job runs: ends a job command that a former run of the
// agent left running, waiting until it has gone, and notes an update tool
// that still runs.
void EndFormerJobProcesses();

// True while the update tool of a former run still runs.
bool FormerUpdateToolRuns();

// Sets close-on-exec on every open descriptor above 2, for those that
// libraries (a PKCS#11 module, say) opened without it.
void MarkDescriptorsCloseOnExec();

// Adds O_NONBLOCK; the new flags, or -1.
int SetNonBlocking(int fd);

// Appends what the descriptor holds until end of file or EAGAIN (0), -1 on
// other errors. Beyond kMaxCommandOutput the bytes are drained and dropped.
int ReadPipe(std::string& text, int fd);

}  // namespace plovex
