/*
 * Builds the periodic telemetry report from the round-trip time to the ping host, free space on
 * /var/tmp, available memory, per-disk transfer rates, eMMC wear, container states, modem signal
 * and location, and CPU load, collected into a shadow::HeartBeatValues and turned into JSON by
 * shadow::HeartBeatReport. Rates need the previous report's counters, so HeartBeatShadow keeps the
 * disk counters, CPU totals and monotonic time of the last BuildReport, and updates them at the
 * end of each call. FindBootDevice and ProcessorCount give the values the object is constructed
 * with.
 */
#include "shadow/heart_beat_shadow.h"

#include <dbus/dbus.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/mmc/ioctl.h>
#include <mntent.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "command_runner.h"
#include "logger.h"
#include "shadow/modem.h"
#include "shadow/ping.h"
#include "util.h"

namespace plovex {

namespace {

constexpr const char* kAppVolumeTmp = "/var/tmp";
constexpr const char* kBlockClass = "/sys/class/block";

int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::optional<int64_t> AppAvailableSpace() {
    struct statvfs st {};
    if (statvfs(kAppVolumeTmp, &st) != 0) {
        Logger::Log(LOG_WARN, "statvfs %s failed: %d", kAppVolumeTmp, errno);
        return std::nullopt;
    }
    // f_bavail counts the blocks free to unprivileged users; the product is checked against
    // INT64_MAX by division before multiplying.
    auto available = static_cast<int64_t>(st.f_bavail);
    auto blockSize = static_cast<int64_t>(st.f_bsize);
    if (blockSize <= 0 || available < 0 || available > INT64_MAX / blockSize) {
        Logger::Log(LOG_WARN, "more than INT64_MAX bytes available in %s!", kAppVolumeTmp);
        return std::nullopt;
    }
    // Shifting by 10 gives kibibytes: 1000 blocks of 4096 bytes give 4096000 >> 10 = 4000.
    return (available * blockSize) >> 10;
}

std::vector<shadow::BlockSample> BlockSamples() {
    std::vector<shadow::BlockSample> samples;
    DIR* dir = opendir(kBlockClass);
    if (!dir) return samples;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = std::string(kBlockClass) + "/" + name;
        if (shadow::SkipBlockEntry(path)) continue;
        // Partitions and virtual devices have no device link.
        if (access((path + "/device").c_str(), F_OK) != 0) continue;
        samples.push_back({name, ReadFile(path + "/stat")});
    }
    closedir(dir);
    return samples;
}

// Each cellular value is set only when the modem answers, and a quality of 0 is left out just like
// a failure.
void AddCellular(shadow::HeartBeatValues& values) {
    DBusError error;
    dbus_error_init(&error);
    // A private connection, so it can be released after every report.
    DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    if (!bus) {
        Logger::Log(LOG_WARN, "Failed to open connection to system message bus: %s",
                    LogEscape(error.message ? error.message : "").c_str());
        dbus_error_free(&error);
        return;
    }
    // libdbus would otherwise end the whole agent when the bus goes away.
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    int quality = shadow::GetSignalQuality(bus);
    if (quality > 0) values.cellularSignalQuality = quality;
    std::string location = shadow::GetModemLocation(bus);
    // ParseLteLocation may itself give no value, which leaves lteLocation unset.
    if (!location.empty()) values.lteLocation = shadow::ParseLteLocation(location);
    // A private connection must be closed by its owner before the last reference is dropped, hence
    // close before unref.
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
}

}  // namespace

// Issues SEND_EXT_CSD through the MMC ioctl as a single 512-byte read block into extCsd.
bool ReadExtCsd(int fd, std::array<uint8_t, 512>& extCsd) {
    mmc_ioc_cmd cmd{};
    cmd.opcode = 8;  // SEND_EXT_CSD
    cmd.arg = 0;
    cmd.flags = 0xb5;  // R1 response, ADTC data command, SPI R1
    cmd.blksz = 512;
    cmd.blocks = 1;
    cmd.write_flag = 0;
    mmc_ioc_cmd_set_data(cmd, extCsd.data());
    return ioctl(fd, MMC_IOC_CMD, &cmd) == 0;
}

