// The software versions the update tool records, and what the last update
// changed. Only read here: the update tool and the boot loader write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace vesk::swu {

inline constexpr const char* kSwVersionsPath = "/etc/sw-versions";
inline constexpr const char* kLastUpdatePath = "/var/log/swupdate/last_update";
inline constexpr const char* kCmdlinePath = "/proc/cmdline";
inline constexpr const char* kOldVersionsPrefix = "/var/log/swupdate/sw-versions-";

struct SwVersion {
    std::string component;
    std::string version;
    bool operator==(const SwVersion&) const = default;
};
// Sorted by component; a component may occur more than once.
using SwVersions = std::vector<SwVersion>;

struct VersionChange {
    std::string component;
    std::optional<std::string> old_version;  // none: the component is new
    std::optional<std::string> new_version;  // none: the component was removed
    bool operator==(const VersionChange&) const = default;
};

// An instant with the local offset in force at it.
struct UpdateTime {
    std::int64_t utc = 0;     // seconds since 1970-01-01 00:00:00 UTC
    std::int64_t offset = 0;  // seconds east of UTC
    // "%Y-%m-%d %H:%M:%S" in local time.
    std::string local_text() const;
};

struct LastUpdate {
    std::string root_device;    // booted now
    std::string update_device;  // written to by the last update
    std::vector<VersionChange> changes;
    UpdateTime update_time;
    // The system runs the partition the last update wrote (no rollback).
    bool running_updated() const { return root_device == update_device; }
};

SwVersions parse_sw_versions(std::string_view text);
// Throws "Could not read /etc/sw-versions" with the read error as its cause.
web::Task<SwVersions> read_sw_versions();
// None when there is no usable record of a last update; never throws.
web::Task<std::optional<LastUpdate>> last_update_versions(SwVersions current);

// The pieces of last_update_versions, for tests.
struct UpdateRecord {
    std::string device;
    std::int64_t seconds = 0;
};
std::optional<UpdateRecord> parse_last_update_record(std::string_view text);
// The device of the first "root=/dev/..." word.
std::optional<std::string> root_device_from_cmdline(std::string_view cmdline);
// The partition not booted now: the last "1" and "2" swapped.
std::optional<std::string> other_partition(std::string_view root_device);
std::vector<VersionChange> merge_changes(const SwVersions& old_list, const SwVersions& current);

}  // namespace vesk::swu
