/*
 * Turns kernel and modem text into figures for the shadow reports and assembles the heart-beat and
 * device-information JSON. The parsers work on text that has already been read and return nullopt,
 * mostly with a WARN, on malformed input. The rate functions take earlier counters and the elapsed
 * seconds. DiskIo keeps per-device counters in the caller's map across calls and drops devices
 * that are absent from a sample. HeartBeatReport and DeviceInfoReport include an optional field
 * only when it has a value.
 */
#include "shadow/collectors.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>
#include <sstream>

#include "logger.h"
#include "util.h"

namespace plovex::shadow {

namespace {

// A whole token of digits in the base, no sign, no prefix, at most max.
bool ParseUnsigned(const std::string& token, int base, uint64_t max, uint64_t& out) {
    if (token.empty()) return false;
    uint64_t value = 0;
    for (char c : token) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        if (digit >= base) return false;
        // value * base + digit <= max exactly when value <= (max - digit) / base, so the check
        // cannot itself overflow. With max 4294967295, the token "4294967296" reaches value
        // 429496729 with digit 6 against a limit of 429496728 and is rejected.
        if (value > (max - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
            return false;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    out = value;
    return true;
}

std::vector<std::string> Words(const std::string& text, size_t count) {
    std::istringstream in(text);
    std::vector<std::string> words;
    std::string word;
    while (words.size() < count && in >> word) words.push_back(word);
    return words;
}

// Rates are whole numbers; a float out of range (or NaN from a zero interval)
// must not reach an integer conversion.
template <typename Int>
Int Truncate(float value) {
    // The negated comparison also sends NaN to 0, along with zero and negative values.
    if (!(value > 0)) return 0;
    // The float form of a 32-bit maximum rounds up to 2^32 (or 2^31), so every value that would
    // overflow the cast is clamped instead.
    if (value >= static_cast<float>(std::numeric_limits<Int>::max()))
        return std::numeric_limits<Int>::max();
    return static_cast<Int>(value);
}

}  // namespace

std::optional<int32_t> ParseMemAvailable(const std::string& meminfo) {
    static const std::string key = "MemAvailable:";
    auto pos = meminfo.find(key);
    if (pos == std::string::npos) {
        Logger::Log(LOG_WARN, "No MemAvailable in /proc/meminfo!");
        return std::nullopt;
    }
    // strtol skips the leading spaces, so "MemAvailable:   12345 kB" gives 12345; the unit is not
    // checked.
    const char* begin = meminfo.c_str() + pos + key.size();
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(begin, &end, 10);
    if (end == begin) {
        Logger::Log(LOG_WARN, "/proc/meminfo didn't contain an int after MemAvailable!");
        return std::nullopt;
    }
    // long may be wider than 32 bits, so the int32 bounds are checked besides ERANGE.
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        Logger::Log(LOG_WARN, "MemAvailable in /proc/meminfo does not fit an int!");
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

double ParseUptime(const std::string& uptime) {
    const char* begin = uptime.c_str();
    char* end = nullptr;
    double value = std::strtod(begin, &end);
    // Only the first number is read. Unparsable text, infinity or NaN gives 0.
    if (end == begin || !std::isfinite(value)) return 0;
    return value;
}

int64_t NowSeconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<int64_t>(std::chrono::floor<std::chrono::seconds>(since).count());
}

int64_t BootTime(int64_t now, const std::string& uptime) {
    // The uptime is truncated toward zero: now 1000 with "12.9 3.0" gives 988.
    return now - static_cast<int64_t>(ParseUptime(uptime));
}

std::string StripOneNewline(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

bool SkipBlockEntry(const std::string& path) {
    auto pos = path.find("mmcblk");
    if (pos == std::string::npos) return false;
    // The search starts one character past "mmcblk", skipping the device digit after it, so
    // "mmcblk0boot1" and "mmcblk0gp2" are skipped while "mmcblk0p1" is not. A path that ends in
    // "mmcblk" is not skipped.
    size_t from = pos + 7;
    if (from > path.size()) return false;
    return path.find("gp", from) != std::string::npos ||
           path.find("boot", from) != std::string::npos;
}

std::optional<SectorCounts> ParseBlockStat(const std::string& stat) {
    // Fields 3 and 7 are the sectors read and the sectors written; all seven fields must be
    // decimal and fit in 32 bits.
    auto words = Words(stat, 7);
    if (words.size() < 7) return std::nullopt;
    uint64_t values[7];
    for (size_t i = 0; i < 7; ++i) {
        if (!ParseUnsigned(words[i], 10, UINT32_MAX, values[i])) return std::nullopt;
    }
    return SectorCounts{static_cast<uint32_t>(values[2]), static_cast<uint32_t>(values[6])};
}

nlohmann::ordered_json DiskIo(DiskCounterMap& previous, const std::vector<BlockSample>& samples,
                              float elapsedSeconds) {
    auto diskIo = nlohmann::ordered_json::object();
    // The kernel's sector is 512 bytes; the figure reported has always used 1024.
    float factor = 1024.0f / elapsedSeconds;
    for (const auto& sample : samples) {
        if (sample.stat.empty()) continue;
        auto counts = ParseBlockStat(sample.stat);
        if (!counts) {
            Logger::Log(LOG_WARN, "/sys/class/block/%s/stat was not as expected: %s",
                        LogEscape(sample.name).c_str(), LogEscape(sample.stat).c_str());
            continue;
        }
        // A device seen for the first time reports its whole counter since boot as the step.
        uint32_t deltaRead = counts->read;
        uint32_t deltaWrite = counts->written;
        auto it = previous.find(sample.name);
        if (it != previous.end()) {
            // 32-bit kernel counters wrap; unsigned subtraction still gives the step.
            deltaRead = counts->read - it->second.readSectors;
            deltaWrite = counts->written - it->second.writeSectors;
            // seen marks the device as present in this call. A sample with an empty or malformed
            // stat leaves seen false, so the sweep below drops that device.
            it->second = {counts->read, counts->written, true};
        } else {
            previous.emplace(sample.name, DiskCounters{counts->read, counts->written, true});
        }
        diskIo[sample.name] = {
            {"read", Truncate<uint32_t>(static_cast<float>(deltaRead) * factor)},
            {"write", Truncate<uint32_t>(static_cast<float>(deltaWrite) * factor)},
        };
    }
    // The sweep erases devices not seen in this call and clears the flag on the others for the
    // next call.
    for (auto it = previous.begin(); it != previous.end();) {
        if (!it->second.seen) {
            it = previous.erase(it);
        } else {
            it->second.seen = false;
            ++it;
        }
    }
    return diskIo;
}

std::optional<int32_t> EmmcPreEolInfo(const std::array<uint8_t, 512>& extCsd) {
    constexpr size_t kExtCsdRev = 192;
    constexpr size_t kPreEolInfo = 267;
    // An EXT_CSD revision of 6 or lower gives no value; otherwise byte 267 is reported as it is.
    if (extCsd[kExtCsdRev] <= 6) return std::nullopt;
    return extCsd[kPreEolInfo];
}

nlohmann::ordered_json ContainerStatus(const std::string& states) {
    static const char* const kStates[] = {"created", "restarting", "running", "removing",
                                          "paused",  "exited",     "dead"};
    auto status = nlohmann::ordered_json::object();
    for (const char* state : kStates) {
        std::string word = state;
        int32_t count = 0;
        // Counts non-overlapping occurrences anywhere in the text, including inside longer words:
        // "running running exited" gives running 2, exited 1 and 0 for the rest. All seven keys
        // are always present.
        for (auto pos = states.find(word); pos != std::string::npos;
             pos = states.find(word, pos + word.size())) {
            ++count;
        }
        status[word] = count;
    }
    return status;
}

std::optional<nlohmann::ordered_json> ParseLteLocation(const std::string& location) {
    std::string text = location;
    for (char& c : text) {
        // Commas become spaces so that Words can split "440,10,1a2b,..." into fields.
        if (c == ',') c = ' ';
    }
    auto words = Words(text, 5);
    // MCC and MNC are decimal, while LAC, CID and TAC are hexadecimal: "1a2b" gives 6699.
    static const int kBases[] = {10, 10, 16, 16, 16};
    uint64_t values[5];
    bool ok = words.size() == 5;
    for (size_t i = 0; ok && i < 5; ++i)
        ok = ParseUnsigned(words[i], kBases[i], UINT32_MAX, values[i]);
    if (!ok) {
        // This message also covers a bad digit or an overflowing field, not only a wrong word
        // count.
        Logger::Log(LOG_WARN, "modem location reply was not 5 words long: %s",
                    LogEscape(text).c_str());
        return std::nullopt;
    }
    return nlohmann::ordered_json{
        {"MCC", static_cast<uint32_t>(values[0])}, {"MNC", static_cast<uint32_t>(values[1])},
        {"LAC", static_cast<uint32_t>(values[2])}, {"CID", static_cast<uint32_t>(values[3])},
        {"TAC", static_cast<uint32_t>(values[4])},
    };
}

std::optional<CpuTotals> ParseProcStat(const std::string& stat) {
    auto pos = stat.find("cpu ");
    if (pos == std::string::npos) {
        Logger::Log(LOG_WARN, "No 'cpu ' in /proc/stat!");
        return std::nullopt;
    }
    // Words skips the double space after "cpu" on the aggregate line. All ten fields must be
    // present.
    std::string rest = stat.substr(pos + 4);
    auto words = Words(rest, 10);
    uint64_t v[10];
    bool ok = words.size() == 10;
    for (size_t i = 0; ok && i < 10; ++i) ok = ParseUnsigned(words[i], 10, UINT64_MAX, v[i]);
    if (!ok) {
        Logger::Log(LOG_WARN, "/proc/stat line was not as expected: %s", LogEscape(rest).c_str());
        return std::nullopt;
    }
    // user nice system idle iowait irq softirq steal guest guest_nice
    CpuTotals totals;
    totals.idle = v[3];
    // Nice time counts as user time and softirq as interrupt time; iowait, steal and both guest
    // fields go to other.
    totals.user = v[0] + v[1];
    totals.system = v[2];
    totals.interrupt = v[5] + v[6];
    totals.other = v[4] + v[7] + v[8] + v[9];
    return totals;
}

std::optional<int32_t> ParseTemp(const std::string& text) {
    int value = stoi_safe(text);
    // INT_MIN is treated as stoi_safe's failure value, so a genuine reading of INT_MIN is rejected
    // too.
    if (value == INT_MIN) {
        Logger::Log(LOG_WARN, "Invalid temp in /sys/class/thermal/thermal_zone0/temp: %s",
                    LogEscape(text).c_str());
        return std::nullopt;
    }
    return value;
}

nlohmann::ordered_json CpuLoad(std::optional<int32_t> temp, const CpuTotals& previous,
                               const CpuTotals& current, float elapsedSeconds, int cpuCount) {
    auto rate = [&](uint64_t now, uint64_t before) {
        // The difference is unsigned, so a counter that went backwards gives a huge delta, which
        // Truncate clamps to INT32_MAX. A delta of 30000 ticks over 300 s on 4 CPUs gives 25.
        float delta = static_cast<float>(now - before);
        return Truncate<int32_t>(delta / elapsedSeconds / static_cast<float>(cpuCount));
    };
    auto cpu = nlohmann::ordered_json::object();
    if (temp) cpu["temp"] = *temp;
    cpu["idle"] = rate(current.idle, previous.idle);
    cpu["user"] = rate(current.user, previous.user);
    cpu["system"] = rate(current.system, previous.system);
    cpu["interrupt"] = rate(current.interrupt, previous.interrupt);
    cpu["other"] = rate(current.other, previous.other);
    return cpu;
}

std::string BootDeviceFromSource(const std::string& source) {
    // The first match is taken and the digits match greedily: "/dev/mmcblk0p2" gives
    // "/dev/mmcblk0". No match gives "".
    static const std::regex pattern(R"(/dev/mmcblk\d+)");
    std::smatch match;
    if (!std::regex_search(source, match, pattern)) return {};
    return match.str();
}

nlohmann::ordered_json HeartBeatReport(const HeartBeatValues& values) {
    nlohmann::ordered_json beat = nlohmann::ordered_json::object();
    if (values.netPing) beat["net_ping"] = *values.netPing;
    if (values.appAvailableSpace) beat["app_available_space"] = *values.appAvailableSpace;
    if (values.memoryAvailableSpace) beat["memory_available_space"] = *values.memoryAvailableSpace;
    beat["disk_io"] = values.diskIo;
    if (values.emmcPreEolInfo) beat["emmc_pre_eol_info"] = *values.emmcPreEolInfo;
    beat["timestamp"] = values.timestamp;
    beat["container_status"] = values.containerStatus;
    if (values.cellularSignalQuality)
        beat["cellular_signal_quality"] = *values.cellularSignalQuality;
    if (values.lteLocation) beat["lte_location"] = *values.lteLocation;
    if (values.cpu) beat["cpu"] = *values.cpu;
    // Everything sits under a single "heart_beat" key. disk_io, timestamp and container_status are
    // always present, even when empty.
    return {{"heart_beat", beat}};
}

nlohmann::ordered_json DeviceInfoReport(const DeviceInfoValues& values) {
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    if (values.version) info["version"] = *values.version;
    if (values.deviceId) info["device_id"] = *values.deviceId;
    info["timestamp"] = values.timestamp;
    info["allow_exec_command"] = values.allowExecCommand;
    // The agent version is a literal written here, not read from the system.
    info["agent_version"] = "1.5-r0";
    if (values.bootTime) info["boot_time"] = *values.bootTime;
    return {{"device_info", info}};
}

}  // namespace plovex::shadow
