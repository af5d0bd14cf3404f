#include "logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <vector>

#include "util.h"

namespace plovex {

namespace {

// Files of 0x100000 bytes and more are moved aside before the next message.
constexpr off_t kRotateSize = 0x100000;

const char* LevelName(int level) {
    switch (level) {
        case LOG_WARN:
            return "WARN";
        case LOG_ERROR:
            return "ERROR";
        case LOG_INFO:
            return "INFO";
        default:
            return "DEBUG";
    }
}

std::string Format(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, args);
    return std::string(big.data(), n);
}

// Callers escape the outside text they log; a line break that still gets
// here must not start a line of its own.
std::string OneLine(std::string message) {
    for (size_t i = 0; (i = message.find_first_of("\r\n", i)) != std::string::npos;) {
        const std::string escaped = LogEscape(std::string_view(message).substr(i, 1));
        message.replace(i, 1, escaped);
        i += escaped.size();
    }
    return message;
}

std::string TimePrefix(int level) {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[64];
    size_t len = std::strftime(stamp, sizeof stamp, "%FT%T%z", &local);
    std::string prefix(stamp, len);
    prefix += " [";
    prefix += LevelName(level);
    prefix += "] ";
    return prefix;
}

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void AppendCodeEscape(std::string& out, unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
    out += buf;
}

}  // namespace

std::string LogEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            AppendCodeEscape(out, c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 controls (U+0080..U+009F): some terminals act on them too.
            AppendCodeEscape(out, static_cast<unsigned char>(text[++i]));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

LogWriter::LogWriter(std::string path, std::FILE* console)
    : path_(std::move(path)), console_(console) {}

void LogWriter::RotateIfFull() {
    // What lies at the path itself: a link is not followed to its target's size.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kRotateSize) {
        // A failed rename leaves the file growing; the message is still written.
        ::rename(path_.c_str(), (path_ + ".1").c_str());
    }
}

void LogWriter::Write(int level, const char* format, va_list args) {
    std::lock_guard lock(mutex_);
    RotateIfFull();
    if (level >= LOG_NONE || (level < consoleLevel_ && level < fileLevel_)) return;
    std::string message;
    bool formatted = false;
    if (level >= consoleLevel_) {
        message = OneLine(Format(format, args));
        formatted = true;
        std::fputs(message.c_str(), console_);
        std::fputc('\n', console_);
    }
    if (level < fileLevel_) return;
    if (!formatted) message = OneLine(Format(format, args));
    // A regular file or nothing: a FIFO there would hold every thread that
    // logs, and the agent's end, for as long as nobody reads it; a link
    // would take the lines elsewhere.
    OwnFile kind;
    const int fd = OpenOwnFile(path_, O_WRONLY | O_APPEND | O_CREAT, kind);
    if (fd < 0) {
        std::fprintf(stderr, "failed to open %s\n", path_.c_str());
        return;
    }
    // One write per line, so lines stay whole if another process appends too.
    WriteAll(fd, TimePrefix(level) + message + "\n");
    ::close(fd);
}

void LogWriter::Logf(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Write(level, format, args);
    va_end(args);
}

void LogWriter::SetConsoleLevel(int level) {
    std::lock_guard lock(mutex_);
    consoleLevel_ = level;
}

void LogWriter::SetFileLevel(int level) {
    std::lock_guard lock(mutex_);
    fileLevel_ = level;
}

bool LogWriter::SetLogLevel(const std::string& name, LogSink which) {
    int level = Logger::LevelFromName(name);
    if (level < 0) {
        Logf(LOG_WARN, "unknown log level: %s", name.c_str());
        return false;
    }
    if (which == LogSink::Console) {
        SetConsoleLevel(level);
    } else {
        SetFileLevel(level);
    }
    return true;
}

void LogWriter::Flush() {
    std::lock_guard lock(mutex_);
    std::fflush(console_);
    std::fflush(stderr);
}

namespace {

LogWriter& Global() {
    // Never destroyed: threads may still log while the process exits.
    static LogWriter* writer = new LogWriter(kAgentLogFile, stdout);
    return *writer;
}

}  // namespace

void Logger::Log(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Global().Write(level, format, args);
    va_end(args);
}

void Logger::SetConsoleLevel(int level) { Global().SetConsoleLevel(level); }

void Logger::SetFileLevel(int level) { Global().SetFileLevel(level); }

bool Logger::SetLogLevel(const std::string& name, LogSink which) {
    return Global().SetLogLevel(name, which);
}

int Logger::LevelFromName(const std::string& name) {
    static const std::map<std::string, int> levels = {
        {"DEBUG", LOG_DEBUG}, {"INFO", LOG_INFO}, {"WARN", LOG_WARN},
        {"ERROR", LOG_ERROR}, {"NONE", LOG_NONE},
    };
    auto it = levels.find(name);
    return it == levels.end() ? -1 : it->second;
}

void Logger::Flush() { Global().Flush(); }

}  // namespace plovex
