#include "fatal.h"

#include <unistd.h>

#include "logger.h"

namespace plovex {

void ExitProcess(int status) {
    Logger::Flush();
    ::_exit(status);
}

void FatalExit() { ExitProcess(255); }

}  // namespace plovex
