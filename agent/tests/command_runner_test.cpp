#include "command_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "output_keeper.h"
#include "util.h"

namespace plovex {
namespace {

// RunCommand starts the output keeper as the binary it runs in: this one
// keeps output as the agent's does.
const bool keeperRan = [] {
    std::ifstream in("/proc/self/cmdline");
    std::string first;
    std::getline(in, first, '\0');
    char* argv[] = {first.data(), nullptr};
    if (IsOutputKeeper(1, argv)) ::_exit(RunOutputKeeper());
    return false;
}();

using namespace std::chrono_literals;

struct Outcome {
    int status;
    std::string out;
    std::string err;
    bool timedOut;
    double seconds;
};

Outcome Do(const std::string& command, int timeoutMs = 0, const std::string& jobId = "") {
    Outcome r{};
    r.timedOut = true;  // must be reset by RunCommand
    auto start = std::chrono::steady_clock::now();
    r.status = RunCommand(command, r.out, r.err, timeoutMs, &r.timedOut, jobId);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

TEST(RunCommand, StatusesAndOutput) {
    struct Case {
        std::string command;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"exit 3", 3, "", ""},
        {"echo hello; echo oops >&2", 0, "hello\n", "oops\n"},
        {"printf 'no newline'; exit 255", 255, "no newline", ""},
        {"kill -9 $$", 137, "", ""},
        {"kill -TERM $$", 143, "", ""},
        {"echo last; exec 1>&-; exec 2>&-; sleep 0.2; exit 4", 4, "last\n", ""},
        {"/nonexistent/program", 127, "", "sh: 1: /nonexistent/program: not found\n"},
    };
    for (const auto& c : cases) {
        Outcome r = Do(c.command);
        EXPECT_EQ(r.status, c.status) << c.command;
        EXPECT_EQ(r.out, c.out) << c.command;
        EXPECT_EQ(r.err, c.err) << c.command;
        EXPECT_FALSE(r.timedOut) << c.command;
    }
}

TEST(RunCommand, OutputWrittenJustBeforeExitIsKept) {
    // Large enough to need several reads after the child has gone.
    Outcome r = Do("head -c 300000 /dev/zero | tr '\\0' x; exit 0");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(300000, 'x'));
}

TEST(RunCommand, EachStreamIsCappedButDrained) {
    Outcome r =
        Do("head -c 3000000 /dev/zero; head -c 1500000 /dev/zero >&2; echo done >&2; exit 7");
    EXPECT_EQ(r.status, 7);  // the command was not blocked on a full pipe
    EXPECT_EQ(r.out.size(), kMaxCommandOutput);
    EXPECT_EQ(r.err.size(), kMaxCommandOutput);
}

TEST(RunCommand, ChildEnvironmentDropsOpenSslConfOnly) {
    ::setenv("OPENSSL_CONF", "/x", 1);
    ::setenv("OPENSSL_CONFX", "1", 1);
    Outcome r = Do("env | grep '^OPENSSL_CONF' | sort");
    ::unsetenv("OPENSSL_CONF");
    ::unsetenv("OPENSSL_CONFX");
    EXPECT_EQ(r.out, "OPENSSL_CONFX=1\n");
}

TEST(RunCommand, NoAgentDescriptorLeaksIntoTheChild) {
    Outcome r = Do("ls /proc/self/fd | sort -n | tr '\\n' ' '");
    // 0, 1, 2 and the descriptor ls opens for the listing.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, 6), "0 1 2 ") << r.out;
    EXPECT_LE(r.out.size(), 8u) << r.out;
}

TEST(RunCommand, TimeOutSendsTermThenKillToTheWholeGroup) {
    struct Case {
        std::string command;
        int timeoutMs;
        int status;
        bool timedOut;
        double minSeconds;
        double maxSeconds;
    };
    // The upper bounds only tell a time-out that worked from one that did not
    // (60 s): an emulator on a busy machine may be several times slower.
    const std::vector<Case> cases = {
        {"sleep 60", 1000, 143, true, 0.9, 30},
        // Output that never pauses must not hold the time-out off.
        {"yes", 1000, 143, true, 0.9, 30},
        {"trap '' TERM; sleep 60 & wait; wait", 1000, 137, true, 5.9, 40},
        {"sleep 0.3", 3600000, 0, false, 0.2, 30},
        {"sleep 0.3", 0, 0, false, 0.2, 30},
        {"sleep 0.3", -5, 0, false, 0.2, 30},
    };
    for (const auto& c : cases) {
        Outcome r = Do(c.command, c.timeoutMs);
        EXPECT_EQ(r.status, c.status) << c.command;
        EXPECT_EQ(r.timedOut, c.timedOut) << c.command;
        EXPECT_GE(r.seconds, c.minSeconds) << c.command;
        EXPECT_LE(r.seconds, c.maxSeconds) << c.command;
    }
}

TEST(RunCommand, TimeOutEndsBackgroundChildrenToo) {
    // The grandchild keeps stdout open; without the group signal the call
    // would wait for it. The time-out leaves an emulated shell on a busy
    // machine time to print before it ends.
    Outcome r = Do("sleep 60 & echo started; wait", 3000);
    EXPECT_EQ(r.status, 143);
    EXPECT_EQ(r.out, "started\n");
    EXPECT_LT(r.seconds, 40);
}

TEST(RunCommand, LargeTimeOutDoesNotOverflow) {
    Outcome r = Do("exit 0", 2147483647);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.timedOut);
}

