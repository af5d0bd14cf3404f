/*
 * Tests the parsers and formatters that turn system files into shadow reports: memory, uptime,
 * block-device counters, eMMC wear, container states, LTE cell location, CPU ticks and
 * temperature, boot device, and the heart-beat and device-info JSON. DiskIo keeps its counters in
 * a caller-owned DiskCounterMap, so the disk tests call it in sequence on one map and each rate
 * depends on the call before. Report tests check key order through Keys, since ordered_json keeps
 * insertion order. Fixture files are read from the AGENT_TEST_FIXTURES directory.
 */
#include "shadow/collectors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "shadow/heart_beat_shadow.h"

namespace plovex::shadow {
namespace {

// Reads the whole fixture in binary mode; a missing file fails the test but still returns an empty
// string, so the caller's own expectations also run and report what they got.
std::string Fixture(const std::string& name) {
    std::ifstream in(std::string(AGENT_TEST_FIXTURES) + "/shadow/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lists keys in the order items() yields them, which for ordered_json is insertion order, so a
// comparison checks key order as well as key set.
std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

TEST(MemAvailable, TakesTheIntegerAfterTheKey) {
    EXPECT_EQ(ParseMemAvailable(Fixture("meminfo")), 311640);
    // The number must follow the MemAvailable key. "12kB" with no space still gives 12, a value
    // beyond int32_t gives nullopt rather than a wrapped number, and empty or other-key input
    // gives nullopt.
    struct Case {
        const char* text;
        std::optional<int32_t> want;
    } cases[] = {
        {"MemTotal: 1 kB\n", std::nullopt},
        {"MemAvailable:   kB\n", std::nullopt},
        {"MemAvailable: 12kB", 12},
        {"MemAvailable: 99999999999 kB\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseMemAvailable(c.text), c.want) << c.text;
}

TEST(DeviceInfo, UptimeAndIdentifier) {
    // The fixture's uptime is 100.99 seconds; the cast below shows that truncation to whole
    // seconds gives 100.
    EXPECT_DOUBLE_EQ(ParseUptime(Fixture("uptime")), 100.99);
    EXPECT_EQ(static_cast<int64_t>(ParseUptime(Fixture("uptime"))), 100);
    // Text that does not start with a number gives 0, not an error.
    EXPECT_EQ(ParseUptime("up 5\n"), 0);
    EXPECT_EQ(StripOneNewline("ABC123\n"), "ABC123");
    // Only one trailing newline is removed, so a second one stays.
    EXPECT_EQ(StripOneNewline("ABC123\n\n"), "ABC123\n");
    EXPECT_EQ(StripOneNewline("ABC123"), "ABC123");
    EXPECT_EQ(StripOneNewline(""), "");
}

// eMMC boot and general-purpose partitions are skipped even for a two-digit device number, while
// the main device, its numbered partitions, other disks and names that merely contain "boot" are
// kept.
TEST(DiskIo, SkipsEmmcBootAndGeneralPurposePartitions) {
    struct Case {
        const char* path;
        bool skip;
    } cases[] = {
        {"/sys/class/block/mmcblk0boot0", true}, {"/sys/class/block/mmcblk0boot1", true},
        {"/sys/class/block/mmcblk0gp0", true},   {"/sys/class/block/mmcblk10boot0", true},
        {"/sys/class/block/mmcblk0", false},     {"/sys/class/block/mmcblk0p1", false},
        {"/sys/class/block/sda", false},         {"/sys/class/block/bootdev", false},
    };
    for (const auto& c : cases) EXPECT_EQ(SkipBlockEntry(c.path), c.skip) << c.path;
}

TEST(DiskIo, ReadsSectorsOfTheStatFile) {
    // The stat line's third field is taken as sectors read and the seventh as sectors written.
    auto counts = ParseBlockStat(Fixture("block_stat"));
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->read, 75466u);
    EXPECT_EQ(counts->written, 59730u);
    // A line with fewer than seven fields, a negative field, or a value too large for the counter
    // is refused as a whole.
    EXPECT_FALSE(ParseBlockStat(Fixture("block_stat_too_big")));
    EXPECT_FALSE(ParseBlockStat("1 2 3 4 5 6\n"));
    EXPECT_FALSE(ParseBlockStat("1 2 -3 4 5 6 7\n"));
}

// Builds an 11-field stat line with the read count in the third field and the written count in the
// seventh, all others 0.
std::string Stat(uint32_t read, uint32_t written) {
    return "0 0 " + std::to_string(read) + " 0 0 0 " + std::to_string(written) + " 0 0 0 0\n";
}

TEST(DiskIo, RatesOverTwoSamples) {
    DiskCounterMap previous;
    // First sample: averages since boot, counting from 0.
    auto first = DiskIo(previous, {{"mmcblk0", Stat(3000, 300)}, {"sda", Stat(10, 0)}}, 1000.0f);
    EXPECT_EQ(first["mmcblk0"]["read"], 3072);  // 3000 * 1024 / 1000
    EXPECT_EQ(first["mmcblk0"]["write"], 307);
    EXPECT_EQ(Keys(first["mmcblk0"]), (std::vector<std::string>{"read", "write"}));

    // The same map now holds the first sample, so only the change counts: (3600 - 3000) * 1024 /
    // 300 = 2048; an unchanged counter gives 0.
    auto second = DiskIo(previous, {{"mmcblk0", Stat(3600, 300)}, {"sda", Stat(10, 0)}}, 300.0f);
    EXPECT_EQ(second["mmcblk0"]["read"], 2048);  // 600 sectors in 300 s, 1024 bytes each
    EXPECT_EQ(second["mmcblk0"]["write"], 0);
    EXPECT_EQ(second["sda"]["read"], 0);
}

TEST(DiskIo, ThirtyTwoBitCountersWrap) {
    DiskCounterMap previous;
    // The differences are taken modulo 2^32: read goes 0xFFFFFF00 to 0x100, a change of 0x200, and
    // write goes 0xFFFFFFFF to 1, a change of 2; each is then multiplied by 1024 over 1 s.
    DiskIo(previous, {{"mmcblk0", Stat(0xFFFFFF00u, 0xFFFFFFFFu)}}, 1.0f);
    auto after = DiskIo(previous, {{"mmcblk0", Stat(0x100, 1)}}, 1.0f);
    EXPECT_EQ(after["mmcblk0"]["read"], 0x200 * 1024);
    EXPECT_EQ(after["mmcblk0"]["write"], 2 * 1024);
}

TEST(DiskIo, DeviceThatGoesAwayCountsFromZeroWhenBack) {
    DiskCounterMap previous;
    DiskIo(previous, {{"mmcblk0", Stat(100, 0)}, {"sda", Stat(500, 0)}}, 1.0f);
    // A device whose stat text does not parse is left out of the result and also dropped from the
    // map, so its old counter is forgotten.
    auto without = DiskIo(previous, {{"mmcblk0", Stat(100, 0)}, {"sda", "garbage\n"}}, 1.0f);
    EXPECT_FALSE(without.contains("sda"));
    EXPECT_FALSE(previous.contains("sda"));
    // With no stored counter the device counts from 0 again: 600 * 1024.
    auto back = DiskIo(previous, {{"mmcblk0", Stat(100, 0)}, {"sda", Stat(600, 0)}}, 1.0f);
    EXPECT_EQ(back["sda"]["read"], 600 * 1024);
    // An unparsable entry as the only device leaves an empty result.
    EXPECT_TRUE(DiskIo(previous, {{"sda", ""}}, 1.0f).empty());
}

TEST(DiskIo, ZeroIntervalGivesNoGarbage) {
    DiskCounterMap previous;
    // Over an interval of 0, no change gives 0 while a nonzero change gives UINT32_MAX.
    auto io = DiskIo(previous, {{"mmcblk0", Stat(0, 5)}}, 0.0f);
    EXPECT_EQ(io["mmcblk0"]["read"], 0);
    EXPECT_EQ(io["mmcblk0"]["write"], UINT32_MAX);
}

TEST(Emmc, PreEolInfoNeedsRevisionAboveSix) {
    // Byte 267 of the EXT_CSD holds the pre-EOL value and byte 192 the revision; the value is
    // returned only when the revision is above 6.
    std::array<uint8_t, 512> extCsd{};
    extCsd[267] = 1;
    extCsd[192] = 6;
    EXPECT_FALSE(EmmcPreEolInfo(extCsd));
    extCsd[192] = 8;
    EXPECT_EQ(EmmcPreEolInfo(extCsd), 1);
}

TEST(Emmc, QueriesTheOpenedDevice) {
    // A plain empty file at this path can be opened, which lets the query callback run with a real
    // descriptor.
    std::string device = ::testing::TempDir() + "fake_mmcblk0";
    std::ofstream(device) << "";
    // Builds a query callback that checks it got an open descriptor and fills the revision and
    // pre-EOL bytes it is given.
    auto answers = [](uint8_t rev, uint8_t eol) {
        return [=](int fd, std::array<uint8_t, 512>& extCsd) {
            EXPECT_GE(fd, 0);
            extCsd[192] = rev;
            extCsd[267] = eol;
            return true;
        };
    };
    EXPECT_EQ(QueryEmmcPreEolInfo(device, answers(8, 2)), 2);
    // A revision of 5 makes the answer nullopt even though the query succeeded.
    EXPECT_FALSE(QueryEmmcPreEolInfo(device, answers(5, 2)));
    auto fails = [](int, std::array<uint8_t, 512>&) {
        errno = ENOTTY;
        return false;
    };
    EXPECT_FALSE(QueryEmmcPreEolInfo(device, fails));
    // Opening a missing path fails before any query runs.
    EXPECT_FALSE(QueryEmmcPreEolInfo(device + ".missing", answers(8, 2)));
    // A plain file is no eMMC: the real ioctl must fail, not invent a value.
    EXPECT_FALSE(QueryEmmcPreEolInfo(device));
    std::remove(device.c_str());
}

TEST(ContainerStatus, CountsEveryStateInOrder) {
    // Empty input still yields all seven states in this fixed order, each 0.
    auto none = ContainerStatus("");
    EXPECT_EQ(Keys(none), (std::vector<std::string>{"created", "restarting", "running", "removing",
                                                    "paused", "exited", "dead"}));
    for (const auto& item : none.items()) EXPECT_EQ(item.value(), 0) << item.key();

    auto some = ContainerStatus(Fixture("podman_states"));
    EXPECT_EQ(some["exited"], 2);
    EXPECT_EQ(some["running"], 1);
    EXPECT_EQ(some["created"], 0);
}

TEST(LteLocation, DecimalCodesAndHexadecimalCells) {
    // MCC and MNC are read as decimal, the other three as hexadecimal: 0x1a2b is 6699, 0x1234567
    // is 19088743, 0xffff is 65535. Fields past the fifth are ignored.
    auto location = ParseLteLocation("440,10,1a2b,1234567,ffff");
    ASSERT_TRUE(location);
    EXPECT_EQ(location->dump(), R"({"MCC":440,"MNC":10,"LAC":6699,"CID":19088743,"TAC":65535})");
    EXPECT_TRUE(ParseLteLocation("440,10,1a2b,1234567,ffff,extra"));
    // Refused: only four fields, a non-decimal MNC, a nine-digit cell id, empty text, and
    // non-numeric fields.
    for (const char* bad : {"440,10,1a2b,1234567", "440,1g,1a2b,1234567,ffff",
                            "440,10,1a2b,123456789,ffff", "", "a,b,c,d,e"}) {
        EXPECT_FALSE(ParseLteLocation(bad)) << bad;
    }
}

TEST(Cpu, ReadsTheAggregateLine) {
    // Only the aggregate "cpu " line is read; user and interrupt are each the sum of two of its
    // fields and other the sum of four.
    auto totals = ParseProcStat(Fixture("proc_stat"));
    ASSERT_TRUE(totals);
    EXPECT_EQ(totals->user, 28460u + 12);
    EXPECT_EQ(totals->system, 10364u);
    EXPECT_EQ(totals->idle, 509255u);
    EXPECT_EQ(totals->interrupt, 3u + 167);
    EXPECT_EQ(totals->other, 488u + 29 + 7 + 1);
    // A per-core line alone is not accepted, and fewer than ten numbers are refused.
    EXPECT_FALSE(ParseProcStat("cpu0 1 2 3 4 5 6 7 8 9 10\n"));
    EXPECT_FALSE(ParseProcStat("cpu  1 2 3 4 5 6 7 8 9\n"));
    EXPECT_FALSE(ParseProcStat(""));
}

TEST(Cpu, TicksPerSecondPerProcessor) {
    // Four processors, one busy in user space for 10 s, three idle.
    CpuTotals before{1000, 200, 50, 5, 5};
    CpuTotals after = before;
    after.idle += 3 * 100 * 10;
    after.user += 100 * 10;
    auto cpu = CpuLoad(45000, before, after, 10.0f, 4);
    EXPECT_EQ(Keys(cpu),
              (std::vector<std::string>{"temp", "idle", "user", "system", "interrupt", "other"}));
    EXPECT_EQ(cpu["temp"], 45000);
    EXPECT_EQ(cpu["idle"], 75);
    EXPECT_EQ(cpu["user"], 25);
    EXPECT_EQ(cpu["system"], 0);
    // Without a temperature the "temp" key is omitted rather than set to null.
    EXPECT_FALSE(CpuLoad(std::nullopt, before, after, 10.0f, 4).contains("temp"));
}

TEST(Cpu, Temperature) {
    // Only a whole signed integer is accepted; a decimal point or text gives nullopt.
    EXPECT_EQ(ParseTemp("45123\n"), 45123);
    EXPECT_EQ(ParseTemp("-5000\n"), -5000);
    EXPECT_FALSE(ParseTemp("45.1\n"));
    EXPECT_FALSE(ParseTemp("hot\n"));
}

TEST(BootDevice, EmmcOfTheMountSource) {
    // The partition suffix is removed from an mmcblk source; any other device, or empty input,
    // gives an empty string.
    EXPECT_EQ(BootDeviceFromSource("/dev/mmcblk0p6"), "/dev/mmcblk0");
    EXPECT_EQ(BootDeviceFromSource("/dev/mmcblk2p5"), "/dev/mmcblk2");
    EXPECT_EQ(BootDeviceFromSource("/dev/sda1"), "");
    EXPECT_EQ(BootDeviceFromSource(""), "");
}

TEST(Reports, HeartBeatKeyOrder) {
    HeartBeatValues all;
    all.netPing = 1200;
    // 2^40 checks that free space is carried as 64 bits.
    all.appAvailableSpace = int64_t{1} << 40;
    all.memoryAvailableSpace = 311640;
    all.emmcPreEolInfo = 1;
    all.timestamp = 1765526543;
    all.containerStatus = ContainerStatus("");
    all.cellularSignalQuality = 60;
    all.lteLocation = ParseLteLocation("440,10,1a2b,1234567,ffff");
    all.cpu = CpuLoad(1, {}, {}, 1.0f, 1);
    // The values are wrapped in a single "heart_beat" object whose keys follow this fixed order
    // whatever order they were set in.
    auto report = HeartBeatReport(all);
    EXPECT_EQ(Keys(report), std::vector<std::string>{"heart_beat"});
    EXPECT_EQ(
        Keys(report["heart_beat"]),
        (std::vector<std::string>{"net_ping", "app_available_space", "memory_available_space",
                                  "disk_io", "emmc_pre_eol_info", "timestamp", "container_status",
                                  "cellular_signal_quality", "lte_location", "cpu"}));
    EXPECT_EQ(report["heart_beat"]["app_available_space"], int64_t{1} << 40);

    HeartBeatValues bare;
    bare.containerStatus = ContainerStatus("");
    // With only container status set, unset optional fields are omitted; disk_io, timestamp and
    // container_status are always written, disk_io as an empty object.
    EXPECT_EQ(Keys(HeartBeatReport(bare)["heart_beat"]),
              (std::vector<std::string>{"disk_io", "timestamp", "container_status"}));
    EXPECT_EQ(HeartBeatReport(bare)["heart_beat"]["disk_io"].dump(), "{}");
}

TEST(Reports, DeviceInfoKeyOrder) {
    // The version text is written verbatim, trailing newline included, and agent_version comes
    // from the report code, not from the values.
    DeviceInfoValues all{"base_os 3.18.4\n", "ABC123", 1765526543, true, 1765526443};
    auto report = DeviceInfoReport(all);
    EXPECT_EQ(report.dump(),
              R"({"device_info":{"version":"base_os 3.18.4\n","device_id":"ABC123",)"
              R"("timestamp":1765526543,"allow_exec_command":true,"agent_version":"1.5-r0",)"
              R"("boot_time":1765526443}})");
    DeviceInfoValues bare;
    // With default values the version, device_id and boot_time keys are left out, while timestamp
    // and allow_exec_command are written with their defaults.
    EXPECT_EQ(DeviceInfoReport(bare).dump(),
              R"({"device_info":{"timestamp":0,"allow_exec_command":false,)"
              R"("agent_version":"1.5-r0"}})");
}

// Past 2038 the seconds no longer fit 32 bits; a report must carry them whole.
TEST(Reports, TimesAfter2038StayWhole) {
    const int64_t at = 2240000000;  // 2040-12-24
    HeartBeatValues beat;
    beat.timestamp = at;
    DeviceInfoValues info;
    info.timestamp = at;
    // The boot time is the timestamp minus the whole seconds of uptime: at - 100 for 100.99.
    info.bootTime = BootTime(at, "100.99 80.5\n");
    struct Case {
        const char* what;
        nlohmann::ordered_json got;
        int64_t want;
    } cases[] = {
        {"heart beat timestamp", HeartBeatReport(beat)["heart_beat"]["timestamp"], at},
        {"device info timestamp", DeviceInfoReport(info)["device_info"]["timestamp"], at},
        {"boot time", DeviceInfoReport(info)["device_info"]["boot_time"], at - 100},
    };
    // Comparing dumped text catches a value cut to 32 bits, which would print as a different
    // number.
    for (const auto& c : cases) EXPECT_EQ(c.got.dump(), std::to_string(c.want)) << c.what;
    // The clock itself is read in 64 bits (this machine's clock is before 2038).
    EXPECT_GT(NowSeconds(), int64_t{1700000000});
}

}  // namespace
}  // namespace plovex::shadow
