/*
 * POSIX file helpers for the config code. read_utf8_file reads a whole file and rejects content
 * that is not UTF-8. write_file_atomically replaces a file through a synced temporary. Errors
 * carry the strerror text with the errno number. ReadError also keeps the number, so callers can
 * tell ENOENT from other failures.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/config/load_parts.h"
#include "common/utf8.h"

namespace vesk::common::config {

namespace {

// For example, errno 2 gives "No such file or directory (os error 2)".
std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Reads errno first, before any other call can overwrite it.
[[noreturn]] void throw_os_error() {
    int e = errno;
    throw Error(os_error_text(e));
}

}  // namespace

std::string read_utf8_file(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        throw ReadError(os_error_text(e), e);
    }
    std::string out;
    char buf[8192];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // An interrupted read is retried rather than treated as an error.
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw ReadError(os_error_text(e), e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Invalid UTF-8 gets code 0, so a caller never mistakes it for ENOENT.
    if (!is_valid_utf8(out)) throw ReadError("stream did not contain valid UTF-8", 0);
    return out;
}

// Writes next to the old file and renames over it, so a crash leaves either
// the old or the new content, never a torn file.
void write_file_atomically(const std::string& path, const std::string& data) {
    // The temporary sits in the same directory as the target, so the rename stays within one
    // filesystem.
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw_os_error();
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            // Restores the errno saved before close and unlink, because those calls may change it.
            errno = e;
            throw_os_error();
        }
        done += static_cast<std::size_t>(n);
    }
    // An fsync error takes precedence. A close error counts only when fsync succeeded, so the
    // first failure is the one reported.
    int synced = ::fsync(fd);
    int e = errno;
    if (::close(fd) != 0 && synced == 0) {
        synced = -1;
        e = errno;
    }
    if (synced != 0) {
        ::unlink(tmp.c_str());
        errno = e;
        throw_os_error();
    }
    // The rename replaces the target in one step; on failure the temporary is removed and the old
    // file is left as it was.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        throw_os_error();
    }
}

}  // namespace vesk::common::config
