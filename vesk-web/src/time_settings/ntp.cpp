/*
 * Reads chrony's servers and initstepslew drop-in files from the first of three directories
 * holding a readable UTF-8 copy of each. Changes go only through ntp_setup.sh, whose arguments are
 * checked and built before it runs. read_chrony_config reads both files at once, each on a worker
 * thread, and keeps only non-empty, non-comment lines. ntp_info runs ntp_info.sh and picks the
 * server and offset from its comma-separated output.
 */
#include "time_settings/ntp.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/process.h"
#include "common/script_args.h"
#include "common/utf8.h"
#include "error/error.h"
#include "log.h"
#include "web/blocking.h"

namespace vesk::time_settings::ntp {

namespace {

// Order is priority: the first directory with a readable file wins.
const char* const kDirs[] = {"/etc/korvane/chrony.conf.d", "/etc/chrony/conf.d",
                             "/lib/chrony.conf.d"};

std::vector<std::string> candidates(const char* file) {
    std::vector<std::string> out;
    for (const char* d : kDirs) out.push_back(std::string(d) + "/" + file);
    return out;
}

// The file's text, or none when it cannot be read whole or is not UTF-8.
std::optional<std::string> read_utf8_file(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of child processes started while it is open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    ssize_t n;
    // A read error (a directory gives EISDIR) makes the file unreadable.
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // n ends at 0 after a full read; a negative n means the read failed part way.
    if (n < 0 || !common::is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace

nlohmann::ordered_json to_json(const NtpConfig& config) {
    nlohmann::ordered_json out;
    out["servers"] = config.servers;
    out["initstepslew"] =
        config.initstepslew ? nlohmann::ordered_json(*config.initstepslew) : nullptr;
    return out;
}

std::vector<std::string> servers_candidates() { return candidates("servers.conf"); }
std::vector<std::string> initstepslew_candidates() { return candidates("initstepslew.conf"); }

std::vector<std::string> kept_lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // "a\n#b\n" yields just ["a"]: the comment and the empty piece after the last newline are
    // dropped, and a final line without a newline is still read.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.front() != '#') out.emplace_back(line);
        start = end + 1;
    }
    return out;
}

std::optional<std::string> initstepslew_value(const std::vector<std::string>& lines) {
    constexpr std::string_view kPrefix = "initstepslew ";
    for (const auto& l : lines)
        if (l.starts_with(kPrefix)) return l.substr(kPrefix.size());
    return std::nullopt;
}

std::optional<NtpInfo> parse_ntp_info(std::string_view output) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        auto end = output.find(',', start);
        if (end == std::string_view::npos) {
            fields.push_back(output.substr(start));
            break;
        }
        fields.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    // No second field, or an empty one, means not synchronised.
    if (fields.size() < 2 || fields[1].empty()) return std::nullopt;
    return NtpInfo{std::string(fields[1]),
                   fields.size() >= 5 ? std::string(fields[4]) : std::string()};
}

std::vector<std::string> ntp_setup_args(const std::vector<std::string>& servers,
                                        const std::vector<std::string>& initstepslew) {
    // Each entry becomes a line of a drop-in file: a control character would
    // add lines of its own, and "-x" or "--help" is no server but an option
    // to the script.
    for (const auto& s : servers)
        common::script_args::require_positional_argument("NTP server entry", s);
    for (const auto& s : initstepslew)
        common::script_args::require_positional_argument("initstepslew", s);
    std::vector<std::string> args{"ntp_setup.sh"};
    if (!servers.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < servers.size(); ++i) {
            if (i) joined += '\n';
            joined += servers[i];
        }
        args.push_back("source");
        // All servers go as one argument joined by newlines: ["a", "b"] gives ntp_setup.sh source
        // "a\nb".
        args.push_back(std::move(joined));
    }
    // More than one initstepslew value is refused; the check comes before any command runs, so
    // nothing has been changed.
    if (initstepslew.size() > 1) throw Error("Cannot have multiple initstepslew");
    if (initstepslew.size() == 1) {
        args.push_back("initstepslew");
        args.push_back(initstepslew.front());
    }
    // With neither servers nor initstepslew only the script name is left, and the request is
    // refused.
    if (args.size() == 1) throw Error("Nothing to set");
    return args;
}

web::Task<std::optional<std::vector<std::string>>> read_config_lines(
    std::vector<std::string> candidates) {
    for (const auto& path : candidates) {
        std::optional<std::string> text;
        try {
            auto read = [path] { return read_utf8_file(path); };
            // A failed read moves on to the next candidate instead of failing the whole read.
            text = co_await web::run_blocking(read);
        } catch (const std::exception&) {
        }
        if (text) co_return kept_lines(*text);
    }
    co_return std::nullopt;
}

web::Task<NtpConfig> read_chrony_config() {
    using namespace boost::asio::experimental::awaitable_operators;
    auto servers_task = read_config_lines(servers_candidates());
    auto steps_task = read_config_lines(initstepslew_candidates());
    // Both files are read concurrently; each yields none when no directory has it.
    auto [servers, steps] = co_await (std::move(servers_task) && std::move(steps_task));
    auto log = logger("vesk_web::time_settings::ntp");
    NtpConfig out;
    // A missing servers file leaves the list empty and logs a warning.
    if (servers)
        out.servers = std::move(*servers);
    else
        log->warn("No chrony servers.conf config found!");
    if (!steps) log->warn("No chrony initstepslew.conf config found!");
    // A missing initstepslew file is treated as no lines, so the value is none.
    out.initstepslew = initstepslew_value(steps.value_or(std::vector<std::string>{}));
    co_return out;
}

web::Task<void> ntp_setup(std::vector<std::string> servers, std::vector<std::string> initstepslew) {
    // The arguments are built, and may throw, before the command starts, so a refused request runs
    // nothing.
    co_await common::process::run_command(ntp_setup_args(servers, initstepslew));
}

web::Task<std::optional<NtpInfo>> ntp_info() {
    std::vector<std::string> args{"ntp_info.sh"};
    auto out = co_await common::process::run_command(std::move(args));
    // Output bytes that are not UTF-8 are replaced rather than failing the read.
    co_return parse_ntp_info(common::utf8_lossy(out.stdout_data));
}

}  // namespace vesk::time_settings::ntp
