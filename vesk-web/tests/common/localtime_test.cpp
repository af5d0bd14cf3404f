#include "common/localtime.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "error/error.h"

namespace localtime_test {
namespace {

using namespace vesk::common::localtime;

// The fixtures are made by zic from tests/fixtures/zoneinfo/zones.zic; the
// expected local times are zdump's.
Zone fixture_zone(const std::string& name) {
    // GCC 12 false positive: bounds past the temporary in the inlined copy of "..." + string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
    std::ifstream in(std::string(VESK_TEST_FIXTURES) + "/zoneinfo/Test/" + name, std::ios::binary);
#pragma GCC diagnostic pop
    EXPECT_TRUE(in) << name;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Zone::parse(data);
}

std::string show(const LocalTime& t) { return format(t, "%F %T %:z %Z"); }

TEST(LocalTime, ZoneFilesAcrossTransitionsAndAfter2038) {
    struct Case {
        const char* zone;
        std::int64_t t;
        const char* local;
    };
    const Case cases[] = {
        // Slim files: every time after 1996 comes from the rule at the end.
        {"Berlin", 2216249999, "2040-03-25 01:59:59 +01:00 CET"},
        {"Berlin", 2216250000, "2040-03-25 03:00:00 +02:00 CEST"},
        {"Berlin", 2234998799, "2040-10-28 02:59:59 +02:00 CEST"},
        {"Berlin", 2234998800, "2040-10-28 02:00:00 +01:00 CET"},
        {"Berlin", 4118083200, "2100-07-01 02:00:00 +02:00 CEST"},
        {"Berlin", -315619200, "1960-01-01 01:00:00 +01:00 CET"},
        // Southern hemisphere: summer time spans the new year.
        {"Sydney", 2216822399, "2040-04-01 02:59:59 +11:00 AEDT"},
        {"Sydney", 2216822400, "2040-04-01 02:00:00 +10:00 AEST"},
        {"Sydney", 2233152000, "2040-10-07 03:00:00 +11:00 AEDT"},
        {"Sydney", 2524607999, "2050-01-01 10:59:59 +11:00 AEDT"},
        // A transition in 2050 exists only in the 64-bit data.
        {"Future", 2524607999, "2049-12-31 23:59:59 +00:00 UTC"},
        {"Future", 2524608000, "2050-01-01 09:00:00 +09:00 JST"},
        // A fat file, past its last listed transition.
        {"Tokyo", 2524608000, "2050-01-01 09:00:00 +09:00 JST"},
        {"Tokyo", 13574606400, "2400-02-29 21:00:00 +09:00 JST"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(fixture_zone(c.zone).at(c.t)), c.local) << c.t;
}

TEST(LocalTime, FixedOffsetAndFormat) {
    auto t = at_offset(-3600, 0);
    EXPECT_EQ(format(t, "%Y-%m-%d %H:%M:%S"), "1969-12-31 23:00:00");
    EXPECT_EQ(t.weekday, 3);
    t = at_offset(2524608000, -(5 * 3600 + 30 * 60));
    EXPECT_EQ(format(t, "%FT%T%z %:z 100%% %q"), "2049-12-31T18:30:00-0530 -05:30 100% %q");
    EXPECT_EQ(t.abbreviation, "-05:30");
}

TEST(LocalTime, PosixRules) {
    auto r = parse_posix_rule("<+0330>-3:30");
    EXPECT_EQ(r.std_abbreviation, "+0330");
    EXPECT_EQ(r.std_offset, 3 * 3600 + 1800);
    EXPECT_FALSE(r.dst_abbreviation);

    r = parse_posix_rule("EST5EDT");  // no rule given: the C libraries' default
    EXPECT_EQ(r.std_offset, -5 * 3600);
    EXPECT_EQ(r.dst_offset, -4 * 3600);
    EXPECT_EQ(r.start.month, 3);
    EXPECT_EQ(r.end.month, 11);

    r = parse_posix_rule("<-03>3<-02>,M3.5.0/-2,M10.5.0/-1");
    EXPECT_EQ(r.start.time, -7200);
    EXPECT_EQ(r.end.time, -3600);

    for (const char* bad : {"", "A1", "CET", "CET-1CEST,M3.5.0", "CET-1CEST,M13.5.0,M10.5.0",
                            "CET-1CEST,M3.5.0,M10.5.0/3x", "<ab>1"})
        EXPECT_THROW(parse_posix_rule(bad), vesk::Error) << bad;
}

TEST(LocalTime, DamagedDataIsRefused) {
    // GCC 12 false positive: bounds past the temporary in the inlined copy of "..." + string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
    std::ifstream in(std::string(VESK_TEST_FIXTURES) + "/zoneinfo/Test/Berlin", std::ios::binary);
#pragma GCC diagnostic pop
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THROW(Zone::parse(data.substr(0, data.size() / 2)), vesk::Error);
    EXPECT_THROW(Zone::parse("TZif"), vesk::Error);
    EXPECT_THROW(Zone::parse("not a zone file at all, but long enough for a header........"),
                 vesk::Error);
    EXPECT_EQ(show(Zone::utc().at(0)), "1970-01-01 00:00:00 +00:00 UTC");
}

}  // namespace
}  // namespace localtime_test
