// The NTP client's configuration, read from the two drop-in files that the
// helper script maintains and changed only through ntp_setup.sh, and its
// synchronisation state from ntp_info.sh.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace vesk::time_settings::ntp {

struct NtpConfig {
    std::vector<std::string> servers;
    std::optional<std::string> initstepslew;
};

// {"servers":[...],"initstepslew":"..." or null}
nlohmann::ordered_json to_json(const NtpConfig& config);

struct NtpInfo {
    std::string ntp_server_ip;
    std::string ntp_server_offset;
};

std::vector<std::string> servers_candidates();
std::vector<std::string> initstepslew_candidates();

// The lines that count in a drop-in file: not empty and not beginning with
// "#", kept verbatim.
std::vector<std::string> kept_lines(std::string_view text);
// What follows "initstepslew " on the first line that begins with it.
std::optional<std::string> initstepslew_value(const std::vector<std::string>& lines);
// ntp_info.sh's output: none while not synchronised.
std::optional<NtpInfo> parse_ntp_info(std::string_view output);
// The argument list of ntp_setup.sh; throws vesk::Error for a request that
// cannot be run.
std::vector<std::string> ntp_setup_args(const std::vector<std::string>& servers,
                                        const std::vector<std::string>& initstepslew);

// The kept lines of the first candidate that can be read, or none.
web::Task<std::optional<std::vector<std::string>>> read_config_lines(
    std::vector<std::string> candidates);
web::Task<NtpConfig> read_chrony_config();
web::Task<void> ntp_setup(std::vector<std::string> servers, std::vector<std::string> initstepslew);
web::Task<std::optional<NtpInfo>> ntp_info();

}  // namespace vesk::time_settings::ntp
