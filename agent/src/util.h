// Small helpers shared by the agent's parts.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace plovex {

// Whole content of a file, bytes unchanged; an empty text when it cannot be
// opened, so a missing file and an empty one look the same to callers.
std::string ReadFile(const std::string& path);

// Writes the text as the whole new content of the file at path: a new file
// beside it, renamed over it. Whatever was at the path (a link included) is
// replaced, never written through; false, with errno set, when the file
// cannot be written or put in place (a directory there, say). The new file is
// named "." + the file's name + kReplacingInfix + six letters or digits.
bool WriteFileReplacing(const std::string& path, const std::string& text);

// Marks the new files of WriteFileReplacing: no one else names a file so, and
// the leading dot hides them.
inline constexpr std::string_view kReplacingInfix = ".plovex-new.";

// Removes what WriteFileReplacing left in the directory when its process
// ended between making the new file and renaming it: the entries named as its
// new files are, after one of the files written there (isOwn says which, by
// name). Only for a process that no other writes beside (a second instance
// would lose a write under way).
void RemoveReplacingLeftovers(const std::string& directory,
                              const std::function<bool(std::string_view)>& isOwn);

// What lies at the path of one of the agent's own files (in /run, the log,
// the install-done marker).
enum class OwnFile { kAbsent, kRegular, kOther };

// Opens one of the agent's own files: only a regular file, opened without
// following a link and without waiting (a FIFO there would hold the open, or
// a read or write, for ever). flags add the access mode and O_APPEND,
// O_CREAT; mode is the new file's. The descriptor (close-on-exec), or -1 with
// kind saying why: nothing there, or something else (or what lies there
// cannot be opened). Logs nothing, so that the logger may use it.
int OpenOwnFile(const std::string& path, int flags, OwnFile& kind, mode_t mode = 0644);

// Reads one of the agent's own small files, at most maxBytes of it, opened
// as OpenOwnFile does. kOther when something else lies at the path, or what
// lies there cannot be opened; the text is then empty.
OwnFile ReadOwnFile(const std::string& path, std::string& text, size_t maxBytes = 4096);

// Reads one of the agent's own small files as ReadOwnFile does, less the line
// ends at its end, however many there are: at most maxBytes of what comes
// before them is kept, and longer is set when more came.
OwnFile ReadOwnFileTrimmed(const std::string& path, std::string& text, size_t maxBytes,
                           bool& longer);

// True when anything lies at the path, a link included (it is not followed).
bool LiesAt(const std::string& path);

// Removes one of the agent's own files, whatever kind of file lies at the
// path; what cannot be removed (a directory, say) is logged as an error.
void RemoveOwnFile(const std::string& path);

// Base-10 conversion that accepts only the end of the text or a newline right
// after the digits; anything else sets errno to EINVAL and gives INT_MIN.
int stoi_safe(const std::string& text);

}  // namespace plovex
