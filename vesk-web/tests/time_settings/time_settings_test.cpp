/*
 * Tests the pure parts of the time settings. These are filtering NTP configuration lines, parsing
 * the NTP status line, building or refusing the setup script's arguments, mapping the localtime
 * link target to a zone, and the texts shown on the page. Each function is given strings, and
 * either its output or its Error message is compared.
 */
#include <gtest/gtest.h>

#include "error/error.h"
#include "time_settings/mod.h"
#include "time_settings/ntp.h"
#include "time_settings/time_sync.h"
#include "time_settings/timezone.h"

namespace time_settings_test {
namespace {

using namespace vesk::time_settings;
using Lines = std::vector<std::string>;

// Empty lines and lines whose first character is # are dropped. A # after leading spaces keeps its
// line, and a carriage return stays on its line.
TEST(NtpConfig, KeptLinesAndStepValue) {
    EXPECT_EQ(ntp::kept_lines("# comment\nserver a iburst\r\n\n  # kept\npool b\n#x"),
              (Lines{"server a iburst\r", "  # kept", "pool b"}));
    EXPECT_EQ(ntp::kept_lines(""), Lines{});
    struct Case {
        Lines lines;
        std::optional<std::string> value;
    };
    // Only a line that starts exactly with initstepslew and a space counts, and the first such
    // line wins. Its value is the rest after that single space, so "initstepslew  x" gives " x",
    // and the bare word gives nullopt.
    const Case cases[] = {
        {{"initstepslew 30 192.0.2.10"}, "30 192.0.2.10"},
        {{"initstepslew"}, std::nullopt},
        {{" initstepslew 30 a", "other", "initstepslew  x", "initstepslew y"}, " x"},
        {{"initstepslew "}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ntp::initstepslew_value(c.lines), c.value);
    EXPECT_EQ(ntp::to_json({{"a"}, std::nullopt}).dump(),
              R"({"servers":["a"],"initstepslew":null})");
}

// The line is split on commas. The second field is the server address and must not be empty. The
// fifth field is the offset, taken as is, and reads as empty when it is missing.
TEST(NtpInfo, SecondAndFifthFields) {
    auto info = ntp::parse_ntp_info("A1B2,192.0.2.1,2,1.2,-0.000123,x\n");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ntp_server_ip, "192.0.2.1");
    EXPECT_EQ(info->ntp_server_offset, "-0.000123");
    info = ntp::parse_ntp_info("a,192.0.2.1,2,3,0.5\n");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ntp_server_offset, "0.5\n");  // verbatim, line end included
    info = ntp::parse_ntp_info("a,192.0.2.1");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ntp_server_offset, "");
    for (const char* out : {",,,,", "", "no commas\n", "a,,b,c,d"})
        EXPECT_FALSE(ntp::parse_ntp_info(out)) << out;
}

TEST(NtpSetup, ArgumentsAndRefusals) {
    struct Case {
        Lines servers, steps, args;
    };
    // Servers are joined with line feeds into one argument after source, and the single step value
    // follows initstepslew. Either part is left out when its list is empty, while empty strings
    // inside a list are passed along.
    const Case cases[] = {
        {{"server a iburst", "pool b"}, {}, {"ntp_setup.sh", "source", "server a iburst\npool b"}},
        {{}, {"30 x"}, {"ntp_setup.sh", "initstepslew", "30 x"}},
        {{"default"},
         {"default"},
         {"ntp_setup.sh", "source", "default", "initstepslew", "default"}},
        {{""}, {""}, {"ntp_setup.sh", "source", "", "initstepslew", ""}},
        {{"", ""}, {}, {"ntp_setup.sh", "source", "\n"}},
        {{"server ntp-1.example iburst", "pool 時刻.example iburst maxsources 2"},
         {"30 ntp-1.example"},
         {"ntp_setup.sh", "source",
          "server ntp-1.example iburst\npool 時刻.example iburst maxsources 2", "initstepslew",
          "30 ntp-1.example"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ntp::ntp_setup_args(c.servers, c.steps), c.args);

    struct Refusal {
        Lines servers, steps;
        const char* message;
    };
    const char* kServerRefused =
        "Invalid NTP server entry: it must not begin with \"-\" or hold control characters";
    const char* kStepRefused =
        "Invalid initstepslew: it must not begin with \"-\" or hold control characters";
    // Refused when both lists are empty or there is more than one step, and also when any entry
    // starts with - or holds a control character, such as carriage return, tab, NUL or U+0085.
    const Refusal refusals[] = {
        {{}, {}, "Nothing to set"},
        {{}, {"a", "b"}, "Cannot have multiple initstepslew"},
        // Each would write a directive line of its own into the drop-in file.
        {{"server a\nallow all"}, {}, kServerRefused},
        {{"server a", "pool b\r"}, {}, kServerRefused},
        {{"server a", "pool b\xc2\x85"}, {}, kServerRefused},
        {{}, {"30 a\tb"}, kStepRefused},
        {{}, {std::string("30 a\0b", 6)}, kStepRefused},
        // Options to the script, not sources.
        {{"-x"}, {}, kServerRefused},
        {{"server a", "--help"}, {"default"}, kServerRefused},
        {{"default"}, {"-x"}, kStepRefused},
    };
    for (const auto& r : refusals) {
        try {
            ntp::ntp_setup_args(r.servers, r.steps);
            ADD_FAILURE() << r.message;
        } catch (const vesk::Error& e) {
            EXPECT_STREQ(e.what(), r.message);
        }
    }
}

// Only the /usr/share/zoneinfo/ and bare zoneinfo/ prefixes are stripped here; other targets come
// back whole, even relative ones that contain the prefix.
TEST(Timezone, ZoneFromLinkTarget) {
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
        {"zoneinfo/Europe/Berlin", "Europe/Berlin"},
        {"/etc/zoneinfo/UTC", "/etc/zoneinfo/UTC"},
        {"../usr/share/zoneinfo/Asia/Tokyo", "../usr/share/zoneinfo/Asia/Tokyo"},
    };
    for (const auto& [target, zone] : cases)
        EXPECT_EQ(timezone::zone_from_link_target(target), zone);
    try {
        timezone::zone_from_link_target("/usr/share/zoneinfo/A\xff");
        ADD_FAILURE();
    } catch (const vesk::Error& e) {
        // A target that is not UTF-8 raises an Error that quotes it with the bad byte escaped.
        EXPECT_STREQ(e.what(), "/etc/localtime was not utf8: \"/usr/share/zoneinfo/A\\xFF\"");
    }
}

// A leading minus is removed and the early suffix is used; anything else, even an empty value or
// one with a plus, is kept as is with the late suffix. timestamp_text prints an integer in decimal
// and returns a string unchanged.
TEST(TimePage, OffsetTextAndTimestamp) {
    EXPECT_EQ(offset_text("-0.5"), "0.5 秒早い");
    EXPECT_EQ(offset_text("0.5"), "0.5 秒遅い");
    EXPECT_EQ(offset_text("+0.5"), "+0.5 秒遅い");
    EXPECT_EQ(offset_text(""), " 秒遅い");
    EXPECT_EQ(offset_text("-"), " 秒早い");
    EXPECT_EQ(time_sync::timestamp_text(std::int64_t{-5}), "-5");
    EXPECT_EQ(time_sync::timestamp_text(std::string("no_js")), "no_js");
    EXPECT_EQ(time_sync::timestamp_text(std::int64_t{4102444800}), "4102444800");
}

}  // namespace
}  // namespace time_settings_test
