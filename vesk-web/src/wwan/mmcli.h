// The modem manager's command-line tool. Both tools run by name from the PATH
// as the server's own user (never through doas): they only talk to the modem
// manager's bus interface, which decides what the caller may do.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/process.h"

namespace vesk::wwan {

// The number of the modem, as mm-modem-num prints it, trimmed.
boost::asio::awaitable<std::string> mmcli_modem_num();
// "mmcli -m <n> -J", read as JSON.
boost::asio::awaitable<nlohmann::ordered_json> mmcli_modem_info();
// "mmcli -m <modem> --messaging-list-sms -J", read as JSON.
boost::asio::awaitable<nlohmann::ordered_json> mmcli_list_sms(std::string modem);
// "mmcli -m <n> --messaging-delete-sms=<reference>".
boost::asio::awaitable<common::process::CommandOutput> mmcli_delete_sms(std::string reference);

// The tool's output as one JSON document; throws the reader's error.
nlohmann::ordered_json parse_mmcli_json(std::string_view output);

// The value under `path`; null when a member is missing or a value on the way
// is no object.
const nlohmann::ordered_json& json_at(const nlohmann::ordered_json& doc,
                                      std::initializer_list<const char*> path);

// The message number at the end of an SMS object path.
std::optional<std::string> sms_id_from_path(const nlohmann::ordered_json& element);

// The answer of GET /api/wwan/sms/:message_id from the tool's description of
// the message: every leaf a string, "--" where the tool gave none.
nlohmann::ordered_json sms_json(const nlohmann::ordered_json& doc);

// The SMS creation argument of mmcli. The values go into the tool's own
// key=value list, so a number that is not "+" and digits, or a text holding a
// quote, a comma or a control character (which would end the text or add a
// key), is refused with ApiError 400.
std::string sms_create_argument(const std::string& phone_number, const std::string& message);

// Message numbers are digits only; anything else is refused with ApiError 400.
void require_message_id(std::string_view id);

}  // namespace vesk::wwan
