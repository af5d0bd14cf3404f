#include "util.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "logger.h"

namespace plovex {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Logger::Log(LOG_DEBUG, "Failed to open file: %s", path.c_str());
        return {};
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int stoi_safe(const std::string& text) {
    errno = 0;
    const char* begin = text.c_str();
    char* end = nullptr;
    long value = std::strtol(begin, &end, 10);
    bool atEnd = end == begin + text.size() || *end == '\n';
    if (end == begin || !atEnd) {
        errno = EINVAL;
        return INT_MIN;
    }
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        errno = ERANGE;
        return INT_MIN;
    }
    return static_cast<int>(value);
}

}  // namespace plovex
