/*
 * Drives mmcli and mm-modem-num and turns their output into JSON for the WWAN handlers. Most
 * commands first ask mm-modem-num for the modem number, then run mmcli with it and "-J";
 * mmcli_list_sms instead takes the number from its caller. Output is read as lossy UTF-8 and parse
 * errors become vesk::Error. json_at and sms_json reshape the tool's message description, and
 * sms_create_argument and require_message_id reject values before they go into mmcli arguments.
 */
#include "wwan/mmcli.h"

#include <algorithm>

#include "common/text.h"
#include "error/error.h"

namespace vesk::wwan {

namespace process = common::process;

boost::asio::awaitable<std::string> mmcli_modem_num() {
    std::vector<std::string> args{"mm-modem-num"};
    auto out = co_await process::run_command_noscript(std::move(args));
    // Trimmed so a trailing newline does not end up inside the "-m" argument.
    co_return std::string(common::text::trim(process::utf8_lossy(out.stdout_data)));
}

nlohmann::ordered_json parse_mmcli_json(std::string_view output) {
    try {
        return nlohmann::ordered_json::parse(process::utf8_lossy(output));
    } catch (const nlohmann::ordered_json::exception& e) {
        // The JSON library's message is kept but rethrown as the module's Error type.
        throw Error(e.what());
    }
}

boost::asio::awaitable<nlohmann::ordered_json> mmcli_modem_info() {
    auto modem = co_await mmcli_modem_num();
    std::vector<std::string> args{"mmcli", "-m", std::move(modem), "-J"};
    auto out = co_await process::run_command_noscript(std::move(args));
    co_return parse_mmcli_json(out.stdout_data);
}

boost::asio::awaitable<nlohmann::ordered_json> mmcli_list_sms(std::string modem) {
    std::vector<std::string> args{"mmcli", "-m", std::move(modem), "--messaging-list-sms", "-J"};
    auto out = co_await process::run_command_noscript(std::move(args));
    co_return parse_mmcli_json(out.stdout_data);
}

boost::asio::awaitable<process::CommandOutput> mmcli_delete_sms(std::string reference) {
    auto modem = co_await mmcli_modem_num();
    std::vector<std::string> args{"mmcli", "-m", std::move(modem),
                                  "--messaging-delete-sms=" + reference};
    co_return co_await process::run_command_noscript(std::move(args));
}

const nlohmann::ordered_json& json_at(const nlohmann::ordered_json& doc,
                                      std::initializer_list<const char*> path) {
    // Static, so the reference returned for a missing path stays valid after the call.
    static const nlohmann::ordered_json null_value;
    const nlohmann::ordered_json* at = &doc;
    for (const char* key : path) {
        // An array or scalar on the way ends the walk as null, as a missing key does.
        if (!at->is_object()) return null_value;
        auto it = at->find(key);
        if (it == at->end()) return null_value;
        at = &*it;
    }
    return *at;
}

std::optional<std::string> sms_id_from_path(const nlohmann::ordered_json& element) {
    if (!element.is_string()) return std::nullopt;
    const auto& path = element.get_ref<const std::string&>();
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    // Takes the text after the last slash: "a/b/3" gives "3"; a path ending in "/" gives an empty
    // string.
    return path.substr(slash + 1);
}

nlohmann::ordered_json sms_json(const nlohmann::ordered_json& doc) {
    auto leaf = [&](std::initializer_list<const char*> path) -> std::string {
        const auto& v = json_at(doc, path);
        // A missing or non-string leaf becomes "--", so every field of the answer is a string.
        return v.is_string() ? v.get<std::string>() : "--";
    };
    nlohmann::ordered_json content = {{"data", leaf({"sms", "content", "data"})},
                                      {"number", leaf({"sms", "content", "number"})},
                                      {"text", leaf({"sms", "content", "text"})}};
    nlohmann::ordered_json properties = {{"pdu_type", leaf({"sms", "properties", "pdu-type"})},
                                         {"state", leaf({"sms", "properties", "state"})},
                                         {"storage", leaf({"sms", "properties", "storage"})},
                                         {"timestamp", leaf({"sms", "properties", "timestamp"})}};
    nlohmann::ordered_json sms = {{"content", std::move(content)},
                                  {"dbus_path", leaf({"sms", "dbus-path"})},
                                  {"properties", std::move(properties)}};
    return {{"sms", std::move(sms)}};
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// C0 controls, DEL, and the C1 controls (U+0080 to U+009F, "\xC2\x80" to
// "\xC2\x9F" in UTF-8).
bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return true;
        // Only the two-byte UTF-8 forms of U+0080 to U+009F are caught; other bytes of 0x80 and
        // above pass.
        if (c == 0xC2 && i + 1 < s.size()) {
            auto n = static_cast<unsigned char>(s[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

std::string sms_create_argument(const std::string& phone_number, const std::string& message) {
    std::string_view digits = phone_number;
    // The "+" is stripped only for the check; the argument keeps it, so "+4912" passes and "+"
    // alone is refused as empty.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit))
        throw ApiError("Invalid phone number: it must be digits, optionally after \"+\"",
                       web::http::status::bad_request);
    // An empty message passes; the text goes inside single quotes, which is why quotes and commas
    // are refused.
    if (message.find_first_of("'\",") != std::string::npos || has_control(message))
        throw ApiError("Invalid message: it must not hold quotes, commas or control characters",
                       web::http::status::bad_request);
    return "--messaging-create-sms=number=" + phone_number + ",text='" + message + "'";
}

void require_message_id(std::string_view id) {
    // An empty id is refused like one with a non-digit.
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_digit))
        throw ApiError("Invalid message id: it must be digits only",
                       web::http::status::bad_request);
}

}  // namespace vesk::wwan
