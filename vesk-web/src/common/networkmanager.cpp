/*
 * Drives NetworkManager through the nmcli.sh script and parses its text output into NmConnection
 * records. nmcli_list parses colon-separated list lines, while nmcli_show and nmcli_show_dev parse
 * key:value lines, preferring connection.* keys over GENERAL.* ones. Every command goes through
 * run_nmcli, which prepends the script name and shifts the indices of secret arguments to match.
 * nmcli_modify checks each property and value with script_args and marks values whose property
 * names a secret. to_json renders a record with props only when they were read.
 */
#include "common/networkmanager.h"

#include "common/process.h"
#include "common/script_args.h"
#include "common/text.h"
#include "error/error.h"

namespace vesk::common::networkmanager {

nlohmann::ordered_json to_json(const NmConnection& c) {
    nlohmann::ordered_json j;
    j["name"] = c.name;
    j["state"] = c.state;
    j["uuid"] = c.uuid;
    j["ctype"] = c.ctype;
    if (c.device) j["device"] = *c.device;
    if (c.props) {
        nlohmann::ordered_json props = nlohmann::ordered_json::object();
        for (const auto& [k, v] : *c.props) props[k] = v;
        j["props"] = std::move(props);
    }
    return j;
}

// A backslash takes the next character literally and an unescaped colon starts a new field. For
// example "a\:b:c" gives ["a:b", "c"], and an empty line gives one empty field.
std::vector<std::string> split_nmcli_fields(std::string_view line) {
    line = text::trim(line);
    std::vector<std::string> fields(1);
    bool escaped = false;
    for (char c : line) {
        if (escaped) {
            fields.back() += c;
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == ':') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// Drops each unescaped backslash and keeps the character after it, so a doubled backslash becomes
// one; a trailing lone backslash is dropped.
std::string unescape_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    bool escaped = false;
    for (char c : value) {
        if (!escaped && c == '\\') {
            escaped = true;
            continue;
        }
        out += c;
        escaped = false;
    }
    return out;
}

std::vector<NmConnection> parse_nmcli_list(std::string_view output) {
    std::vector<NmConnection> out;
    for (std::string_view line : text::split(text::trim(output), '\n')) {
        auto f = split_nmcli_fields(line);
        // Each line is name, uuid, type, device and state in that order; state is f[4], not f[3].
        if (f.size() != 5) throw Error("line did not have 5 fields: " + std::string(line));
        NmConnection c;
        c.name = f[0];
        c.state = f[4];
        c.uuid = f[1];
        c.ctype = f[2];
        // An empty device field leaves device unset.
        if (!f[3].empty()) c.device = f[3];
        out.push_back(std::move(c));
    }
    return out;
}

NmConnection parse_nmcli_output(std::string_view output) {
    std::map<std::string, std::string> props;
    for (std::string_view line : text::split(text::trim(output), '\n')) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            throw Error("Line did not contain ':': " + std::string(line));
        // Splits at the first colon only, so values may themselves contain colons; when a key
        // repeats, the last line wins.
        props[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 1));
    }
    // Returns the value of key a when present, otherwise of key b, otherwise null.
    auto pick = [&](const char* a, const char* b) -> const std::string* {
        if (auto it = props.find(a); it != props.end()) return &it->second;
        if (auto it = props.find(b); it != props.end()) return &it->second;
        return nullptr;
    };
    NmConnection c;
    auto name = pick("connection.id", "GENERAL.CONNECTION");
    if (!name) throw Error("No connection.id or GENERAL.CONNECTION in device");
    auto uuid = pick("connection.uuid", "GENERAL.CON-PATH");
    if (!uuid) throw Error("No connection.uuid or GENERAL.CON-PATH in device");
    auto ctype = pick("connection.type", "GENERAL.TYPE");
    if (!ctype) throw Error("No connection.type or GENERAL.TYPE in device");
    c.name = *name;
    c.uuid = *uuid;
    c.ctype = *ctype;
    if (auto dev = pick("connection.interface-name", "GENERAL.DEVICE")) c.device = *dev;
    // State has no connection.* fallback; without GENERAL.STATE it stays at its default.
    if (auto it = props.find("GENERAL.STATE"); it != props.end()) c.state = it->second;
    c.props = std::move(props);
    return c;
}

namespace {

boost::asio::awaitable<std::string> run_nmcli(std::vector<std::string> args,
                                              std::set<std::size_t> secret_args = {}) {
    args.insert(args.begin(), "nmcli.sh");
    std::set<std::size_t> shifted;
    // Prepending "nmcli.sh" moves every argument one place right, so secret index i becomes i + 1.
    for (auto i : secret_args) shifted.insert(i + 1);
    auto out = co_await process::run_command(std::move(args), std::move(shifted));
    co_return process::utf8_lossy(out.stdout_data);
}

}  // namespace

boost::asio::awaitable<std::vector<NmConnection>> nmcli_list() {
    std::vector<std::string> args{"list"};
    co_return parse_nmcli_list(co_await run_nmcli(std::move(args)));
}

boost::asio::awaitable<NmConnection> nmcli_show(std::string connection) {
    script_args::require_positional_argument("connection name", connection);
    std::vector<std::string> args{"show", std::move(connection)};
    co_return parse_nmcli_output(co_await run_nmcli(std::move(args)));
}

boost::asio::awaitable<NmConnection> nmcli_show_dev(std::string device) {
    script_args::require_name_argument("device", device);
    std::vector<std::string> args{"show_dev", std::move(device)};
    co_return parse_nmcli_output(co_await run_nmcli(std::move(args)));
}

bool is_secret_property(std::string_view property) {
    // Uses the part after the last dot, lowercased; rfind returning npos makes npos + 1 wrap to 0,
    // so a name without a dot is used whole. For example "802-11-wireless-security.psk" gives
    // "psk", which is secret.
    std::string name(property.substr(property.rfind('.') + 1));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "psk-flags", "password-flags": how a secret is kept, not the secret.
    if (name.ends_with("-flags") || name.ends_with("-type")) return false;
    return name == "psk" || name.ends_with("-psk") || name.find("password") != std::string::npos ||
           name.starts_with("wep-key") || name == "pin" || name == "puk" || name == "secrets" ||
           name.find("private-key") != std::string::npos || name == "preshared-key" ||
           name == "mka-cak";
}

bool is_masked_secret(std::string_view property, std::string_view value) {
    // nmcli.sh shows profiles without nmcli's --show-secrets.
    return value == "<hidden>" && is_secret_property(property);
}

boost::asio::awaitable<void> nmcli_modify(std::string connection,
                                          std::map<std::string, std::string> properties) {
    script_args::require_positional_argument("connection name", connection);
    std::vector<std::string> args{"modify", std::move(connection)};
    std::set<std::size_t> secrets;
    // std::map iterates in key order, so the arguments come out sorted by property name.
    for (auto& [k, v] : properties) {
        script_args::require_positional_argument("property", k);
        script_args::require_text_argument(k, v);
        args.push_back(k);
        // args.size() after pushing the key is the index the value is about to take. For example,
        // after "modify", the connection and "wifi.psk" it is 3; run_nmcli shifts it to 4.
        if (is_secret_property(k)) secrets.insert(args.size());
        args.push_back(v);
    }
    co_await run_nmcli(std::move(args), std::move(secrets));
}

}  // namespace vesk::common::networkmanager
