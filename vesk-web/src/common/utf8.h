// UTF-8 checks and lossy decoding of outside bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::common {

bool is_valid_utf8(std::string_view bytes);
// Offset of the first byte that starts no valid sequence, or nullopt.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);
// The bytes with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Number of code points of valid UTF-8 text.
std::size_t count_code_points(std::string_view text);

}  // namespace vesk::common
