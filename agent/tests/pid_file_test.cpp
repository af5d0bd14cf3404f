#include "pid_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "logger.h"

namespace plovex {
namespace {

std::string Content(const std::string& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(WritePidFile, OnlyAFailedOpenIsAFailure) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("agent-pid-" + std::to_string(::getpid())))
            .string();
    { std::ofstream(path) << "an older and longer content\n"; }
    EXPECT_TRUE(WritePidFile(1234, path));
    EXPECT_EQ(Content(path), "1234\n");  // truncated, then the pid and a newline
    std::filesystem::remove(path);

    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(WritePidFile(1234, "/nonexistent-dir/agent.pid"));
    Logger::Flush();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "failed to open /nonexistent-dir/agent.pid\n");
    // Opened, but nothing can be written: the start goes on.
    EXPECT_TRUE(WritePidFile(1234, "/dev/full"));
}

}  // namespace
}  // namespace plovex
