// The permissions a REST token may carry. The number of each is its position;
// its name is its text form everywhere (JSON, forms, token files, pages).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::common::restapi {

enum class TokenPermission : std::uint8_t {
    VeskWebRestart,
    Admin,
    ContainerAdmin,
    ContainerView,
    Custom,
    NetworkAdmin,
    NetworkView,
    Poweroff,
    Reboot,
    ResetDefault,
    SmsView,
    SmsSend,
    SwuInstall,
    SwuView,
    TimeAdmin,
    TimeView,
    VpnAdmin,
};

inline constexpr std::array<std::string_view, 17> kPermissionNames = {
    "VeskWebRestart", "Admin",    "ContainerAdmin", "ContainerView", "Custom",   "NetworkAdmin",
    "NetworkView",    "Poweroff", "Reboot",         "ResetDefault",  "SmsView",  "SmsSend",
    "SwuInstall",     "SwuView",  "TimeAdmin",      "TimeView",      "VpnAdmin",
};

std::string_view to_string(TokenPermission p);
// Exact, case-sensitive; throws vesk::Error with the unknown-variant message.
TokenPermission parse_permission(std::string_view name);
// "unknown variant `x`, expected one of `VeskWebRestart`, ..."
std::string unknown_permission_message(std::string_view name);

}  // namespace vesk::common::restapi