TEST(RunCommand, JobPidFileExistsWhileTheCommandRuns) {
    const std::string jobId = "unit-" + std::to_string(::getpid());
    const std::string path = JobPidPath(jobId);
    EXPECT_EQ(path, "/run/plovex_agent_job_" + jobId + ".pid");
    if (::access("/run", W_OK) != 0) GTEST_SKIP() << "/run is not writable";
    std::string seen;
    // The agent writes the file just after the start: wait for it.
    Outcome r =
        Do("while [ ! -s " + path + " ]; do sleep 0.01; done; cat " + path + "; echo; echo $$", 0,
           jobId);
    EXPECT_EQ(r.status, 0);
    auto newline = r.out.find('\n');
    ASSERT_NE(newline, std::string::npos);
    // The file holds the shell's pid, without a newline.
    EXPECT_EQ(r.out.substr(0, newline) + "\n", r.out.substr(newline + 1)) << r.out;
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(RunCommand, JobPidFileNamesAGroupThatCancelsTheCommand) {
    const std::string jobId = "unit-cancel-" + std::to_string(::getpid());
    const std::string path = JobPidPath(jobId);
    if (::access("/run", W_OK) != 0) GTEST_SKIP() << "/run is not writable";
    // The canceller tries as long as the command runs: under an emulator on a
    // busy machine the shell can take seconds to start, and the emulated spawn
    // can return before the child has made its group (the kill finds none).
    std::atomic<bool> done{false};
    std::thread canceller([&] {
        while (!done) {
            int pid = stoi_safe(ReadFile(path));
            if (pid > 1 && ::kill(-pid, SIGKILL) == 0) return;
            std::this_thread::sleep_for(50ms);
        }
    });
    Outcome r = Do("sleep 30 & wait", 0, jobId);
    done = true;
    canceller.join();
    EXPECT_EQ(r.status, 137);
    EXPECT_LT(r.seconds, 30);
}

TEST(RunCommand, JobCommandAndAKillOfItsJob) {
    if (::access("/run", W_OK) != 0) GTEST_SKIP() << "/run is not writable";
    const std::string jobId = "unit-kill-" + std::to_string(::getpid());
    const std::string ran = std::filesystem::temp_directory_path() / ("ran-" + jobId);
    struct Case {
        const char* name;
        bool canceled;
        std::string killJob;  // tried for this job once the command has begun
        std::string command;
        int status;
    };
    const std::vector<Case> cases = {
        {"canceled before it starts", true, jobId, "touch " + ran, -1},
        {"killed as it runs, with what it started", false, jobId,
         "touch " + ran + "; sleep 30 & wait", 137},
        {"a kill of another job", false, "other-job", "touch " + ran + "; sleep 0.3", 0},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(ran);
        std::atomic<bool> done{false};
        std::atomic<bool> killed{false};
        std::thread killer([&] {
            while (!done && !killed) {
                if (std::filesystem::exists(ran)) killed = KillJobCommand(c.killJob);
                std::this_thread::sleep_for(10ms);
            }
        });
        JobProcessStart start{JobProcessKind::kCommand, jobId, [&] { return c.canceled; }};
        std::string out, err;
        const int status = RunCommand(c.command, out, err, 0, nullptr, jobId, &start);
        done = true;
        killer.join();
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(start.refused, c.canceled) << c.name;
        EXPECT_EQ(std::filesystem::exists(ran), !c.canceled) << c.name;
        EXPECT_EQ(killed, c.status == 137) << c.name;
        // Nothing is left to kill once the command has ended.
        EXPECT_FALSE(KillJobCommand(jobId)) << c.name;
        EXPECT_FALSE(std::filesystem::exists(JobPidPath(jobId))) << c.name;
    }
    std::filesystem::remove(ran);
}

// The update tool's output comes through the output keeper rather than
// straight from its pipes; the agent reads the same, bounded the same way.
TEST(RunCommand, UpdateToolOutputReadsAsAPipesWould) {
    if (::access("/run", W_OK) != 0) GTEST_SKIP() << "/run is not writable";
    const std::string jobId = "unit-update-" + std::to_string(::getpid());
    const std::string big = "head -c 3000000 /dev/zero | tr '\\0' x";
    struct Case {
        std::string command;
        int status;
        std::string out, err;
    };
    const std::vector<Case> cases = {
        {"echo hello; echo oops >&2; echo again", 0, "hello\nagain\n", "oops\n"},
        {"for i in 1 2 3; do echo $i; sleep 0.6; echo e$i >&2; done; exit 3", 3, "1\n2\n3\n",
         "e1\ne2\ne3\n"},
        {"printf last; kill -9 $$", 137, "last", ""},
        {big + "; " + big + " >&2", 0, std::string(kMaxCommandOutput, 'x'),
         std::string(kMaxCommandOutput, 'x')},
    };
    for (const auto& c : cases) {
        JobProcessStart start{JobProcessKind::kUpdate, jobId};
        std::string out, err;
        EXPECT_EQ(RunCommand(c.command, out, err, 0, nullptr, "", &start), c.status) << c.command;
        EXPECT_EQ(out, c.out) << c.command;
        EXPECT_EQ(err, c.err) << c.command;
        EXPECT_FALSE(std::filesystem::exists("/run/plovex_agent_swupdate.proc")) << c.command;
    }
}

}  // namespace
}  // namespace plovex
