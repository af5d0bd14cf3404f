/*
 * File helpers for the agent: plain and bounded reads, replacing a file by writing a hidden file
 * beside it and renaming it over the target, cleanup of such files that a cut-short write left,
 * opening and removing the agent's own files without following links, and a strict integer parse.
 * WriteFileReplacing and RemoveReplacingLeftovers share one naming scheme: a dot, the target's
 * name, kReplacingInfix, then the six characters mkostemp fills in. The OwnFile readers go through
 * OpenOwnFile, so they accept only regular files and otherwise report in kind what lay at the
 * path. Files opened with open or mkostemp here are close-on-exec.
 */
#include "util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "logger.h"

namespace plovex {

std::string ReadFile(const std::string& path) {
    // Close-on-exec: a job command started meanwhile from another thread must
    // not inherit it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Logger::Log(LOG_DEBUG, "Failed to open file: %s", path.c_str());
        return {};
    }
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // EINTR retries the read; any other error ends the loop just as end of file does, so a
        // read error yields what was read so far and logs nothing.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool WriteFileReplacing(const std::string& path, const std::string& text) {
    // rfind gives npos when there is no slash, and npos + 1 wraps to 0. For example, "/etc/a.conf"
    // gives nameAt 5 and temp "/etc/.a.conf.plovex-new.XXXXXX".
    const size_t nameAt = path.rfind('/') + 1;  // 0 when there is no directory
    std::string temp = path.substr(0, nameAt) + "." + path.substr(nameAt) +
                       std::string(kReplacingInfix) + "XXXXXX";
    // The new file lies in the target's directory, so rename stays within one filesystem and swaps
    // the target in one step; mkostemp fills in the XXXXXX in temp in place.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // mkostemp creates the file with mode 0600, and fchmod sets 0644 so the replacement does not
    // keep that private mode.
    bool ok = ::fchmod(fd, 0644) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes is counted as a failure with EIO, so the caller still gets an
            // errno and the loop cannot spin.
            if (n == 0) errno = EIO;
            ok = false;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    // A close failure also fails the call, because close can report a write error that came in
    // late.
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
    // errno from the failing step is saved because unlink may change it; the new file is removed
    // whichever step failed.
    const int error = errno;
    ::unlink(temp.c_str());
    errno = error;
    return false;
}

void RemoveReplacingLeftovers(const std::string& directory,
                              const std::function<bool(std::string_view)>& isOwn) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return;
    // The infix and the template's "XXXXXX", as mkostemp fills it in.
    constexpr size_t kLetters = 6;
    // With the 12-character infix, suffix is 12 + 6 = 18.
    const size_t suffix = kReplacingInfix.size() + kLetters;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        // A candidate needs a leading dot, at least one character of name before the suffix, and
        // the infix just before the last six characters. For example, ".a.conf.plovex-new.Ab12Cd"
        // has size 25 > 19 and passes "a.conf" to isOwn.
        if (name.size() <= 1 + suffix || name[0] != '.' ||
            name.substr(name.size() - suffix, kReplacingInfix.size()) != kReplacingInfix) {
            continue;
        }
        const std::string_view letters = name.substr(name.size() - kLetters);
        // The last six characters must be alphanumeric, as mkostemp fills them, and isOwn must
        // claim the target's name; anything else in the directory is left alone.
        if (!std::all_of(letters.begin(), letters.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }) ||
            !isOwn(name.substr(1, name.size() - 1 - suffix))) {
            continue;
        }
        const std::string path = directory + "/" + std::string(name);
        // A failed unlink is skipped silently; only removals are logged.
        if (::unlink(path.c_str()) == 0) {
            Logger::Log(LOG_INFO, "removed %s, left by a write cut short", path.c_str());
        }
    }
    ::closedir(dir);
}

int OpenOwnFile(const std::string& path, int flags, OwnFile& kind, mode_t mode) {
    // With O_NOFOLLOW a link at the path makes open fail with ELOOP rather than ENOENT, so it is
    // reported as kOther.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        kind = errno == ENOENT ? OwnFile::kAbsent : OwnFile::kOther;
        return -1;
    }
    struct stat st;
    // A FIFO, device or directory opened here is closed again and reported as kOther.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        kind = OwnFile::kOther;
        return -1;
    }
    kind = OwnFile::kRegular;
    return fd;
}

OwnFile ReadOwnFile(const std::string& path, std::string& text, size_t maxBytes) {
    text.clear();
    OwnFile kind;
    const int fd = OpenOwnFile(path, O_RDONLY, kind);
    if (fd < 0) return kind;
    char buf[4096];
    while (text.size() < maxBytes) {
        // Each read asks for no more than what is left under maxBytes, so text never exceeds it;
        // reaching the bound stops without any sign that the file was longer.
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, maxBytes - text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // kRegular even after a read error, with the text read so far.
    return OwnFile::kRegular;
}

OwnFile ReadOwnFileTrimmed(const std::string& path, std::string& text, size_t maxBytes,
                           bool& longer) {
    text.clear();
    longer = false;
    OwnFile kind;
    const int fd = OpenOwnFile(path, O_RDONLY, kind);
    if (fd < 0) return kind;
    // Line ends are counted, not kept, until something follows them: what is
    // held stays within the bound however many of them end the file.
    size_t lineEnds = 0;
    char buf[4096];
    while (!longer) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                ++lineEnds;
                continue;
            }
            // The held line ends count too, because they are written out before this byte. For
            // example, with maxBytes 3, "ab\n\n" keeps "ab", while "ab\n\nc" needs 2 + 2 + 1 = 5 >
            // 3, so longer is set and text stays "ab".
            if (text.size() + lineEnds + 1 > maxBytes) {
                longer = true;
                // The break only leaves the byte loop; the while condition then stops reading.
                break;
            }
            text.append(lineEnds, '\n');
            lineEnds = 0;
            text.push_back(buf[i]);
        }
    }
    ::close(fd);
    return OwnFile::kRegular;
}

bool LiesAt(const std::string& path) {
    struct stat st;
    // Any lstat failure other than ENOENT, such as permission denied on a directory on the way,
    // counts as something lying there.
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

void RemoveOwnFile(const std::string& path) {
    // A file that is already gone counts as removed, so a second removal is quiet.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
    Logger::Log(LOG_ERROR, "could not remove %s: %s", path.c_str(), std::strerror(errno));
}

int stoi_safe(const std::string& text) {
    // errno is cleared because strtol sets it only on failure, and a leftover ERANGE would reject
    // a good number; on success it stays 0.
    errno = 0;
    const char* begin = text.c_str();
    char* end = nullptr;
    long value = std::strtol(begin, &end, 10);
    // As strtol reports it: a text without digits ends "after the digits" at
    // its first character, so "" and "\n" read as 0.
    bool atEnd = end == begin + text.size() || *end == '\n';
    // For example, "42\n" stops at the newline and gives 42, while "42x" or " 42 " give INT_MIN
    // with EINVAL.
    if (!atEnd) {
        errno = EINVAL;
        return INT_MIN;
    }
    // Where long is 64 bits, the range check catches values such as 3000000000 that strtol accepts
    // but int cannot hold. "-2147483648" also gives INT_MIN, so only errno tells it apart from an
    // error.
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        errno = ERANGE;
        return INT_MIN;
    }
    return static_cast<int>(value);
}

}  // namespace plovex
