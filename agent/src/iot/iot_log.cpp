/*
 * Writes the IoT layer's log lines, each as "[LEVEL] [UTC time] message", to a file opened for
 * appending or to standard error. InitializeLogging sets the output and then the level under the
 * mutex. IotLog checks the level first, then formats, writes and flushes each line under that same
 * mutex, so lines from several threads do not interleave.
 */
#include "iot/iot_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace plovex::iot {

namespace {

// Starts at IOT_LOG_NONE, so nothing is written until InitializeLogging opens an output.
std::atomic<int> g_level{IOT_LOG_NONE};
std::mutex g_mutex;
std::FILE* g_out = nullptr;

const char* Name(int level) {
    static const char* names[] = {"NONE", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    return level >= 0 && level <= IOT_LOG_TRACE ? names[level] : "TRACE";
}

}  // namespace

void InitializeLogging(int level, const std::string& path) {
    std::lock_guard lock(g_mutex);
    if (!path.empty()) {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) g_out = ::fdopen(fd, "a");
        if (g_out == nullptr) {
            if (fd >= 0) ::close(fd);
            std::fprintf(stderr, "failed to open %s\n", path.c_str());
            return;
        }
    } else {
        g_out = stderr;
    }
    // Set only after an output exists: when the file cannot be opened, the function returns before
    // this and the level stays as it was.
    g_level = level;
}

// NONE is never enabled. Example: with the level set to INFO (4), WARN (3) passes and DEBUG (5)
// does not.
bool IotLogEnabled(int level) { return level != IOT_LOG_NONE && level <= g_level; }

void IotLog(int level, const char* format, ...) {
    if (!IotLogEnabled(level)) return;
    std::lock_guard lock(g_mutex);
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%FT%TZ", &utc);
    std::fprintf(g_out, "[%s] [%s] ", Name(level), stamp);
    va_list args;
    va_start(args, format);
    std::vfprintf(g_out, format, args);
    va_end(args);
    std::fputc('\n', g_out);
    std::fflush(g_out);
}

}  // namespace plovex::iot
