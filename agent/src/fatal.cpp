#include "fatal.h"

#include <unistd.h>

#include "command_runner.h"
#include "logger.h"

namespace plovex {

void ExitProcess(int status) {
    // The command of a job must not outlive the agent that would report it.
    EndJobCommandForExit();
    Logger::Flush();
    ::_exit(status);
}

void FatalExit() { ExitProcess(255); }

}  // namespace plovex
