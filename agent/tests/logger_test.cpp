/*
 * Tests LogWriter, which writes each formatted message to a console stream and to a log file, and
 * also tests LogEscape and Logger::LevelFromName. Each sink has its own level. Every fixture test
 * gets a per-process directory for the file and a temporary FILE* as the console sink, and
 * Console() reads that sink back whole. The tests pin down the following: the default split
 * between the sinks, setting levels by name, rotation to a ".1" generation at 1 MiB, refusing
 * anything but a regular file at the log path, and escaping control characters that come from
 * arguments.
 */
#include "logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace plovex {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode, so line endings come back byte for byte. A missing file
// yields an empty string.
std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class LoggerTest : public ::testing::Test {
protected:
    // The directory name carries the process id, so parallel test processes do not share a log
    // path.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("logger-test-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        path_ = dir_ / "agent_log";
        // The log file lives under dir_, so TearDown removing dir_ also removes rotated
        // generations.
        console_ = std::tmpfile();
    }
    void TearDown() override {
        std::fclose(console_);
        fs::remove_all(dir_);
    }
    // Returns everything written to the console sink since SetUp, not only the newest text. Later
    // checks in a test therefore compare the cumulative output. The loop reads in 4096-byte
    // chunks, so output longer than one chunk, such as the 5000-byte line below, comes back
    // complete.
    std::string Console() {
        std::fflush(console_);
        std::rewind(console_);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, console_)) > 0) out.append(buf, n);
        return out;
    }
    // The format attribute counts the implicit this as argument 1: w is 2, level is 3, fmt is 4,
    // and the variadic arguments start at 5.
    void Log(LogWriter& w, int level, const char* fmt, ...) __attribute__((format(printf, 4, 5))) {
        va_list args;
        va_start(args, fmt);
        w.Write(level, fmt, args);
        va_end(args);
    }
    fs::path dir_;
    fs::path path_;
    std::FILE* console_;
};

TEST_F(LoggerTest, DefaultLevelsAndLineFormat) {
    LogWriter w(path_, console_);
    Log(w, LOG_DEBUG, "debug %d", 1);
    Log(w, LOG_INFO, "info %s", "two");
    Log(w, LOG_WARN, "warn");
    Log(w, LOG_ERROR, "error");
    Log(w, LOG_NONE, "none");
    // Console takes DEBUG and above by default. LOG_NONE is written to neither sink.
    EXPECT_EQ(Console(), "debug 1\ninfo two\nwarn\nerror\n");
    std::string file = Slurp(path_);
    // Each file line is a timestamp with a numeric UTC offset, the level in brackets, and the
    // message. The DEBUG line must not appear here.
    std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} \[(INFO|WARN|ERROR)\] [a-z ]+\n)");
    std::vector<std::string> levels;
    for (std::sregex_iterator it(file.begin(), file.end(), line), end; it != end; ++it) {
        levels.push_back((*it)[1]);
    }
    EXPECT_EQ(levels, (std::vector<std::string>{"INFO", "WARN", "ERROR"})) << file;
    EXPECT_NE(file.find("[INFO] info two\n"), std::string::npos);
}

TEST_F(LoggerTest, LongMessagesAreWhole) {
    LogWriter w(path_, console_);
    std::string big(5000, 'x');
    Log(w, LOG_INFO, "%s", big.c_str());
    EXPECT_EQ(Console(), big + "\n");
}

TEST_F(LoggerTest, LevelsByNameSilenceSinks) {
    LogWriter w(path_, console_);
    // Setting the file to NONE before the first write means the file is never created, which is
    // checked below.
    EXPECT_TRUE(w.SetLogLevel("NONE", LogSink::File));
    EXPECT_TRUE(w.SetLogLevel("ERROR", LogSink::Console));
    Log(w, LOG_WARN, "dropped");
    Log(w, LOG_ERROR, "kept");
    EXPECT_EQ(Console(), "kept\n");
    EXPECT_FALSE(fs::exists(path_));
    // Unknown and lower-case names are refused and change nothing.
    EXPECT_FALSE(w.SetLogLevel("warn", LogSink::Console));
    EXPECT_FALSE(w.SetLogLevel("", LogSink::Console));
    Log(w, LOG_WARN, "still dropped");
    EXPECT_EQ(Console(), "kept\n");
}

TEST_F(LoggerTest, UnknownLevelNameIsReported) {
    LogWriter w(path_, console_);
    EXPECT_FALSE(w.SetLogLevel("Debug", LogSink::File));
    // A refused name is reported on the console sink, not in the file.
    EXPECT_EQ(Console(), "unknown log level: Debug\n");
}

