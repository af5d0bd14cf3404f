/*
 * Reports WWAN hardware as present when any listed reset directory exists under
 * /sys/devices/platform. A path that exists but is not a directory does not count.
 */
#include <sys/stat.h>

#include "common/config/load_parts.h"

namespace vesk::common::config {

bool detect_wwan() {
    static constexpr const char* kResetDirs[] = {
        "/sys/devices/platform/ec25-reset",  "/sys/devices/platform/els31-reset",
        "/sys/devices/platform/ems31-reset", "/sys/devices/platform/sim7672-reset",
        "/sys/devices/platform/em05g-reset",
    };
    for (const char* dir : kResetDirs) {
        struct stat st {};
        if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return true;
    }
    return false;
}

}  // namespace vesk::common::config
