// The agent's one process-wide logger: console and log file, each with its own
// minimum level.
#pragma once

#include <cstdarg>
#include <string>

namespace plovex {

enum LogLevel { LOG_DEBUG = 0, LOG_INFO = 1, LOG_WARN = 2, LOG_ERROR = 3, LOG_NONE = 4 };

class Logger {
public:
    // printf-style; one line per call, "\n" appended.
    static void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void SetConsoleLevel(int level);
    static void SetFileLevel(int level);
    // Level for a name ("DEBUG", "INFO", "WARN", "ERROR", "NONE"), -1 when unknown.
    static int LevelFromName(const std::string& name);
    static void Flush();
};

}  // namespace plovex
