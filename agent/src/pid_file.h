// The agent's single-instance guard on its pid file.
#pragma once

#include <string>

namespace plovex {

inline constexpr const char* kAgentPidFile = "/run/zundrel-plovex-agentd.pid";

// The pid in decimal and "\n", written whole; false (WARN) when the file
// cannot be opened.
bool WritePidFile(int pid, const std::string& path);

// Stops the start when the pid file names a process we may signal, or holds
// anything but a number of 2 or more; otherwise writes our own pid.
void GuardSingleInstance(const std::string& path = kAgentPidFile);

}  // namespace plovex
