/*
 * Finds the current zone by reading the /etc/localtime link and stripping the zoneinfo prefix.
 * Lists the usable zones by a recursive, serial walk of kZoneinfoDir that skips names containing a
 * dot and rejects names that are not UTF-8. set_timezone searches that sorted list before it hands
 * the zone to time_setup.sh. Every directory read and the readlink go through web::run_blocking.
 */
#include "time_settings/timezone.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/localtime.h"
#include "common/process.h"
#include "common/utf8.h"
#include "error/error.h"
#include "web/blocking.h"

namespace vesk::time_settings::timezone {

namespace {

using common::process::debug_string;
using common::process::os_error_text;

// An empty left gives the right part alone, so walk("") yields "UTC" rather than "/UTC".
// join("Asia", "Tokyo") gives "Asia/Tokyo".
std::string join(const std::string& left, const std::string& right) {
    if (left.empty() || left.ends_with('/')) return left + right;
    return left + "/" + right;
}

// directory describes the entry itself; a link to a directory counts as a file.
struct Entry {
    std::string name;
    bool directory = false;
};

// One directory's entries with their types (links not followed). A missing
// directory gives none when `missing_ok`.
std::optional<std::vector<Entry>> list_dir(const std::string& path, bool missing_ok) {
    // closedir is the deleter, so the handle is closed on every throw below.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) {
        if (errno == ENOENT && missing_ok) return std::nullopt;
        throw Error(os_error_text(errno));
    }
    std::vector<Entry> out;
    while (true) {
        // readdir returns null both at the end and on error, and only errno tells the two apart.
        errno = 0;
        dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0) throw Error(os_error_text(errno));
            break;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        bool directory = e->d_type == DT_DIR;
        // Some filesystems leave d_type unset. In that case the type comes from fstatat, relative
        // to the open directory and without following links.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                throw Error(os_error_text(errno));
            directory = S_ISDIR(st.st_mode);
        }
        out.push_back({std::move(name), directory});
    }
    return out;
}

web::Task<void> walk(std::string relative, std::vector<std::string>& out) {
    auto path = join(kZoneinfoDir, relative);
    // The path is copied into the job because the job runs elsewhere. Only the top directory may
    // be missing, which gives an empty list; a subdirectory that vanishes during the walk throws.
    auto job = [path, top = relative.empty()] { return list_dir(path, top); };
    auto entries = co_await web::run_blocking(job);
    if (!entries) co_return;
    for (auto& e : *entries) {
        if (!common::is_valid_utf8(e.name))
            throw Error("bad file name: " + debug_string(relative) + "/" + debug_string(e.name));
        // zone.tab, tzdata.zi and their like are not zones.
        if (e.name.find('.') != std::string::npos) continue;
        // For example, relative "America" and entry "Argentina" give "America/Argentina", which is
        // walked before the next entry.
        auto name = join(relative, e.name);
        if (e.directory)
            co_await walk(std::move(name), out);
        else
            out.push_back(std::move(name));
    }
}

}  // namespace

// For example, "/usr/share/zoneinfo/Asia/Tokyo" gives "Asia/Tokyo". The prefixes are only matched
// at the start, so a target such as "../usr/share/zoneinfo/UTC" comes back whole.
std::string zone_from_link_target(std::string_view target) {
    if (!common::is_valid_utf8(target))
        throw Error("/etc/localtime was not utf8: " + debug_string(target));
    for (std::string_view prefix : {"/usr/share/zoneinfo/", "zoneinfo/"})
        if (target.starts_with(prefix)) return std::string(target.substr(prefix.size()));
    return std::string(target);
}

web::Task<std::string> current_timezone() {
    auto job = [] {
        std::string buf(4096, '\0');
        // readlink does not add a terminator, so the length comes only from n. A path that is not
        // a link fails here and throws.
        ssize_t n = ::readlink(common::localtime::kLocaltimePath, buf.data(), buf.size());
        if (n < 0) throw Error(os_error_text(errno));
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    };
    auto target = co_await web::run_blocking(job);
    co_return zone_from_link_target(target);
}

web::Task<std::vector<std::string>> list_timezones() {
    std::vector<std::string> out;
    co_await walk("", out);
    // Sorted by bytes so that set_timezone can use binary_search.
    std::sort(out.begin(), out.end());
    co_return out;
}

web::Task<void> set_timezone(std::string zone) {
    // Only a zone the device has: the script gets no path of the caller's
    // choosing.
    auto zones = co_await list_timezones();
    // The match is exact and byte for byte; there is no case folding or path normalising.
    if (!std::binary_search(zones.begin(), zones.end(), zone))
        throw Error("Unknown time zone: " + debug_string(zone));
    std::vector<std::string> args{"time_setup.sh", "timezone", std::move(zone)};
    co_await common::process::run_command(std::move(args));
}

}  // namespace vesk::time_settings::timezone
