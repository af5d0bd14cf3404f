// Local time under the zone that "/etc/localtime" names at the moment of the
// call. The C library reads the zone once and keeps it for the life of the
// process (musl and glibc alike), so a change of time zone would only show
// after a restart; we read the TZif file ourselves instead: its 64-bit data
// and the rule at its end for the times after the last transition.
//
// Every time here is 64-bit seconds since 1970-01-01 00:00:00 UTC, whatever
// the width of time_t on the device, so nothing wraps in 2038.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::common::localtime {

inline constexpr const char* kLocaltimePath = "/etc/localtime";

// A civil date and time with the offset it was taken at.
struct LocalTime {
    std::int64_t year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int weekday = 4;              // 0 = Sunday
    std::int32_t utc_offset = 0;  // seconds east of UTC
    bool is_dst = false;
    std::string abbreviation = "UTC";
};

// The rule of a TZif footer (a POSIX TZ string such as "CET-1CEST,M3.5.0,M10.5.0/3").
struct PosixRule {
    struct Date {
        enum class Kind { Julian1, Julian0, MonthWeekDay } kind = Kind::MonthWeekDay;
        int day = 0;  // Julian1: 1..365; Julian0: 0..365; MonthWeekDay: weekday 0..6
        int month = 0;
        int week = 0;              // 1..5, 5 = last
        std::int32_t time = 7200;  // seconds after local midnight, may be negative
    };
    std::string std_abbreviation;
    std::int32_t std_offset = 0;  // seconds east of UTC
    std::optional<std::string> dst_abbreviation;
    std::int32_t dst_offset = 0;
    Date start;
    Date end;
};

// A time zone read from TZif data.
class Zone {
public:
    struct Type {
        std::int32_t utc_offset = 0;
        bool is_dst = false;
        std::string abbreviation;
    };

    // UTC, the zone of a device without "/etc/localtime".
    static Zone utc();
    // Throws vesk::Error when `data` is not TZif data we can read.
    static Zone parse(std::string_view data);

    // The zone's local time at `t`.
    LocalTime at(std::int64_t t) const;

private:
    Type type_at(std::int64_t t) const;

    std::vector<std::int64_t> transitions_;
    std::vector<std::uint8_t> transition_types_;
    std::vector<Type> types_;
    std::optional<PosixRule> rule_;
};

// Throws vesk::Error for a TZ string we cannot read.
PosixRule parse_posix_rule(std::string_view tz);

// The zone of "/etc/localtime" as it is now; UTC when it is missing or not a
// TZif file. Reads a file: call it from blocking work (web::run_blocking).
Zone system_zone();

// The civil time at `t` with a fixed offset (seconds east of UTC).
LocalTime at_offset(std::int64_t t, std::int32_t utc_offset);

// system_zone().at(t)
LocalTime local_time(std::int64_t t);

// Seconds since the epoch by the system clock (negative before 1970).
std::int64_t now_seconds();

// strftime-like: %Y %m %d %H %M %S %F (%Y-%m-%d) %T (%H:%M:%S) %z (+0900)
// %:z (+09:00) %Z (the abbreviation) %%; anything else is copied.
std::string format(const LocalTime& time, std::string_view pattern);

}  // namespace vesk::common::localtime
