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
#pragma once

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

// Why a URL may not reach the update tool, or nullopt when it may: the tool
// reads it by its position.
std::optional<std::string> update_url_refusal(std::string_view url);

}  // namespace vesk::common::script_args
