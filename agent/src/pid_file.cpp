#include "pid_file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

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
    std::string text = std::to_string(pid) + "\n";
    ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
    return written == static_cast<ssize_t>(text.size());
}

void GuardSingleInstance(const std::string& path) {
    std::string text = ReadFile(path);
    if (!text.empty()) {
        int pid = stoi_safe(text);
        if (pid < 2) {
            Logger::Log(LOG_WARN, "failed to stoi_safe(%s)", text.c_str());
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
