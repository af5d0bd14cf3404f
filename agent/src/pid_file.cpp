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
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        Logger::Log(LOG_WARN, "failed to open %s", path.c_str());
        return false;
    }
    const std::string text = std::to_string(pid) + "\n";
    // Only a failed open stops the start: a pid that could not be stored
    // whole leaves the guard weaker, not the agent unable to run.
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return true;
}

void GuardSingleInstance(const std::string& path) {
    std::string text = ReadFile(path);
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
