/*
 * Tests WritePidFile, which must leave a new regular file with the pid and a newline at the path,
 * whatever was there before. It must never write through a link, and it must report through the
 * logger when the path cannot be opened.
 */
#include "pid_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "logger.h"

namespace plovex {
namespace {

std::string Content(const std::string& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(WritePidFile, ReplacesWhateverLiesAtThePath) {
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("agent-pid-" + std::to_string(::getpid())))
            .string();
    std::filesystem::create_directory(dir);
    const std::string path = dir + "/agent.pid";
    const std::string victim = dir + "/victim";
    { std::ofstream(victim) << "untouched\n"; }
    // An older and longer pid file, a link, a FIFO nobody reads.
    const std::vector<std::function<void()>> planted = {
        [&] { std::ofstream(path) << "an older and longer content\n"; },
        [&] { std::filesystem::create_symlink(victim, path); },
        [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
    };
    for (const auto& plant : planted) {
        plant();
        EXPECT_TRUE(WritePidFile(1234, path));
        EXPECT_FALSE(std::filesystem::is_symlink(path));
        EXPECT_EQ(Content(path), "1234\n");
        std::filesystem::remove(path);
    }
    // Proves that the symlink was replaced rather than followed.
    EXPECT_EQ(Content(victim), "untouched\n");
    std::filesystem::remove_all(dir);

    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(WritePidFile(1234, "/nonexistent-dir/agent.pid"));
    // Flushed before the capture ends, so the logged line is part of the captured text.
    Logger::Flush();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "failed to open /nonexistent-dir/agent.pid\n");
}

}  // namespace
}  // namespace plovex
