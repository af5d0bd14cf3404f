/*
 * Tests vesk's logging helpers: the per-target logger registry and its levels, the table from a
 * verbosity count to levels, the exact text of a log line with and without ANSI colour, the
 * NO_COLOR lookup, and the escaping that keeps request text on one line. The first test replaces
 * spdlog's default logger and registry entries, then drops and restores them so later tests start
 * from the same global state.
 */
#include "log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <sstream>

TEST(Logger, OneLoggerPerTargetWritingToTheDefaultSinks) {
    std::ostringstream out;
    auto previous = spdlog::default_logger();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    // Target loggers are expected to use the default logger's sinks, so an unnamed default writing
    // to `out` lets the test read what a target logger prints.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("", sink));

    auto a = vesk::logger("vesk_web::test_log_target");
    EXPECT_EQ(a, vesk::logger("vesk_web::test_log_target"));
    EXPECT_NE(a, vesk::logger("vesk_web::test_log_other"));
    a->set_pattern("%n:%v");
    a->error("hello");
    EXPECT_EQ(out.str(), "vesk_web::test_log_target:hello\n");

    // Dropping both names from spdlog's registry lets a later vesk::logger call with them make a
    // fresh logger instead of reusing these.
    spdlog::drop("vesk_web::test_log_target");
    spdlog::drop("vesk_web::test_log_other");
    spdlog::set_default_logger(previous);
}

namespace log_test {
namespace {

using namespace vesk;
using spdlog::level::level_enum;

// Each verbosity step first lowers the own level from warn to trace (0 to 3), then lowers the
// others' level from err to trace (4 to 7); from 7 up both stay at trace, so 5 gives trace and
// info.
TEST(Log, LevelTable) {
    struct Case {
        unsigned verbose;
        level_enum own, others;
    } cases[] = {
        {0, level_enum::warn, level_enum::err},    {1, level_enum::info, level_enum::err},
        {2, level_enum::debug, level_enum::err},   {3, level_enum::trace, level_enum::err},
        {4, level_enum::trace, level_enum::warn},  {5, level_enum::trace, level_enum::info},
        {6, level_enum::trace, level_enum::debug}, {7, level_enum::trace, level_enum::trace},
        {8, level_enum::trace, level_enum::trace}, {255, level_enum::trace, level_enum::trace},
    };
    for (const auto& c : cases) {
        auto [own, others] = log_levels(static_cast<std::uint8_t>(c.verbose));
        EXPECT_EQ(own, c.own) << c.verbose;
        EXPECT_EQ(others, c.others) << c.verbose;
    }
}

TEST(Log, LineFormat) {
    using namespace std::chrono;
    // t is 2024-05-01 09:30:00.123456 UTC; the line prints it to the microsecond with a Z, then
    // the level padded to five characters, so WARN and INFO get a leading space and ERROR none.
    auto t = sys_days(year(2024) / 5 / 1) + hours(9) + minutes(30) + microseconds(123456);
    struct Case {
        level_enum level;
        std::string line;
    } cases[] = {
        {level_enum::warn, "2024-05-01T09:30:00.123456Z  WARN vesk_web::server: hello\n"},
        {level_enum::info, "2024-05-01T09:30:00.123456Z  INFO vesk_web::server: hello\n"},
        {level_enum::err, "2024-05-01T09:30:00.123456Z ERROR vesk_web::server: hello\n"},
        {level_enum::trace, "2024-05-01T09:30:00.123456Z TRACE vesk_web::server: hello\n"},
        {level_enum::debug, "2024-05-01T09:30:00.123456Z DEBUG vesk_web::server: hello\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_log_line(t, c.level, "vesk_web::server", "hello", false), c.line);

    auto zero = sys_days(year(2024) / 5 / 1) + hours(9);
    EXPECT_EQ(format_log_line(zero, level_enum::warn, "x", "m", false),
              "2024-05-01T09:00:00.000000Z  WARN x: m\n");
    // Past 2038 (no longer 32-bit seconds) and before 1970.
    auto late = sys_days(year(2040) / 12 / 25) + hours(23) + minutes(59) + microseconds(5);
    EXPECT_EQ(format_log_line(late, level_enum::warn, "x", "m", false),
              "2040-12-25T23:59:00.000005Z  WARN x: m\n");
    auto early = sys_days(year(1969) / 12 / 31) + hours(23) + microseconds(999999);
    EXPECT_EQ(format_log_line(early, level_enum::warn, "x", "m", false),
              "1969-12-31T23:00:00.999999Z  WARN x: m\n");

    std::string colored = format_log_line(t, level_enum::warn, "vesk_web::server", "hello", true);
    EXPECT_NE(colored.find('\x1b'), std::string::npos);
    // Stripped of escapes, the coloured line is the plain one.
    std::string stripped;
    // Each escape is dropped from its ESC through its closing 'm', as the colour codes end, so
    // only the visible text is kept.
    for (std::size_t i = 0; i < colored.size(); ++i) {
        if (colored[i] == '\x1b') {
            while (colored[i] != 'm') ++i;
            continue;
        }
        stripped += colored[i];
    }
    EXPECT_EQ(stripped, cases[0].line);
}

TEST(Log, NoColorEnvironment) {
    struct Case {
        const char* value;  // nullptr: unset
        bool color;
    } cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"0", false}, {"\xff", true}};
    for (const auto& c : cases) {
        if (c.value)
            setenv("NO_COLOR", c.value, 1);
        else
            unsetenv("NO_COLOR");
        EXPECT_EQ(log_color_from_env(), c.color) << (c.value ? c.value : "(unset)");
    }
    unsetenv("NO_COLOR");
}

TEST(Log, OneLoggerPerTargetWithItsLevel) {
    auto own = logger("vesk_web::test_target");
    auto other = logger("library_target");
    EXPECT_EQ(own, logger("vesk_web::test_target"));
    // These equal the verbose-0 row of the table: the target under vesk_web:: gets warn,
    // library_target gets err.
    EXPECT_EQ(own->level(), level_enum::warn);
    EXPECT_EQ(other->level(), level_enum::err);
}

}  // namespace
}  // namespace log_test

TEST(Log, RequestTextsStayOnOneLine) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"admin", "admin"},
        {"a\nFAKE  WARN vesk_web::server: x", "a\\nFAKE  WARN vesk_web::server: x"},
        {"a\r\tb", "a\\r\\tb"},
        {"\x1b[31mred", "\\u{1b}[31mred"},
        {std::string_view("nul\0.", 5), "nul\\u{0}."},
        {"del\x7f", "del\\u{7f}"},
        {"csi\xc2\x9b", "csi\\u{9b}"},
        {"ユーザー\\x", "ユーザー\\x"},
    };
    for (const auto& c : cases) EXPECT_EQ(vesk::log_escape(c.in), c.out) << c.in;
}
