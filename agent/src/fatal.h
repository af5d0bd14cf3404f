// Ending the process. Every end goes through here so the logs are flushed and
// no destructor runs under the threads that are still working (job threads,
// the MQTT loop thread).
#pragma once

namespace plovex {

[[noreturn]] void ExitProcess(int status);

// A condition the agent cannot go on from: status 255. Safe from any thread.
[[noreturn]] void FatalExit();

}  // namespace plovex
