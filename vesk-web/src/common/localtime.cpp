/*
 * Converts 64-bit epoch seconds to civil local time by reading TZif data directly instead of going
 * through the C library. Zone::parse skips the 32-bit block of a version 2+ file and reads the
 * 64-bit transitions, their type indices, the types with their abbreviations and the footer's
 * POSIX TZ rule. Zone::at picks the type in effect, from the transitions by binary search or from
 * the rule past the last transition, and at_offset turns time plus offset into a date with the
 * day-count helpers. system_zone rereads /etc/localtime on each call and falls back to UTC, and
 * format renders a LocalTime with a small strftime subset.
 */
#include "common/localtime.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "error/error.h"

namespace vesk::common::localtime {

namespace {

constexpr std::int64_t kDay = 86400;
// Larger files are not zone files; a fat zone file is a few kilobytes.
constexpr std::size_t kMaxZoneFile = 1 << 20;

// Rounds toward negative infinity, where C++ division truncates toward zero: the quotient is
// lowered when the remainder is non-zero and the signs differ. For example floor_div(-1, 86400) is
// -1, so t = -1 falls on 1969-12-31 and not on day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Gregorian rule: 1900 is not a leap year, 2000 and 2024 are.
bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Expects m in 1..12, since kDays is indexed by m - 1.
int days_in_month(std::int64_t y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    // Counts years from March, so February 29 is the last day of such a year, and splits them into
    // 400-year eras of 146097 days; 719468 is the day count from 0000-03-01 to 1970-01-01. Trace
    // for 1970-01-01: y becomes 1969, era 4, yoe 369, doy (153*10+2)/5 = 306, doe 134685+92-3+306
    // = 135080, and 4*146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    std::int64_t y;
    int m;
    int d;
};

// Inverse of days_from_civil. Trace for z = 0: z becomes 719468, era 4, doe 135080, yoe 134991/365
// = 369, doy 306, mp 1532/153 = 10, d 1, m 1, and the year is 369 + 1600 + 1 = 1970.
Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Adding (m <= 2) moves January and February back into the calendar year, undoing the
    // March-based count.
    return {yoe + era * 400 + (m <= 2), m, d};
}

// 1970-01-01 was a Thursday.
int weekday_of(std::int64_t days) {
    // The remainder is negative for some days before 1970, so it is moved into 0..6. For example
    // days = -5 gives -1, then 6 (Saturday, 1969-12-27).
    std::int64_t w = (days + 4) % 7;
    return static_cast<int>(w < 0 ? w + 7 : w);
}

// --- TZif ---------------------------------------------------------------------

class Reader {
public:
    // Cursor over big-endian TZif bytes; the view does not own them, so data must outlive the
    // Reader.
    explicit Reader(std::string_view data) : data_(data) {}
    std::size_t pos() const { return pos_; }
    std::string_view take(std::size_t n) {
        // Written as n > size - pos, which cannot overflow because pos never passes size; any
        // short read throws.
        if (n > data_.size() - pos_) throw Error("truncated time zone data");
        auto out = data_.substr(pos_, n);
        pos_ += n;
        return out;
    }
    std::uint32_t u32() {
        auto b = take(4);
        std::uint32_t v = 0;
        for (unsigned char c : b) v = (v << 8) | c;
        return v;
    }
    std::int64_t i64() {
        auto b = take(8);
        std::uint64_t v = 0;
        for (unsigned char c : b) v = (v << 8) | c;
        // The unsigned bit pattern is reinterpreted as two's complement, so times before 1970 come
        // out negative.
        return static_cast<std::int64_t>(v);
    }
    std::string_view rest() const { return data_.substr(pos_); }

private:
    std::string_view data_;
    std::size_t pos_ = 0;
};

struct Header {
    char version = 0;
    std::uint32_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;
};

// Layout is the magic, one version byte, 15 reserved bytes, then six big-endian counts in this
// order.
Header read_header(Reader& r) {
    if (r.take(4) != "TZif") throw Error("not a TZif file");
    Header h;
    h.version = r.take(1)[0];
    r.take(15);
    h.isutcnt = r.u32();
    h.isstdcnt = r.u32();
    h.leapcnt = r.u32();
    h.timecnt = r.u32();
    h.typecnt = r.u32();
    h.charcnt = r.u32();
    // These caps keep block_size and the reserve in parse bounded, and at least one type must
    // exist for type_at to use. The indicator counts must be zero or match typecnt.
    if (h.typecnt == 0 || h.typecnt > 256 || h.charcnt > 65536 || h.timecnt > (1u << 24) ||
        h.leapcnt > (1u << 20) || (h.isutcnt != 0 && h.isutcnt != h.typecnt) ||
        (h.isstdcnt != 0 && h.isstdcnt != h.typecnt))
        throw Error("bad TZif header");
    return h;
}

// Size of one data block: each transition is a time plus a one-byte type index, each type 6 bytes,
// then the abbreviation bytes, leap records (time plus 4-byte correction) and one byte per
// indicator. For a version 1 block with 10 transitions, 3 types and 12 characters this is 10*5 +
// 18 + 12 = 80.
std::size_t block_size(const Header& h, std::size_t time_size) {
    return h.timecnt * (time_size + 1) + h.typecnt * 6 + h.charcnt + h.leapcnt * (time_size + 4) +
           h.isstdcnt + h.isutcnt;
}

// --- POSIX TZ strings -----------------------------------------------------------

class TzParser {
public:
    explicit TzParser(std::string_view s) : s_(s) {}

