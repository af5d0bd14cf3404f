/*
 * Writes every log line to stdout in one format through spdlog. A State that lives for the whole
 * process holds the shared LineSink and the levels for the program's own targets and for all
 * others. At static start-up, the default logger is given that sink. logger(target) makes loggers
 * that share the sink and take their level from the target's prefix. init_logging, allowed once,
 * sets the levels and color and applies them to loggers that already exist.
 */
#include "log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "args.h"
#include "common/once.h"
#include "common/utf8.h"

namespace vesk {

namespace {

using spdlog::level::level_enum;

// These are ANSI escape sequences for dim text and for resetting attributes.
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Names are padded to five characters so that columns line up. critical prints as ERROR.
std::string_view level_name(level_enum l) {
    switch (l) {
        case level_enum::trace:
            return "TRACE";
        case level_enum::debug:
            return "DEBUG";
        case level_enum::info:
            return " INFO";
        case level_enum::warn:
            return " WARN";
        case level_enum::err:
            return "ERROR";
        case level_enum::critical:
            return "ERROR";
        default:
            return "  OFF";
    }
}

// ANSI colors: magenta for trace, blue for debug, green for info, yellow for warn, and red for
// every other level.
std::string_view level_color(level_enum l) {
    switch (l) {
        case level_enum::trace:
            return "\x1b[35m";
        case level_enum::debug:
            return "\x1b[34m";
        case level_enum::info:
            return "\x1b[32m";
        case level_enum::warn:
            return "\x1b[33m";
        default:
            return "\x1b[31m";
    }
}

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // This takes the sink's own mutex, the same one base_sink holds around sink_it_, so a color
    // change never lands in the middle of a line.
    void set_color(bool color) {
        std::lock_guard lock(mutex_);
        color_ = color;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        auto line = format_log_line(
            msg.time, msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
            std::string_view(msg.payload.data(), msg.payload.size()), color_);
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Flushing after each line makes lines appear at once, even when stdout is a pipe.
        std::fflush(stdout);
    }
    void flush_() override { std::fflush(stdout); }

private:
    bool color_ = true;
};

struct State {
    std::mutex mutex;
    std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
    // These defaults match log_levels(0), so loggers made before init_logging already use them.
    level_enum own = level_enum::warn;
    level_enum others = level_enum::err;
    bool installed = false;
};

State& state() {
    static State* s = new State();  // lives until exit, for late log lines
    return *s;
}

bool is_own_target(std::string_view target) { return target.starts_with("vesk_web"); }

// Our line writer is the default logger's sink from the start, so loggers made
// before logging is installed already write our line format.
const bool default_sink_installed = [] {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("", state().sink));
    return true;
}();

}  // namespace

// Examples: verbose 0 gives warn and err, 2 gives debug and err, 4 gives trace and warn, and 7 or
// more gives trace and trace.
std::pair<level_enum, level_enum> log_levels(std::uint8_t verbose) {
    static constexpr level_enum own[] = {level_enum::warn, level_enum::info, level_enum::debug,
                                         level_enum::trace};
    static constexpr level_enum others[] = {level_enum::err, level_enum::warn, level_enum::info,
                                            level_enum::debug, level_enum::trace};
    unsigned v = verbose;
    return {own[std::min(v, 3u)], others[v <= 3 ? 0 : std::min(v - 3, 4u)]};
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    std::string name(target);
    // The first lookup skips the lock. The second lookup, under the lock, ensures that only one
    // logger is created per name.
    if (auto existing = spdlog::get(name)) return existing;
    auto& st = state();
    std::lock_guard lock(st.mutex);
    if (auto existing = spdlog::get(name)) return existing;
    auto& sinks = spdlog::default_logger()->sinks();
    auto created = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    spdlog::initialize_logger(created);
    // The level is read under the mutex that init_logging holds. A logger is therefore either
    // registered before init, and then updated by apply_all, or it reads the new levels.
    created->set_level(is_own_target(name) ? st.own : st.others);
    // Every message is flushed, whatever its level.
    created->flush_on(level_enum::trace);
    return created;
}

void init_logging(std::uint8_t verbose, bool color) {
    (void)default_sink_installed;
    auto& st = state();
    std::lock_guard lock(st.mutex);
    // A second call ends the process through common::fatal.
    if (st.installed) common::fatal("failed to set global default subscriber");
    st.installed = true;
    std::tie(st.own, st.others) = log_levels(verbose);
    st.sink->set_color(color);
    // The default logger follows the level set for other targets.
    spdlog::default_logger()->set_level(st.others);
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
        l->set_level(is_own_target(l->name()) ? st.own : st.others);
    });
}

std::string log_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 controls (U+0080..U+009F): some terminals act on them too.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Color stays on when NO_COLOR is unset, empty, or not valid UTF-8. Any other value, such as "1",
// turns it off.
bool log_color_from_env() {
    const char* v = std::getenv("NO_COLOR");
    return v == nullptr || *v == '\0' || !common::is_valid_utf8(v);
}

// Produces the UTC time with microseconds and a Z, the five-character level, the target followed
// by a colon, then the message and a newline. With color on, the time and target are dimmed and
// the level is colored.
std::string format_log_line(std::chrono::system_clock::time_point time, level_enum level,
                            std::string_view target, std::string_view message, bool color) {
    using namespace std::chrono;
    // The calendar of <chrono> counts in 64 bits; time_t and gmtime_r would
    // wrap in 2038 where time_t is 32-bit.
    auto secs = floor<seconds>(time);
    // floor rather than truncation keeps the fraction in 0..999999, even for times before the
    // epoch.
    auto micros = duration_cast<microseconds>(time - secs).count();
    // Flooring to days keeps the time of day within 0 to 24 hours for hh_mm_ss.
    auto day = floor<days>(secs);
    year_month_day date{day};
    hh_mm_ss clock{secs - day};
    std::string out;
    out.reserve(64 + target.size() + message.size());
    auto it = std::back_inserter(out);
    if (color) fmt::format_to(it, "{}", kDim);
    fmt::format_to(it, "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z", int(date.year()),
                   unsigned(date.month()), unsigned(date.day()), clock.hours().count(),
                   clock.minutes().count(), clock.seconds().count(), micros);
    if (color) fmt::format_to(it, "{}", kReset);
    out += ' ';
    if (color)
        fmt::format_to(it, "{}{}{}", level_color(level), level_name(level), kReset);
    else
        out += level_name(level);
    out += ' ';
    if (color) fmt::format_to(it, "{}", kDim);
    fmt::format_to(it, "{}:", target);
    if (color) fmt::format_to(it, "{}", kReset);
    out += ' ';
    out += message;
    out += '\n';
    return out;
}

}  // namespace vesk
