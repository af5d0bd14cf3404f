// Text helpers for tool output (decoded with process::utf8_lossy first), and
// the checks of request values that helper scripts get as arguments.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::common::text {

// Removes Unicode white space from both ends (the input must be valid UTF-8).
std::string_view trim(std::string_view s);
// Splits at every occurrence of `sep`; n separators give n+1 pieces.
std::vector<std::string_view> split(std::string_view s, char sep);

// Checks of request values that reach a helper script as arguments, before
// anything runs. Each throws vesk::Error with a text naming `what`.
//
// A control character (C0, DEL, C1) could end the line a script writes the
// value into and start one of the caller's; a leading "-" on a value the
// script reads by its position would read as an option.

// C0, DEL, or C1 (as UTF-8).
bool has_control_character(std::string_view value);
// A value the script reads by its position.
void require_positional_argument(std::string_view what, std::string_view value);
// A value that follows its option ("--user" VALUE) and so cannot read as one.
void require_option_value(std::string_view what, std::string_view value);
// The name of an interface, device, container or setting: scripts build paths
// from these, so on top of the positional rule no "/", and not "." or "..".
void require_name_argument(std::string_view what, std::string_view value);

// Forms a field is given by its page or record.
// A dotted-quad IPv4 address.
void require_ipv4_argument(std::string_view what, std::string_view value);
// A dotted-quad IPv4 address, optionally with "/" and a prefix length 0-32.
void require_ipv4_prefix_argument(std::string_view what, std::string_view value);
// Decimal digits only (at least one).
bool is_decimal(std::string_view value);
void require_digits_argument(std::string_view what, std::string_view value);
// One of the listed texts, compared exactly.
void require_choice_argument(std::string_view what, std::string_view value,
                             std::initializer_list<std::string_view> choices);

}  // namespace vesk::common::text
