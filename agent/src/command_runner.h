// Every program the agent runs goes through RunCommand: "/bin/sh -c", output
// collected per stream, optional time-out, optional job pid file.
#pragma once

#include <string>

namespace plovex {

// Each stream keeps at most this much; the rest is read and dropped, so a
// command that never stops printing cannot exhaust memory.
inline constexpr size_t kMaxCommandOutput = 1024 * 1024;

// "/run/plovex_agent_job_<jobId>.pid", holding the shell's pid while a job's
// command runs. The shell leads its own process group, so a cancellation can
// signal the whole command with kill(-pid, ...).
std::string JobPidPath(const std::string& jobId);

// Returns the exit status (0..255), 128 + the signal number when the command
// was ended by a signal, or -1 when it could not be run or watched. With
// timeoutMs >= 1 the command's process group gets SIGTERM once the time is up,
// then SIGKILL every 5 seconds until it has ended; *timedOut tells whether a
// time-out signal was sent. Output is appended to stdoutText and stderrText.
int RunCommand(const std::string& command, std::string& stdoutText, std::string& stderrText,
               int timeoutMs = 0, bool* timedOut = nullptr, const std::string& jobId = "");

// Sets close-on-exec on every open descriptor above 2, for those that
// libraries (a PKCS#11 module, say) opened without it.
void MarkDescriptorsCloseOnExec();

// Adds O_NONBLOCK; the new flags, or -1.
int SetNonBlocking(int fd);

// Appends what the descriptor holds until end of file or EAGAIN (0), -1 on
// other errors. Beyond kMaxCommandOutput the bytes are drained and dropped.
int ReadPipe(std::string& text, int fd);

}  // namespace plovex
