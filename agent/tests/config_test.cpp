/*
 * Tests how AgentConfig loads a key = value file and how ApplyConfig carries it onto the option
 * registry and the process environment. Each test writes its text to a per-process file in the
 * temp directory, which TearDown removes. The cases show that keys under a section, and values of
 * more than one word, read as empty. A file the reader rejects yields no keys at all, and a
 * rejected or unreadable file logs one line on stdout naming the file and the failing line.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "logger.h"
#include "options.h"

namespace plovex {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid in the name keeps test processes that run at the same time from sharing a file.
        path_ = fs::temp_directory_path() / ("agent-conf-" + std::to_string(::getpid()));
    }
    void TearDown() override { fs::remove(path_); }
    // The temporary ofstream is closed at the end of the statement, so the file is complete before
    // an AgentConfig reads it.
    void Write(const std::string& text) { std::ofstream(path_) << text; }
    // Loads the file and gives what the logger printed meanwhile.
    std::string LoadAndCapture(bool& loaded) {
        ::testing::internal::CaptureStdout();
        AgentConfig config(path_.string());
        // Logger::Flush runs before the capture ends, so whatever the logger holds is counted in
        // the captured text.
        Logger::Flush();
        loaded = config.Loaded();
        return ::testing::internal::GetCapturedStdout();
    }
    fs::path path_;
};

TEST_F(ConfigTest, KeysAreSingleWordsAtTheTopLevel) {
    Write(
        "endpoint = host.example\n"
        "allow-exec-command=yes\n"
        "two = first second\n"
        "empty =\n"
        "spaced =    padded   \n"
        "dotted.key = d\n"
        "[main]\n"
        "inner = x\n");
    AgentConfig config(path_.string());
    ASSERT_TRUE(config.Loaded());
    // "two" has a two-word value and reads as empty; "spaced" loses its padding; "inner" lies
    // under [main] and is not seen, and the section name is no key either.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"endpoint", "host.example"},
        {"allow-exec-command", "yes"},
        {"two", ""},
        {"empty", ""},
        {"spaced", "padded"},
        {"dotted.key", "d"},
        {"inner", ""},
        {"main", ""},
        {"missing", ""},
    };
    for (const auto& [key, value] : cases) EXPECT_EQ(config.Get(key), value) << key;
}

TEST_F(ConfigTest, BrokenFilesGiveDefaults) {
    // The three texts are a duplicated key, a line without '=', and an unclosed section header; in
    // each case not even the first "a" is kept.
    for (const char* text : {"a = 1\na = 2\n", "just words\n", "[unclosed\n"}) {
        Write(text);
        AgentConfig config(path_.string());
        EXPECT_FALSE(config.Loaded()) << text;
        EXPECT_EQ(config.Get("a"), "") << text;
    }
}

TEST_F(ConfigTest, ReaderErrorIsOneWarningWithFileAndLine) {
    // Each warning is the path, the reader's line number in parentheses, and its reason, for
    // example path + "(2): duplicate key name".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a = 1\na = 2\n", "(2): duplicate key name\n"},
        {"a = 1\njust words\n", "(2): '=' character not found in line\n"},
    };
    for (const auto& [text, reason] : cases) {
        Write(text);
        bool loaded = true;
        EXPECT_EQ(LoadAndCapture(loaded), path_.string() + reason) << text;
        EXPECT_FALSE(loaded);
    }
}

TEST_F(ConfigTest, UnreadablePathGivesDefaults) {
    // A directory at the path makes the read fail on the first line.
    std::filesystem::create_directory(path_);
    bool loaded = true;
    // Worded as the reader words a failed read of the first line.
    EXPECT_EQ(LoadAndCapture(loaded), path_.string() + "(1): read error\n");
    EXPECT_FALSE(loaded);
    std::filesystem::remove(path_);
}

TEST_F(ConfigTest, MissingFileGivesDefaults) {
    AgentConfig config(path_.string());
    EXPECT_FALSE(config.Loaded());
    EXPECT_EQ(config.Get("endpoint"), "");
}

TEST_F(ConfigTest, AppliedSettingsAndChildEnvironment) {
    struct Case {
        std::string text;
        bool allowExec;
        std::string endpoint;
        std::string credentials;
        std::string jobs;
    };
    // In every case the credential URL in the environment is the endpoint, configured or default,
    // followed by this path.
    const std::string role = kCredentialProviderPath;
    // Only the exact "yes" enables exec, not "Yes" or "true"; an endpoint under [main] is ignored
    // and the default stays.
    const std::vector<Case> cases = {
        {"", false, PLOVEX_DEFAULT_ENDPOINT, std::string(PLOVEX_DEFAULT_CREDENTIAL_ENDPOINT) + role,
         PLOVEX_DEFAULT_JOB_ENDPOINT},
        {"endpoint = e.example\nallow-exec-command = yes\ncredential-provider-endpoint = "
         "c.example\niot-job-endpoint = j.example\n",
         true, "e.example", "c.example" + role, "j.example"},
        {"allow-exec-command = Yes\n", false, PLOVEX_DEFAULT_ENDPOINT,
         std::string(PLOVEX_DEFAULT_CREDENTIAL_ENDPOINT) + role, PLOVEX_DEFAULT_JOB_ENDPOINT},
        {"allow-exec-command = true\n[main]\nendpoint = x\n", false, PLOVEX_DEFAULT_ENDPOINT,
         std::string(PLOVEX_DEFAULT_CREDENTIAL_ENDPOINT) + role, PLOVEX_DEFAULT_JOB_ENDPOINT},
    };
    for (const auto& c : cases) {
        Write(c.text);
        AgentConfig config(path_.string());
        // A fresh registry for each case keeps an earlier endpoint from carrying over; the
        // environment variables are shared, and the default-only cases after the second show that
        // every ApplyConfig call sets them again.
        OptionRegistry registry("zundrel-plovex-agent");
        EXPECT_EQ(ApplyConfig(config, registry), c.allowExec) << c.text;
        EXPECT_EQ(registry.endpoint, c.endpoint) << c.text;
        EXPECT_STREQ(std::getenv("CREDENTIAL_PROVIDER_URL"), c.credentials.c_str()) << c.text;
        EXPECT_STREQ(std::getenv("IOT_JOB_ENDPOINT"), c.jobs.c_str()) << c.text;
    }
}

}  // namespace
}  // namespace plovex