    // POSIX offsets count hours west of UTC, so each one is negated into seconds east: "CET-1"
    // gives std_offset 3600. Without a DST name the DST offset equals the standard offset and
    // dst_abbreviation stays empty.
    PosixRule parse() {
        PosixRule r;
        r.std_abbreviation = name();
        r.std_offset = -offset(24);
        if (at_end()) {
            r.dst_offset = r.std_offset;
            return r;
        }
        r.dst_abbreviation = name();
        // With no explicit DST offset, DST is one hour ahead of standard time.
        r.dst_offset = r.std_offset + 3600;
        if (!at_end() && peek() != ',') r.dst_offset = -offset(24);
        if (at_end()) {
            // What the C libraries assume for a zone without its own rule.
            r.start = {PosixRule::Date::Kind::MonthWeekDay, 0, 3, 2, 7200};
            r.end = {PosixRule::Date::Kind::MonthWeekDay, 0, 11, 1, 7200};
            return r;
        }
        expect(',');
        r.start = date();
        expect(',');
        r.end = date();
        // Trailing text after the end date makes the whole rule invalid.
        if (!at_end()) fail();
        return r;
    }

private:
    bool at_end() const { return i_ == s_.size(); }
    char peek() const { return at_end() ? '\0' : s_[i_]; }
    [[noreturn]] void fail() const { throw Error("bad time zone rule"); }
    void expect(char c) {
        if (peek() != c) fail();
        ++i_;
    }
    static bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Quoted names such as "<+09>" may hold letters, digits, '+' and '-'. Unquoted names are
    // letters only and end at the first other character. Either form needs at least three
    // characters, and a quoted name without its closing '>' fails in expect.
    std::string name() {
        std::size_t start = i_;
        if (peek() == '<') {
            ++i_;
            start = i_;
            while (!at_end() && peek() != '>') {
                char c = peek();
                if (!alpha(c) && !digit(c) && c != '+' && c != '-') fail();
                ++i_;
            }
            std::string out(s_.substr(start, i_ - start));
            expect('>');
            if (out.size() < 3) fail();
            return out;
        }
        while (alpha(peek())) ++i_;
        if (i_ - start < 3) fail();
        return std::string(s_.substr(start, i_ - start));
    }

    int number(int max) {
        if (!digit(peek())) fail();
        int v = 0;
        while (digit(peek())) {
            v = v * 10 + (peek() - '0');
            // Rejects as soon as the running value passes max, so a long run of digits cannot
            // overflow int; leading zeros such as "02" are accepted.
            if (v > max) fail();
            ++i_;
        }
        return v;
    }

