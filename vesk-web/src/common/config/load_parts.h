// The parts of the start-up load, each with its own fallback.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/config/config.h"
#include "error/error.h"
#include "log.h"

namespace vesk::common::config {

bool detect_wwan();
// vesk-ctrl status --onetime-cert: exit 0 means installed; a run that cannot
// happen counts as installed (WARN).
boost::asio::awaitable<bool> check_initial_setup();
boost::asio::awaitable<std::vector<std::string>> load_watch_urls();
boost::asio::awaitable<Customize> load_customize();

// Read whole; throws vesk::Error with the OS error text (errno kept in
// `code`) or "stream did not contain valid UTF-8".
struct ReadError : Error {
    ReadError(std::string message, int code) : Error(std::move(message)), code(code) {}
    int code;
};
std::string read_utf8_file(const char* path);

// Writes `data` to path + ".tmp", syncs it and renames it over `path`; throws
// the OS error text. The directory must exist.
void write_file_atomically(const std::string& path, const std::string& data);

}  // namespace vesk::common::config
