// One spdlog logger per target ("vesk_web::server", "vesk_web::common::process",
// ...), all writing one line per event to standard output.
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vesk {

// The logger of a target, created on first use with the default logger's
// sinks and the installed level for its target.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Levels for the server's own targets (those beginning with "vesk_web") and
// for every other target, by the count of "-v".
std::pair<spdlog::level::level_enum, spdlog::level::level_enum> log_levels(std::uint8_t verbose);

// Installs the levels and the colour choice. A second call is fatal.
void init_logging(std::uint8_t verbose, bool color);

// Colour unless NO_COLOR is set to a non-empty value.
bool log_color_from_env();

// A text that came from a request (user name, path, header, form field), made
// fit for a log line: control characters are escaped (\t, \r, \n, others as
// \u{1b}), so such a text can neither forge a line nor drive a terminal.
std::string log_escape(std::string_view text);

// One log line as written: time, level, "target:", message.
std::string format_log_line(std::chrono::system_clock::time_point time,
                            spdlog::level::level_enum level, std::string_view target,
                            std::string_view message, bool color);

}  // namespace vesk
