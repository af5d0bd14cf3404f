// Small helpers shared by the agent's parts.
#pragma once

#include <string>

namespace plovex {

// Whole content of a file, bytes unchanged; an empty text when it cannot be
// opened, so a missing file and an empty one look the same to callers.
std::string ReadFile(const std::string& path);

// Base-10 conversion that accepts only the end of the text or a newline right
// after the digits; anything else sets errno to EINVAL and gives INT_MIN.
int stoi_safe(const std::string& text);

}  // namespace plovex