// Opens the device read-only, reads the register with readExtCsd and decodes it with
// shadow::EmmcPreEolInfo; a failed open or read is logged and gives no value.
std::optional<int32_t> QueryEmmcPreEolInfo(const std::string& device,
                                           const ExtCsdReader& readExtCsd) {
    int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Logger::Log(LOG_WARN, "Could not open %s to get extcsd: %d", device.c_str(), errno);
        return std::nullopt;
    }
    std::array<uint8_t, 512> extCsd{};
    bool ok = readExtCsd(fd, extCsd);
    // errno is saved before close, which may overwrite it.
    int error = errno;
    close(fd);
    if (!ok) {
        Logger::Log(LOG_WARN, "Could not query %s for extcsd: %d", device.c_str(), error);
        return std::nullopt;
    }
    return shadow::EmmcPreEolInfo(extCsd);
}

HeartBeatShadow::HeartBeatShadow(std::string bootDevice, std::string pingHost, int cpuCount)
    : bootDevice_(std::move(bootDevice)),
      pingHost_(std::move(pingHost)),
      cpuCount_(cpuCount < 1 ? 1 : cpuCount) {}

float HeartBeatShadow::ElapsedSeconds() const {
    int64_t now = MonotonicNs();
    // Before the first report there is no previous time, so the interval runs from the monotonic
    // clock's starting point; a call 2.5 s after the previous report returns 2.5.
    int64_t elapsed = firstSample_ ? now : now - previousSampleTimeNs_;
    return static_cast<float>(elapsed) / 1e9f;
}

nlohmann::ordered_json HeartBeatShadow::BuildReport() {
    shadow::HeartBeatValues values;

    int rtt = shadow::Ping(pingHost_);
    if (rtt >= 0) values.netPing = rtt;

    values.appAvailableSpace = AppAvailableSpace();
    values.memoryAvailableSpace = shadow::ParseMemAvailable(ReadFile("/proc/meminfo"));

    auto samples = BlockSamples();
    // Elapsed time is taken here, after the ping, and again for the CPU below, each measured from
    // the end of the previous report.
    values.diskIo = shadow::DiskIo(previousDiskCounters_, samples, ElapsedSeconds());

    if (!bootDevice_.empty()) values.emmcPreEolInfo = QueryEmmcPreEolInfo(bootDevice_);

    values.timestamp = shadow::NowSeconds();

    std::string states, err;
    RunCommand("podman ps -a --format={{.State}}", states, err, 0, nullptr, "");
    values.containerStatus = shadow::ContainerStatus(states);

    AddCellular(values);

    if (auto totals = shadow::ParseProcStat(ReadFile("/proc/stat"))) {
        float elapsed = ElapsedSeconds();
        std::optional<int32_t> temp;
        std::string tempText = ReadFile("/sys/class/thermal/thermal_zone0/temp");
        if (!tempText.empty()) temp = shadow::ParseTemp(tempText);
        values.cpu = shadow::CpuLoad(temp, previousCpu_, *totals, elapsed, cpuCount_);
        // The CPU totals are kept only when /proc/stat parses, so a failed read leaves the earlier
        // baseline for the next report.
        previousCpu_ = *totals;
    }

    // Stamped after every collector has run, so the next report's intervals start here.
    previousSampleTimeNs_ = MonotonicNs();
    firstSample_ = false;
    return shadow::HeartBeatReport(values);
}

// Takes the first /proc/mounts entry mounted on /var/app/volumes and maps its source to the whole
// eMMC device, such as /dev/mmcblk0p6 to /dev/mmcblk0.
std::string FindBootDevice() {
    static const char* kAppVolume = "/var/app/volumes";
    std::string source;
    bool found = false;
    if (FILE* mounts = setmntent("/proc/mounts", "re")) {
        while (mntent* entry = getmntent(mounts)) {
            if (std::string(entry->mnt_dir) == kAppVolume) {
                source = entry->mnt_fsname;
                found = true;
                break;
            }
        }
        endmntent(mounts);
    }
    if (!found) Logger::Log(LOG_WARN, "could not find the mount source of %s", kAppVolume);
    std::string device = shadow::BootDeviceFromSource(source);
    if (device.empty()) Logger::Log(LOG_WARN, "Could not get boot device");
    return device;
}

int ProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors in the affinity mask, so an agent limited to CPUs 0 and 1 of four
    // counts 2.
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        Logger::Log(LOG_WARN, "sched_getaffinity failed: %d", errno);
        Logger::Log(LOG_WARN, "Could not get nproc, assuming 1 core");
        return 1;
    }
    return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}

}  // namespace plovex
