// The agent's one process-wide logger: console and log file, each with its own
// minimum level.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace plovex {

enum LogLevel { LOG_DEBUG = 0, LOG_INFO = 1, LOG_WARN = 2, LOG_ERROR = 3, LOG_NONE = 4 };

// Which minimum level SetLogLevel changes.
enum class LogSink { Console, File };

inline constexpr const char* kAgentLogFile = "/var/log/zundrel-plovex-agent/agent_log";

// One logger instance: the process-wide one behind Logger writes to
// kAgentLogFile and standard output.
class LogWriter {
public:
    LogWriter(std::string path, std::FILE* console);
    void Write(int level, const char* format, va_list args);
    void Logf(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void SetConsoleLevel(int level);
    void SetFileLevel(int level);
    bool SetLogLevel(const std::string& name, LogSink which);
    void Flush();

private:
    void RotateIfFull();

    std::mutex mutex_;
    std::string path_;
    std::FILE* console_;
    int consoleLevel_ = LOG_DEBUG;
    int fileLevel_ = LOG_INFO;
};

// Text from outside (the cloud, a child process, a file another program
// wrote) made fit for a log line: control characters are escaped (\t, \r, \n,
// others as \u{1b}), so such a text can neither forge a line nor drive a
// terminal.
std::string LogEscape(std::string_view text);

class Logger {
public:
    // printf-style; one line per call, "\n" appended.
    static void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void SetConsoleLevel(int level);
    static void SetFileLevel(int level);
    // Sets the level of one sink by its name; an unknown name is logged at
    // WARN and leaves the level unchanged.
    static bool SetLogLevel(const std::string& name, LogSink which);
    // Level for a name ("DEBUG", "INFO", "WARN", "ERROR", "NONE"), -1 when unknown.
    static int LevelFromName(const std::string& name);
    static void Flush();
};

}  // namespace plovex