TEST_F(LoggerTest, RotatesAtOneMebibyteBeforeTheLevelFilter) {
    struct Case {
        size_t size;
        bool rotated;
    };
    // 1048575 bytes is one byte short of 1 MiB and stays in place. From 1048576 bytes on, the file
    // is rotated.
    for (Case c : {Case{1048575, false}, Case{1048576, true}, Case{2000000, true}}) {
        fs::remove(path_);
        fs::remove(path_.string() + ".1");
        {
            // "old generation" is 14 bytes, so an unchanged ".1" still has size 14. After
            // rotation, ".1" takes the full c.size of the old file.
            std::ofstream(path_.string() + ".1") << "old generation";
            std::ofstream(path_, std::ios::binary) << std::string(c.size, 'a');
        }
        LogWriter w(path_, console_);
        // With the file level at NONE, the write still triggers rotation, because the size check
        // comes before the level filter.
        w.SetFileLevel(LOG_NONE);
        Log(w, LOG_WARN, "console only");
        EXPECT_EQ(fs::exists(path_), !c.rotated) << c.size;
        EXPECT_EQ(fs::file_size(path_.string() + ".1"), c.rotated ? c.size : 14) << c.size;
        w.SetFileLevel(LOG_INFO);
        Log(w, LOG_INFO, "next");
        auto size = fs::file_size(path_);
        // After rotation, "next" starts a fresh file of one short line. Without rotation it is
        // appended to the filled file, so the size stays above 100.
        EXPECT_EQ(size < 100, c.rotated) << c.size;
    }
}

TEST_F(LoggerTest, MissingDirectoryKeepsTheConsole) {
    // The file cannot be opened because its directory does not exist. The console sink is
    // unaffected.
    LogWriter w(dir_ / "missing" / "agent_log", console_);
    Log(w, LOG_ERROR, "boom");
    EXPECT_EQ(Console(), "boom\n");
}

// Only a regular file takes the lines: a FIFO (here with a reader, which
// would get them) or a link at the path gets none, the console still does,
// and standard error says that the log could not be opened.
TEST_F(LoggerTest, WhatIsNoRegularFileAtThePathGetsNoLine) {
    const fs::path target = dir_ / "target";
    for (const std::string kind : {"fifo", "link"}) {
        fs::remove(path_);
        int reader = -1;
        if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(path_.c_str(), 0644), 0);
            // O_NONBLOCK keeps this open from waiting for a writer. Read it back below: 0 or -1
            // both mean that no bytes arrived.
            reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
        } else {
            std::ofstream(target) << "untouched\n";
            fs::create_symlink(target, path_);
        }
        // Each kind gets a fresh writer, because the path was replaced before it.
        LogWriter w(path_, console_);
        ::testing::internal::CaptureStderr();
        Log(w, LOG_ERROR, "line of %s", kind.c_str());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "failed to open " + path_.string() + "\n")
            << kind;
        if (reader >= 0) {
            char buf[64];
            EXPECT_LE(::read(reader, buf, sizeof buf), 0) << kind;
            ::close(reader);
        } else {
            EXPECT_TRUE(fs::is_symlink(path_));
            EXPECT_EQ(Slurp(target), "untouched\n");
        }
    }
    // Both lines reached the console even though neither reached the path.
    EXPECT_EQ(Console(), "line of fifo\nline of link\n");
}

TEST_F(LoggerTest, AMessageStaysOneLineWhateverItsArgumentsHold) {
    LogWriter w(path_, console_);
    // The format's own tab stays; a line break from an argument does not.
    Log(w, LOG_WARN, "\tname: %s", "a\r\n2026-01-01 00:00:00 [ERROR] forged\n");
    // The CR and LF from the argument come out as the two-character sequences \r and \n. The fake
    // timestamped line therefore stays inside the WARN message.
    EXPECT_EQ(Console(), "\tname: a\\r\\n2026-01-01 00:00:00 [ERROR] forged\\n\n");
    std::string file = Slurp(path_);
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1) << file;
    EXPECT_NE(file.find("] \tname: a\\r\\n2026-01-01"), std::string::npos) << file;
}

TEST(LogEscape, EscapesControlCharactersOnly) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c : std::vector<Case>{
             {"plain text: /a-b_c?d=e&f", "plain text: /a-b_c?d=e&f"},
             {"a\nb\rc\td", "a\\nb\\rc\\td"},
             {std::string("nul\0end", 7), "nul\\u{0}end"},
             {"\x1b[31mred\x7f", "\\u{1b}[31mred\\u{7f}"},
             // C1 controls are escaped; other UTF-8, Japanese included, is kept.
             {"\xc2\x9b"
              "2J \xc2\xa0 ファームウェア",
              "\\u{9b}2J \xc2\xa0 ファームウェア"},
             // A backslash already there is no control character.
             {"C:\\n", "C:\\n"},
             {"", ""},
         }) {
        EXPECT_EQ(LogEscape(c.in), c.out) << c.in;
    }
}

TEST(LoggerNames, LevelFromName) {
    EXPECT_EQ(Logger::LevelFromName("DEBUG"), LOG_DEBUG);
    EXPECT_EQ(Logger::LevelFromName("INFO"), LOG_INFO);
    EXPECT_EQ(Logger::LevelFromName("WARN"), LOG_WARN);
    EXPECT_EQ(Logger::LevelFromName("ERROR"), LOG_ERROR);
    EXPECT_EQ(Logger::LevelFromName("NONE"), LOG_NONE);
    // Lower-case and longer variants are rejected with -1. Only the exact upper-case names map to
    // levels.
    EXPECT_EQ(Logger::LevelFromName("info"), -1);
    EXPECT_EQ(Logger::LevelFromName("WARNING"), -1);
}

}  // namespace
}  // namespace plovex
