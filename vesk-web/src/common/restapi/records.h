// The REST body records, read by JsonOrForm / OptionalJsonOrForm.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/iptables.h"
#include "common/restapi/json.h"
#include "common/restapi/permission.h"

namespace vesk::common::restapi {

// Read through record_schema<DhcpSetupParam>. The two addresses must be present, and lease_time
// stays nullopt when its key is absent.
struct DhcpSetupParam {
    std::string start_addr;
    std::string end_addr;
    std::optional<std::string> lease_time;
};

struct WwanSetupParam {
    std::string apn;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> auth_type;
    std::optional<std::string> mccmnc;
    std::optional<std::string> device;
    // Left empty when absent, which is distinct from an explicit false.
    std::optional<bool> ipv6;
};

struct SmsMessageParam {
    std::string phone_number;
    std::string message;
};

struct RestPasswordParam {
    std::string password;
    std::optional<bool> hashed;
};

struct ScanParam {
    std::optional<bool> rescan;
};

struct ApDeleteParam {
    std::optional<std::string> interface;
};

struct ApSetupParam {
    std::string ssid;
    std::string passphrase;
    std::string bridge_addr;
    std::optional<std::string> hw_mode;
    // Filled from an unsigned 32-bit reader, so a negative channel cannot be stored here.
    std::optional<std::uint32_t> channel;
    std::optional<std::string> interface;
};

struct ConnectParam {
    std::string ssid;
    std::optional<std::string> passphrase;
    std::optional<std::string> interface;
    std::optional<std::string> bssid;
    std::optional<bool> hidden;
};

struct TimezoneParam {
    std::string timezone;
};

struct NtpSettingsParam {
    std::optional<std::vector<std::string>> servers;
    std::optional<std::vector<std::string>> initstepslew;
};

// A time given as a JSON string or a JSON integer (a form gives the string).
using StringOrInt = std::variant<std::string, std::int64_t>;

struct TimeSyncParam {
    // Holds the string alternative for text and for every form value, and the int64 alternative
    // only for a JSON integer that fits in int64.
    StringOrInt timestamp;
};

struct SwuUrl {
    std::string url;
};

struct PermissionsParam {
    // One parsed TokenPermission for each listed name, filled by permission_list_field.
    std::vector<TokenPermission> permissions;
};

struct CustomRestParam {
    std::optional<std::vector<std::string>> args;
    std::optional<bool> root;
};

// NetworkManager property name to value: any key is a property.
struct PropertyMap {
    // Sorted by key. Each key appears once: from_json keeps the last duplicate, while from_form
    // refuses any duplicate.
    std::map<std::string, std::string> entries;
    static PropertyMap from_json(const json_record::Value& v);
    static PropertyMap from_form(const FormPairs& pairs);
};

// Declaring these specializations before any use makes every caller that includes this header link
// to the definitions in records.cpp. Without them, C++ would instantiate the primary template
// instead.
template <>
const Schema<DhcpSetupParam>& record_schema<DhcpSetupParam>();
template <>
const Schema<WwanSetupParam>& record_schema<WwanSetupParam>();
template <>
const Schema<SmsMessageParam>& record_schema<SmsMessageParam>();
template <>
const Schema<RestPasswordParam>& record_schema<RestPasswordParam>();
template <>
const Schema<ScanParam>& record_schema<ScanParam>();
template <>
const Schema<ApDeleteParam>& record_schema<ApDeleteParam>();
template <>
const Schema<ApSetupParam>& record_schema<ApSetupParam>();
template <>
const Schema<ConnectParam>& record_schema<ConnectParam>();
template <>
const Schema<TimezoneParam>& record_schema<TimezoneParam>();
template <>
const Schema<NtpSettingsParam>& record_schema<NtpSettingsParam>();
template <>
const Schema<TimeSyncParam>& record_schema<TimeSyncParam>();
template <>
const Schema<SwuUrl>& record_schema<SwuUrl>();
template <>
const Schema<PermissionsParam>& record_schema<PermissionsParam>();
template <>
const Schema<CustomRestParam>& record_schema<CustomRestParam>();

}  // namespace vesk::common::restapi