    // [+-]hh[:mm[:ss]] in seconds, hours up to max_hours.
    std::int32_t offset(int max_hours) {
        int sign = 1;
        if (peek() == '+' || peek() == '-') {
            if (peek() == '-') sign = -1;
            ++i_;
        }
        // max_hours is 24 for zone offsets and 167 for the transition times of date().
        std::int32_t v = number(max_hours) * 3600;
        if (peek() == ':') {
            ++i_;
            v += number(59) * 60;
            if (peek() == ':') {
                ++i_;
                v += number(59);
            }
        }
        return sign * v;
    }

    // "Jn" counts 1..365 and never counts February 29, a plain "n" counts 0..365 and does count
    // it, and "Mm.w.d" is the w-th weekday d of month m, where week 5 means the last. An optional
    // "/time" replaces the 02:00 default.
    PosixRule::Date date() {
        PosixRule::Date d;
        if (peek() == 'J') {
            ++i_;
            d.kind = PosixRule::Date::Kind::Julian1;
            d.day = number(365);
            if (d.day < 1) fail();
        } else if (peek() == 'M') {
            ++i_;
            d.kind = PosixRule::Date::Kind::MonthWeekDay;
            d.month = number(12);
            expect('.');
            d.week = number(5);
            expect('.');
            d.day = number(6);
            if (d.month < 1 || d.week < 1) fail();
        } else {
            d.kind = PosixRule::Date::Kind::Julian0;
            d.day = number(365);
        }
        if (peek() == '/') {
            ++i_;
            d.time = offset(167);
        }
        return d;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// Seconds since the epoch of the rule's date in year y, in the local time of
// the side of the change it is written in.
std::int64_t rule_local_seconds(std::int64_t y, const PosixRule::Date& d) {
    const std::int64_t jan1 = days_from_civil(y, 1, 1);
    std::int64_t day = 0;
    switch (d.kind) {
        case PosixRule::Date::Kind::Julian1:
            // February 29 is never counted.
            day = jan1 + d.day - 1 + (is_leap(y) && d.day >= 60 ? 1 : 0);
            break;
        case PosixRule::Date::Kind::Julian0:
            day = jan1 + d.day;
            break;
        case PosixRule::Date::Kind::MonthWeekDay: {
            const std::int64_t first = days_from_civil(y, d.month, 1);
            // Finds the first weekday d of the month, then adds whole weeks. Week 5 can run past
            // the month, and the loop steps it back to the last such weekday. For M3.5.0 in 2024:
            // March 1 is a Friday (5), so (0 - 5 + 7) % 7 = 2 gives March 3, and adding 28 days
            // gives March 31, still inside the month.
            day = first + (d.day - weekday_of(first) + 7) % 7 + 7 * (d.week - 1);
            while (day >= first + days_in_month(y, d.month)) day -= 7;
            break;
        }
    }
    return day * kDay + d.time;
}

Zone::Type rule_type_at(const PosixRule& r, std::int64_t t) {
    Zone::Type std_type{r.std_offset, false, r.std_abbreviation};
    if (!r.dst_abbreviation) return std_type;
    // The year is taken from standard local time, the same clock that start is written in.
    const std::int64_t y = civil_from_days(floor_div(t + r.std_offset, kDay)).y;
    // start is written in standard time and end in DST time, so each subtracts its own offset to
    // reach UTC. For CET-1CEST,M3.5.0,M10.5.0/3 in 2024, start is March 31 02:00 minus 3600 (01:00
    // UTC) and end is October 27 03:00 minus 7200 (01:00 UTC).
    const std::int64_t start = rule_local_seconds(y, r.start) - r.std_offset;
    const std::int64_t end = rule_local_seconds(y, r.end) - r.dst_offset;
    // When end comes before start in the calendar year, as in the southern hemisphere, DST is
    // every time outside [end, start).
    const bool dst = start < end ? (start <= t && t < end) : !(end <= t && t < start);
    if (!dst) return std_type;
    return {r.dst_offset, true, *r.dst_abbreviation};
}

// The sign goes before the zero padding, so -5 at width 4 gives "-0005".
void append_number(std::string& out, std::int64_t v, int width) {
    std::string digits = std::to_string(v < 0 ? -v : v);
    if (v < 0) out += '-';
    for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
    out += digits;
}

// For 19800 seconds this gives "+05:30" with colon or "+0530" without. Seconds are added only when
// non-zero, and a zero offset prints '+'.
void append_offset(std::string& out, std::int32_t offset, bool colon) {
    out += offset < 0 ? '-' : '+';
    std::int32_t a = offset < 0 ? -offset : offset;
    append_number(out, a / 3600, 2);
    if (colon) out += ':';
    append_number(out, a / 60 % 60, 2);
    if (a % 60 != 0) {
        if (colon) out += ':';
        append_number(out, a % 60, 2);
    }
}

}  // namespace

PosixRule parse_posix_rule(std::string_view tz) { return TzParser(tz).parse(); }

// With no transitions and no rule, type_at always returns this single type.
Zone Zone::utc() {
    Zone z;
    z.types_.push_back({0, false, "UTC"});
    return z;
}

Zone Zone::parse(std::string_view data) {
    Reader r(data);
    Header h = read_header(r);
    std::size_t time_size = 4;
    // A version 1 file has a NUL version byte and is read as 32-bit data; versions '2' and later
    // repeat the header before the 64-bit block, and that header is checked again.
    if (h.version >= '2') {
        // The first block holds 32-bit times only; ours follow it.
        r.take(block_size(h, 4));
        h = read_header(r);
        time_size = 8;
    }
    Zone z;
    z.transitions_.reserve(h.timecnt);
    for (std::uint32_t i = 0; i < h.timecnt; ++i)
        z.transitions_.push_back(time_size == 8 ? r.i64() : static_cast<std::int32_t>(r.u32()));
    for (std::uint32_t i = 0; i < h.timecnt; ++i) {
        auto idx = static_cast<std::uint8_t>(r.take(1)[0]);
        // Checked here so type_at can index types_ without a bound check.
        if (idx >= h.typecnt) throw Error("bad TZif transition type");
        z.transition_types_.push_back(idx);
    }
    // std::upper_bound in type_at needs the times in ascending order.
    if (!std::is_sorted(z.transitions_.begin(), z.transitions_.end()))
        throw Error("TZif transitions out of order");
    struct RawType {
        std::int32_t offset;
        bool dst;
        std::uint8_t abbr;
    };
    std::vector<RawType> raw;
    for (std::uint32_t i = 0; i < h.typecnt; ++i) {
        auto offset = static_cast<std::int32_t>(r.u32());
        auto b = r.take(2);
        // Each type record is a signed 4-byte offset, an is-DST byte and an index into the
        // abbreviation characters.
        raw.push_back({offset, b[0] != 0, static_cast<std::uint8_t>(b[1])});
    }
    std::string_view chars = r.take(h.charcnt);
    for (const auto& t : raw) {
        // The abbreviation must start inside the character block and end with a NUL inside it.
        if (t.abbr >= chars.size()) throw Error("bad TZif abbreviation");
        auto s = chars.substr(t.abbr);
        auto nul = s.find('\0');
        if (nul == std::string_view::npos) throw Error("bad TZif abbreviation");
        z.types_.push_back({t.offset, t.dst, std::string(s.substr(0, nul))});
    }
    // Leap-second records and the standard/UT indicators do not change the
    // local time of a POSIX clock.
    r.take(h.leapcnt * (time_size + 4) + h.isstdcnt + h.isutcnt);
    if (time_size == 8) {
        auto footer = r.rest();
        // Only the 64-bit form has a footer, a TZ string between two newlines. An empty footer
        // ("\n\n") gives end == 1 and leaves rule_ empty.
        if (footer.size() >= 2 && footer[0] == '\n') {
            auto end = footer.find('\n', 1);
            if (end != std::string_view::npos && end > 1) {
                try {
                    z.rule_ = parse_posix_rule(footer.substr(1, end - 1));
                } catch (const Error&) {
                    // The last transition's type goes on, as with no rule.
                }
            }
        }
    }
    return z;
}

Zone::Type Zone::type_at(std::int64_t t) const {
    // types_ is never empty here: read_header requires at least one type, and every type either
    // lands in types_ or throws.
    if (transitions_.empty()) return rule_ ? rule_type_at(*rule_, t) : types_.front();
    // Times before the first transition use type 0.
    if (t < transitions_.front()) return types_.front();
    auto it = std::upper_bound(transitions_.begin(), transitions_.end(), t);
    // upper_bound finds the first transition after t, so i is the last one at or before t; a time
    // exactly on a transition already takes the new type.
    auto i = static_cast<std::size_t>(it - transitions_.begin()) - 1;
    if (it == transitions_.end() && rule_) return rule_type_at(*rule_, t);
    return types_[transition_types_[i]];
}

// at_offset fills in the date and a numeric abbreviation, which this then replaces with the zone
// type's DST flag and name.
LocalTime Zone::at(std::int64_t t) const {
    Type type = type_at(t);
    LocalTime out = at_offset(t, type.utc_offset);
    out.is_dst = type.is_dst;
    out.abbreviation = std::move(type.abbreviation);
    return out;
}

LocalTime at_offset(std::int64_t t, std::int32_t utc_offset) {
    const std::int64_t local = t + utc_offset;
    const std::int64_t days = floor_div(local, kDay);
    const std::int64_t secs = local - days * kDay;
    const Civil c = civil_from_days(days);
    LocalTime out;
    out.year = c.y;
    out.month = c.m;
    out.day = c.d;
    out.hour = static_cast<int>(secs / 3600);
    out.minute = static_cast<int>(secs / 60 % 60);
    out.second = static_cast<int>(secs % 60);
    out.weekday = weekday_of(days);
    out.utc_offset = utc_offset;
    out.is_dst = false;
    out.abbreviation.clear();
    // A fixed offset has no zone name, so the abbreviation is the offset itself, such as "+09:00".
    append_offset(out.abbreviation, utc_offset, true);
    return out;
}

Zone system_zone() {
    std::ifstream in(kLocaltimePath, std::ios::binary);
    if (!in) return Zone::utc();
    std::string data;
    // One byte beyond the limit is requested, so a file longer than kMaxZoneFile shows up as
    // gcount() above the limit and is refused.
    data.resize(kMaxZoneFile + 1);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(in.gcount()));
    if (data.size() > kMaxZoneFile) return Zone::utc();
    try {
        return Zone::parse(data);
    } catch (const Error&) {
        return Zone::utc();
    }
}

LocalTime local_time(std::int64_t t) { return system_zone().at(t); }

std::int64_t now_seconds() {
    // floor, not truncation, so a time 0.5 s before the epoch gives -1.
    auto d = std::chrono::floor<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return static_cast<std::int64_t>(d.count());
}

std::string format(const LocalTime& time, std::string_view pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        // A lone '%' at the end of the pattern is copied as it is.
        if (c != '%' || i + 1 == pattern.size()) {
            out += c;
            continue;
        }
        char f = pattern[++i];
        switch (f) {
            case 'Y':
                append_number(out, time.year, 4);
                break;
            case 'm':
                append_number(out, time.month, 2);
                break;
            case 'd':
                append_number(out, time.day, 2);
                break;
            case 'H':
                append_number(out, time.hour, 2);
                break;
            case 'M':
                append_number(out, time.minute, 2);
                break;
            case 'S':
                append_number(out, time.second, 2);
                break;
            case 'F':
                // %F and %T format through this function again with fixed patterns.
                out += format(time, "%Y-%m-%d");
                break;
            case 'T':
                out += format(time, "%H:%M:%S");
                break;
            case 'z':
                append_offset(out, time.utc_offset, false);
                break;
            case 'Z':
                out += time.abbreviation;
                break;
            case '%':
                out += '%';
                break;
            // "%:" followed by anything other than 'z' falls through to the default and is copied
            // as "%:".
            case ':':
                if (i + 1 < pattern.size() && pattern[i + 1] == 'z') {
                    ++i;
                    append_offset(out, time.utc_offset, true);
                    break;
                }
                [[fallthrough]];
            default:
                out += '%';
                out += f;
        }
    }
    return out;
}

}  // namespace vesk::common::localtime
