#include "pid_file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "fatal.h"
#include "logger.h"
#include "util.h"

namespace plovex {

bool WritePidFile(int pid, const std::string& path) {
    // A new file renamed over the path: whatever lay there (a link, a FIFO)
    // is replaced, never written through or waited on.
    if (!WriteFileReplacing(path, std::to_string(pid) + "\n")) {
        Logger::Log(LOG_WARN, "failed to open %s", path.c_str());
        return false;
    }
    return true;
}

void GuardSingleInstance(const std::string& path) {
    std::string text;
    if (ReadOwnFile(path, text) == OwnFile::kOther) {
        // Not a pid file of ours: it is replaced by one below.
        Logger::Log(LOG_WARN, "%s is not a regular file", path.c_str());
    }
    if (!text.empty()) {
        int pid = stoi_safe(text);
        if (pid < 2) {
            Logger::Log(LOG_WARN, "failed to stoi_safe(%s)", LogEscape(text).c_str());
            FatalExit();
        }
        if (::kill(pid, 0) == 0) {
            Logger::Log(LOG_WARN, "zundrel-plovex-agent is already running.");
            FatalExit();
        }
    }
    if (!WritePidFile(::getpid(), path)) FatalExit();
}

}  // namespace plovex
