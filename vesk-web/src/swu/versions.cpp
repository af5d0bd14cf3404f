/*
 * Reads the installed software versions and works out what the last update changed.
 * read_sw_versions parses /etc/sw-versions into a list sorted by component, and that list is then
 * passed to last_update_versions. last_update_versions runs its file reads on a worker thread: the
 * update record gives the device written and the instant; the kernel command line gives the booted
 * root. The other partition's saved versions file is then merged against the current list. The
 * parsers are pure functions on text, and the two public tasks differ on failure: read_sw_versions
 * rethrows with context, while last_update_versions turns any std::exception into none.
 */
#include "swu/versions.h"

#include <algorithm>
#include <charconv>

#include "common/config/load_parts.h"
#include "common/localtime.h"
#include "common/text.h"
#include "error/error.h"
#include "web/blocking.h"

namespace vesk::swu {

namespace {

namespace localtime = common::localtime;
using common::text::trim;

// The days a date may have here: from -32767-01-01 to 32767-12-31; a record
// outside them is no date.
constexpr std::int64_t kFirstDay = -12687429;
constexpr std::int64_t kLastDay = 11248737;

// Any std::exception from the read becomes none, so a missing or unreadable file counts the same
// as no record.
std::optional<std::string> read_text(const std::string& path) {
    try {
        return common::config::read_utf8_file(path.c_str());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool representable(std::int64_t seconds) {
    // Floor division, so an instant before 1970 falls on the previous day: -1 second gives 0 - 1 =
    // day -1, not day 0.
    std::int64_t days = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
    return days >= kFirstDay && days <= kLastDay;
}

// Gives none as soon as the record, the command line, the booted root or its sibling partition is
// missing; a missing old versions file only leaves the change list empty.
std::optional<LastUpdate> last_update_blocking(const SwVersions& current) {
    auto record_text = read_text(kLastUpdatePath);
    if (!record_text) return std::nullopt;
    auto record = parse_last_update_record(*record_text);
    if (!record) return std::nullopt;
    LastUpdate last;
    last.update_device = std::move(record->device);
    last.update_time.utc = record->seconds;
    // Taken now, from the zone in force now: a changed zone shows at once.
    last.update_time.offset = localtime::local_time(record->seconds).utc_offset;
    auto cmdline = read_text(kCmdlinePath);
    // Without the booted root there is no way to tell whether the system runs what the update
    // wrote, so the whole result is dropped.
    if (!cmdline) return std::nullopt;
    auto root = root_device_from_cmdline(*cmdline);
    if (!root) return std::nullopt;
    auto other = other_partition(*root);
    if (!other) return std::nullopt;
    last.root_device = std::move(*root);
    // The saved file is named after the partition not booted now: a booted "sda2" reads
    // /var/log/swupdate/sw-versions-sda1.
    if (auto old_text = read_text(kOldVersionsPrefix + *other))
        last.changes = merge_changes(parse_sw_versions(*old_text), current);
    return last;
}

}  // namespace

std::string UpdateTime::local_text() const {
    // The offset is narrowed to 32 bits before shifting the UTC instant into local time.
    return localtime::format(localtime::at_offset(utc, static_cast<std::int32_t>(offset)),
                             "%Y-%m-%d %H:%M:%S");
}

// Each line is split at its first space, so "kernel 5.10 rc" gives ("kernel", "5.10 rc"); lines
// without a space are skipped. The sort by component is what lets merge_changes walk both lists in
// one pass.
SwVersions parse_sw_versions(std::string_view text) {
    SwVersions out;
    for (auto piece : common::text::split(text, '\n')) {
        auto line = trim(piece);
        auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        out.push_back({std::string(line.substr(0, space)), std::string(line.substr(space + 1))});
    }
    std::sort(out.begin(), out.end(),
              [](const SwVersion& a, const SwVersion& b) { return a.component < b.component; });
    return out;
}

web::Task<SwVersions> read_sw_versions() {
    auto job = [] { return common::config::read_utf8_file(kSwVersionsPath); };
    std::string text;
    try {
        // The file is read off the event loop; any failure comes back with the path as context.
        text = co_await web::run_blocking(job);
    } catch (...) {
        rethrow_with_context("Could not read /etc/sw-versions");
    }
    co_return parse_sw_versions(text);
}

web::Task<std::optional<LastUpdate>> last_update_versions(SwVersions current) {
    // current is moved into the job, so the worker owns its list while the coroutine waits.
    auto job = [current = std::move(current)] { return last_update_blocking(current); };
    try {
        co_return co_await web::run_blocking(job);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// Expects "<device> <seconds>": "/dev/sda2 1700000000" gives device "sda2", matching the cmdline
// root, which also has "/dev/" removed.
std::optional<UpdateRecord> parse_last_update_record(std::string_view text) {
    auto line = trim(text);
    auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    UpdateRecord record;
    auto device = line.substr(0, space);
    if (device.starts_with("/dev/")) device.remove_prefix(5);
    record.device = std::string(device);
    auto number = line.substr(space + 1);
    // from_chars takes no "+"; a sign alone or a second sign is no number.
    if (number.starts_with('+')) {
        number.remove_prefix(1);
        // So "+5" is read as 5, while "+-5" and a lone "+" (empty after removal) give none.
        if (number.starts_with('-')) return std::nullopt;
    }
    const char* end = number.data() + number.size();
    auto [ptr, ec] = std::from_chars(number.data(), end, record.seconds);
    // ec catches text that is no number or overflows 64 bits; ptr != end refuses trailing text
    // such as "12x".
    if (ec != std::errc() || ptr != end) return std::nullopt;
    if (!representable(record.seconds)) return std::nullopt;
    return record;
}

std::optional<std::string> root_device_from_cmdline(std::string_view cmdline) {
    for (auto word : common::text::split(cmdline, ' ')) {
        // Other root= forms, such as a UUID, are passed over; a bare "root=/dev/" gives none at
        // once.
        if (word.size() >= 10 && word.starts_with("root=/dev/")) {
            word.remove_prefix(10);
            if (word.empty()) return std::nullopt;
            return std::string(word);
        }
    }
    return std::nullopt;
}

// "sda2" gives "sda1" and "sda1" gives "sda2"; a name ending in anything else, such as "sda3",
// gives none.
std::optional<std::string> other_partition(std::string_view root_device) {
    if (root_device.empty()) return std::nullopt;
    std::string other(root_device);
    char& last = other.back();
    if (last == '1')
        last = '2';
    else if (last == '2')
        last = '1';
    else
        return std::nullopt;
    return other;
}

// Both lists must be sorted by component. The walk pairs equal components in order and reports
// only differing versions, old-only components (removed) and current-only ones (new). Old [a 1, b
// 1] and current [b 2, c 1] give (a, 1, none), (b, 1, 2), (c, none, 1).
std::vector<VersionChange> merge_changes(const SwVersions& old_list, const SwVersions& current) {
    std::vector<VersionChange> out;
    std::size_t i = 0, j = 0;
    while (i < old_list.size() && j < current.size()) {
        const auto& o = old_list[i];
        const auto& c = current[j];
        if (o.component == c.component) {
            if (o.version != c.version) out.push_back({o.component, o.version, c.version});
            ++i;
            ++j;
        } else if (o.component < c.component) {
            out.push_back({o.component, o.version, std::nullopt});
            ++i;
        } else {
            out.push_back({c.component, std::nullopt, c.version});
            ++j;
        }
    }
    // Once one list runs out, whatever is left in the other is wholly removed or wholly new.
    for (; i < old_list.size(); ++i)
        out.push_back({old_list[i].component, old_list[i].version, std::nullopt});
    for (; j < current.size(); ++j)
        out.push_back({current[j].component, std::nullopt, current[j].version});
    return out;
}

}  // namespace vesk::swu
