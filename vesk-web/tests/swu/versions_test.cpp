/*
 * Covers pure parsers for the name and version list, the record of the last update with its device
 * and time, and the root device taken from the kernel command line together with its sibling
 * partition. It also covers the merge that lists what changed between the other partition's list
 * and the running one. Each function takes literal text or parsed values and returns values or
 * nullopt, so no files are read.
 */
#include "swu/versions.h"

#include <gtest/gtest.h>

namespace versions_test {
namespace {

using namespace vesk::swu;
using std::nullopt;

// Each line is trimmed at both ends and split at its first space. Everything after that one space
// is the version verbatim, so "k  v" keeps a leading space. Empty lines and lines with no space
// are dropped.
TEST(SwVersions, LinesAreTrimmedSplitAtTheFirstSpaceAndSorted) {
    EXPECT_EQ(parse_sw_versions("b 2\r\n a 1 x\n\nnoversion"),
              (SwVersions{{"a", "1 x"}, {"b", "2"}}));
    EXPECT_EQ(parse_sw_versions("k  v\n"), (SwVersions{{"k", " v"}}));
    EXPECT_EQ(parse_sw_versions(""), SwVersions{});
    // Sorted by bytes: upper case before lower case.
    EXPECT_EQ(parse_sw_versions("z 1\nA 2\n_ 3"), (SwVersions{{"A", "2"}, {"_", "3"}, {"z", "1"}}));
}

// The device loses a leading /dev/ only when all five characters are present. The seconds must
// follow exactly one space and are one optional sign then digits. A trailing line feed is allowed,
// but any further word is not.
TEST(LastUpdateRecord, DeviceAndSignedSeconds) {
    struct Case {
        const char* text;
        std::optional<std::pair<std::string, std::int64_t>> want;
    } cases[] = {
        {"/dev/mmcblk0p2 100\n", std::pair{"mmcblk0p2", 100}},
        {"mmcblk0p2 100", std::pair{"mmcblk0p2", 100}},
        {"/dev/ 5", std::pair{"", 5}},
        {"/de 5", std::pair{"/de", 5}},
        {"d -86401", std::pair{"d", -86401}},
        {"d +7", std::pair{"d", 7}},
        // Seconds past 2038.
        {"d 2240000000", std::pair{"d", std::int64_t{2240000000}}},
        {"d 9223372036854775807", nullopt},  // no representable date
        {"d 9223372036854775808", nullopt},
        {"d  100", nullopt},
        {"d 100 x", nullopt},
        {"d +-1", nullopt},
        {"d +", nullopt},
        {"d 1e3", nullopt},
        {"d100", nullopt},
        {"", nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_last_update_record(c.text);
        ASSERT_EQ(r.has_value(), c.want.has_value()) << c.text;
        if (r) {
            EXPECT_EQ(r->device, c.want->first) << c.text;
            EXPECT_EQ(r->seconds, c.want->second) << c.text;
        }
    }
}

// Days are floored, not truncated: -86401 falls on day -2 at second 86399, giving 1969-12-30
// 23:59:59. The second field is added as an offset, so 1700000000 (2023-11-14 22:13:20 UTC) plus
// 9*3600 reads 07:13:20 on the 15th.
TEST(LastUpdateRecord, BeforeNineteenSeventyCountsTheSecondOfTheDayForward) {
    EXPECT_EQ((UpdateTime{-1, 0}).local_text(), "1969-12-31 23:59:59");
    EXPECT_EQ((UpdateTime{-86401, 0}).local_text(), "1969-12-30 23:59:59");
    EXPECT_EQ((UpdateTime{1700000000, 9 * 3600}).local_text(), "2023-11-15 07:13:20");
    EXPECT_EQ((UpdateTime{2240000000, 9 * 3600}).local_text(), "2040-12-25 07:13:20");
}

// Only the first root= word is used, even when its device after /dev/ is empty, and the word ends
// at a space, not at a line feed. In these cases other_partition swaps a final 1 and 2, and gives
// nullopt for sda3 or for a name ending in a line feed.
TEST(RootDevice, FirstRootWordAndItsOtherPartition) {
    struct Case {
        const char* cmdline;
        std::optional<std::string> root;
        std::optional<std::string> other;
    } cases[] = {
        {"console=ttyS0 root=/dev/mmcblk0p1 rootwait", "mmcblk0p1", "mmcblk0p2"},
        {"root=/dev/mmcblk0p2 ro\n", "mmcblk0p2", "mmcblk0p1"},
        {"a root=/dev/mmcblk0p1\n", "mmcblk0p1\n", nullopt},  // last word keeps the line feed
        {"root=/dev/sda3 x", "sda3", nullopt},
        {"root=/dev/ root=/dev/sda1", nullopt, nullopt},
        {"root=/dev/sda1  root=/dev/sda2", "sda1", "sda2"},
        {"root=PARTUUID=1 x", nullopt, nullopt},
        {"", nullopt, nullopt},
    };
    for (const auto& c : cases) {
        auto root = root_device_from_cmdline(c.cmdline);
        EXPECT_EQ(root, c.root) << c.cmdline;
        if (root) {
            EXPECT_EQ(other_partition(*root), c.other) << c.cmdline;
        }
    }
}

// Both lists are sorted by name and walked together, and unchanged entries are left out. A name
// only in the old list gets no new version, and a name only in the current list gets no old one.
TEST(VersionChanges, MergeOfTheOtherPartitionAndTheRunningOne) {
    struct Case {
        SwVersions old_list, current;
        std::vector<VersionChange> want;
    } cases[] = {
        {{{"a", "1"}, {"c", "1"}},
         {{"a", "2"}, {"b", "1"}, {"c", "1"}, {"d", "1"}},
         {{"a", "1", "2"}, {"b", nullopt, "1"}, {"d", nullopt, "1"}}},
        {{{"a", "1"}, {"z", "1"}}, {{"a", "1"}}, {{"z", "1", nullopt}}},
        {{}, {{"a", "1"}, {"b", "2"}}, {{"a", nullopt, "1"}, {"b", nullopt, "2"}}},
        {{{"a", "1"}}, {}, {{"a", "1", nullopt}}},
        {{{"b", "1"}}, {{"a", "1"}}, {{"a", nullopt, "1"}, {"b", "1", nullopt}}},
    };
    for (const auto& c : cases) EXPECT_EQ(merge_changes(c.old_list, c.current), c.want);
}

}  // namespace
}  // namespace versions_test
