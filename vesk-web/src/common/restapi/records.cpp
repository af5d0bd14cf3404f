/*
 * Defines the schema each REST body record is read by: the record's name, its fields with the
 * member each fills, and whether unknown keys are rejected or ignored. Each schema is a
 * function-local static, built on the first call and returned by reference after that. Most fields
 * come from shared helpers. TimeSyncParam builds its one field by hand so it can take either a
 * string or an integer. PortForwardingInfo passes a fourth argument that sets protocol to the
 * default. PropertyMap uses no schema and accepts any key as a property.
 */
#include "common/restapi/records.h"

namespace vesk::common::restapi {

namespace {
using json_record::UnknownKeys;
}

// Only lease_time may be left out among the DHCP fields, and an extra key is refused.
template <>
const Schema<DhcpSetupParam>& record_schema<DhcpSetupParam>() {
    using T = DhcpSetupParam;
    static const Schema<T> s{
        "DhcpSetupParam",
        {text_field("start_addr", &T::start_addr), text_field("end_addr", &T::end_addr),
         optional_text_field("lease_time", &T::lease_time)},
        UnknownKeys::Reject};
    return s;
}

template <>
const Schema<WwanSetupParam>& record_schema<WwanSetupParam>() {
    using T = WwanSetupParam;
    // apn is the only plain text field. The other six may be absent, and ipv6 is read as a
    // boolean.
    static const Schema<T> s{
        "WwanSetupParam",
        {text_field("apn", &T::apn), optional_text_field("user", &T::user),
         optional_text_field("password", &T::password),
         optional_text_field("auth_type", &T::auth_type), optional_text_field("mccmnc", &T::mccmnc),
         optional_text_field("device", &T::device), optional_bool_field("ipv6", &T::ipv6)},
        UnknownKeys::Reject};
    return s;
}

template <>
const Schema<SmsMessageParam>& record_schema<SmsMessageParam>() {
    using T = SmsMessageParam;
    // Unknown keys are ignored here, so a body with extra keys still reads as an SMS message. Most
    // records reject them.
    static const Schema<T> s{
        "SmsMessageParam",
        {text_field("phone_number", &T::phone_number), text_field("message", &T::message)},
        UnknownKeys::Ignore};
    return s;
}

template <>
const Schema<RestPasswordParam>& record_schema<RestPasswordParam>() {
    using T = RestPasswordParam;
    static const Schema<T> s{
        "RestPasswordParam",
        {text_field("password", &T::password), optional_bool_field("hashed", &T::hashed)},
        UnknownKeys::Reject};
    return s;
}

template <>
const Schema<ScanParam>& record_schema<ScanParam>() {
    using T = ScanParam;
    // The record's only field is an optional boolean, so an object with no keys leaves rescan
    // empty.
    static const Schema<T> s{
        "ScanParam", {optional_bool_field("rescan", &T::rescan)}, UnknownKeys::Reject};
    return s;
}

template <>
const Schema<ApDeleteParam>& record_schema<ApDeleteParam>() {
    using T = ApDeleteParam;
    static const Schema<T> s{
        "ApDeleteParam", {optional_text_field("interface", &T::interface)}, UnknownKeys::Reject};
    return s;
}

template <>
const Schema<ApSetupParam>& record_schema<ApSetupParam>() {
    using T = ApSetupParam;
    // channel is read as an unsigned 32-bit number, unlike the text fields around it.
    static const Schema<T> s{
        "ApSetupParam",
        {text_field("ssid", &T::ssid), text_field("passphrase", &T::passphrase),
         text_field("bridge_addr", &T::bridge_addr), optional_text_field("hw_mode", &T::hw_mode),
         optional_u32_field("channel", &T::channel),
         optional_text_field("interface", &T::interface)},
        UnknownKeys::Reject};
    return s;
}

template <>
const Schema<ConnectParam>& record_schema<ConnectParam>() {
    using T = ConnectParam;
    static const Schema<T> s{
        "ConnectParam",
        {text_field("ssid", &T::ssid), optional_text_field("passphrase", &T::passphrase),
         optional_text_field("interface", &T::interface), optional_text_field("bssid", &T::bssid),
         optional_bool_field("hidden", &T::hidden)},
        UnknownKeys::Reject};
    return s;
}

template <>
const Schema<TimezoneParam>& record_schema<TimezoneParam>() {
    using T = TimezoneParam;
    // Like SmsMessageParam, unknown keys are ignored here rather than refused.
    static const Schema<T> s{
        "TimezoneParam", {text_field("timezone", &T::timezone)}, UnknownKeys::Ignore};
    return s;
}

template <>
const Schema<NtpSettingsParam>& record_schema<NtpSettingsParam>() {
    using T = NtpSettingsParam;
    // Both lists are optional, and unknown keys are ignored.
    static const Schema<T> s{"NtpSettingsParam",
                             {optional_text_list_field("servers", &T::servers),
                              optional_text_list_field("initstepslew", &T::initstepslew)},
                             UnknownKeys::Ignore};
    return s;
}

template <>
const Schema<TimeSyncParam>& record_schema<TimeSyncParam>() {
    using T = TimeSyncParam;
    using json_record::Value;
    // A hand-built field with three readers: one for a JSON value, one for a form's list of
    // values, and one for a single string.
    Field<T> timestamp{
        "timestamp", true,
        [](T& t, const Value& v) {
            // A string is kept as text, and a signed integer is kept as it is. An unsigned integer
            // is taken only up to INT64_MAX, so 9223372036854775807 fits while 9223372036854775808
            // falls through to the error. Any other kind, such as a boolean, is refused at v.end.
            if (v.kind == Value::Kind::String)
                t.timestamp = v.text;
            else if (v.kind == Value::Kind::Signed)
                t.timestamp = v.signed_value;
            else if (v.kind == Value::Kind::Unsigned && v.unsigned_value <= INT64_MAX)
                t.timestamp = static_cast<std::int64_t>(v.unsigned_value);
            else
                json_record::throw_data_error(
                    "data did not match any variant of untagged enum StringOrInt", v.end);
        },
        [](T& t, const std::vector<std::string>& vs) {
            // The form readers always store text, never the integer alternative.
            t.timestamp = detail::single_form_value(vs);
        },
        [](T& t, const std::string& v) { t.timestamp = v; }};
    // The static copies timestamp only on the first call. Later calls build the local Field and
    // return the stored schema.
    static const Schema<T> s{"TimeSyncParam", {timestamp}, UnknownKeys::Ignore};
    return s;
}

template <>
const Schema<SwuUrl>& record_schema<SwuUrl>() {
    using T = SwuUrl;
    static const Schema<T> s{"SwuUrl", {text_field("url", &T::url)}, UnknownKeys::Reject};
    return s;
}

template <>
const Schema<PermissionsParam>& record_schema<PermissionsParam>() {
    using T = PermissionsParam;
    static const Schema<T> s{"PermissionsParam",
                             {permission_list_field("permissions", &T::permissions)},
                             UnknownKeys::Reject};
    return s;
}

template <>
const Schema<CustomRestParam>& record_schema<CustomRestParam>() {
    using T = CustomRestParam;
    static const Schema<T> s{
        "CustomRestParam",
        {optional_text_list_field("args", &T::args), optional_bool_field("root", &T::root)},
        UnknownKeys::Reject};
    return s;
}

template <>
const Schema<iptables::PortForwardingInfo>& record_schema<iptables::PortForwardingInfo>() {
    using T = iptables::PortForwardingInfo;
    // protocol uses the defaulted reader, and the last argument sets it to
    // default_port_forwarding_protocol().
    static const Schema<T> s{
        "PortForwardingInfo",
        {text_field("interface", &T::interface), defaulted_text_field("protocol", &T::protocol),
         text_field("dport", &T::dport), text_field("destination", &T::destination),
         text_field("destination_port", &T::destination_port)},
        UnknownKeys::Reject,
        [](T& t) { t.protocol = iptables::default_port_forwarding_protocol(); }};
    return s;
}

PropertyMap PropertyMap::from_json(const json_record::Value& v) {
    using json_record::Value;
    // A body that is not a JSON object, such as an array or a string, is refused as not being a
    // map.
    if (v.kind != Value::Kind::Object) json_record::throw_invalid_type(v, "a map");
    PropertyMap out;
    // Each value must be a string. A key given twice keeps its last value, because the assignment
    // overwrites the earlier one.
    for (const auto& m : v.members) out.entries[m.key] = json_record::read_string(m.value);
    return out;
}

PropertyMap PropertyMap::from_form(const FormPairs& pairs) {
    PropertyMap out;
    // Unlike from_json, a repeated key is refused: "a=1&a=2" throws "unsupported value" instead of
    // keeping one of the two.
    for (const auto& [k, v] : pairs)
        if (!out.entries.emplace(k, v).second) throw FormFault("unsupported value");
    return out;
}

}  // namespace vesk::common::restapi
