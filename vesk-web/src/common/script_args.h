// Checks of request values that reach a helper script or tool as arguments,
// run before anything starts. A refusal throws vesk::Error naming `what`.
//
// Three kinds, each adding to the one before:
// - any value: no control character (C0, DEL, C1), which could end the line
//   a script writes the value into and start one of the caller's. Secrets
//   and free text get only this: a password may begin with "-".
// - a name or address the script reads by its position: no leading "-",
//   which it would read as an option.
// - a name the script builds a path from: no "/", and not "." or "..".
// Beside them, a name a tool takes as it is, a leading "-" too, where it still
// looks for a few options of its own (nmcli's SSID): no control character and
// none of those options.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::common::script_args {

// C0, DEL, or C1 (U+0080 to U+009F, as UTF-8).
bool has_control_character(std::string_view value);

void require_text_argument(std::string_view what, std::string_view value);
void require_positional_argument(std::string_view what, std::string_view value);
// The refusal reads "Invalid <what> name: ...".
void require_name_argument(std::string_view what, std::string_view value);
// `options` are long option names without dashes, which `tool` reads after "-"
// or "--", shortened to any non-empty beginning ("-a", "--as" for "ask").
// The refusal reads "Invalid <what>: <tool> would read it as its option --<name>".
void require_no_tool_option(std::string_view what, std::string_view value, std::string_view tool,
                            std::initializer_list<std::string_view> options);

// Why a URL may not reach the update tool, or nullopt when it may: the tool
// reads it by its position.
std::optional<std::string> update_url_refusal(std::string_view url);

}  // namespace vesk::common::script_args
