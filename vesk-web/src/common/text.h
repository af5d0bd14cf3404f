// Text helpers for tool output (decoded with process::utf8_lossy first).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::common::text {

// Removes Unicode white space from both ends (the input must be valid UTF-8).
std::string_view trim(std::string_view s);
// Splits at every occurrence of `sep`; n separators give n+1 pieces.
std::vector<std::string_view> split(std::string_view s, char sep);

}  // namespace vesk::common::text
