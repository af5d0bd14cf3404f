// Small helpers shared by the agent's parts.
#pragma once

#include <string>

namespace plovex {

// Whole content of a file, bytes unchanged; an empty text when it cannot be
// opened, so a missing file and an empty one look the same to callers.
std::string ReadFile(const std::string& path);

// Writes the text as the whole new content of the file at path: a new file
// beside it, renamed over it. Whatever was at the path (a link included) is
// replaced, never written through; false, with errno set, when the file
// cannot be written or put in place (a directory there, say).
bool WriteFileReplacing(const std::string& path, const std::string& text);

// Base-10 conversion that accepts only the end of the text or a newline right
// after the digits; anything else sets errno to EINVAL and gives INT_MIN.
int stoi_safe(const std::string& text);

}  // namespace plovex
