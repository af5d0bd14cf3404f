#include "common/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "../descriptors_taken.h"
#include "error/error.h"
#include "test_support.h"

namespace process_test {
namespace {

using namespace vesk::common::process;
using vesk::test::error_of;
using vesk::test::exited_127;
using vesk::test::LogCapture;
using vesk::test::run_sync;
using vesk::test::vfork_shares_memory;
namespace fs = std::filesystem;

// The server ignores SIGPIPE; so does this test process, for the same writes.
const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

std::vector<std::string> sh(std::string script) { return {"sh", "-c", std::move(script)}; }

void write_file(const fs::path& p, const std::string& text,
                fs::perms perms = fs::perms::owner_all) {
    std::ofstream(p) << text;
    fs::permissions(p, perms);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "vesk-proc-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// ---- pure helpers ----

TEST(BuildCommand, RefusesEmptyListAndNulBytes) {
    EXPECT_EQ(error_of([]() -> boost::asio::awaitable<void> {
                  build_command({}, true, true);
                  co_return;
              }()),
              "no arg");
    EXPECT_EQ(error_of(run_command({})), "no arg");
    std::string with_nul("a\0b", 3);
    EXPECT_EQ(error_of(run_command_noscript({"echo", with_nul})),
              "argument 1 of the command contains a NUL byte");
}

TEST(BuildCommand, ScriptDirectoryOnlyWithScript) {
    EXPECT_EQ(build_command({"nmcli.sh", "up", "id"}, true, false),
              (std::vector<std::string>{"/usr/libexec/vesk-web/nmcli.sh", "up", "id"}));
    EXPECT_EQ(build_command({"/a/b", "x"}, true, false),
              (std::vector<std::string>{"/usr/libexec/vesk-web//a/b", "x"}));
    EXPECT_EQ(build_command({"mmcli", "-L"}, false, false),
              (std::vector<std::string>{"mmcli", "-L"}));
}

TEST(DebugForm, EscapesLikeTheFailureTextShowsThem) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
        {"t\tr\rn\n", R"("t\tr\rn\n")"},
        {std::string("nul\0", 4), R"("nul\0")"},
        {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
        {"設定 café", "\"設定 café\""},
        {"e\xCC\x81", R"("e\u{301}")"},     // combining acute accent
        {"\xE2\x80\x8B", R"("\u{200b}")"},  // zero-width space
        // ideographic and no-break spaces
        {"ネット\xE3\x80\x80ワーク\xC2\xA0", R"("ネット\u{3000}ワーク\u{a0}")"},
        // halfwidth voiced sound mark, a Devanagari vowel sign, unassigned
        {"\xEF\xBE\x83\xEF\xBE\x9E", R"("ﾃ\u{ff9e}")"},
        {"\xE0\xA4\x95\xE0\xA5\x87", R"("क\u{947}")"},
        {"\xCD\xB8", R"("\u{378}")"},
        {"bad\xFF", R"("bad\xFF")"},
        {"'single'", "\"'single'\""},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_string(c.in), c.out) << c.in;
    EXPECT_EQ(debug_args({"a", "b c"}), R"(["a", "b c"])");
    EXPECT_EQ(debug_args({}), "[]");
    EXPECT_EQ(debug_args({"set.sh", "user", "hunter2"}, {2}), R"(["set.sh", "user", "***"])");
}

TEST(ExitStatusText, NamesSignalsUpTo31) {
    struct Case {
        int status;
        std::string text;
    } cases[] = {
        {0, "exit status: 0"},
        {3 << 8, "exit status: 3"},
        {255 << 8, "exit status: 255"},
        {9, "signal: 9 (SIGKILL)"},
        {15, "signal: 15 (SIGTERM)"},
        {16, "signal: 16 (SIGSTKFLT)"},
        {29, "signal: 29 (SIGIO)"},
        {31, "signal: 31 (SIGSYS)"},
        {34, "signal: 34"},
        {11 | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
    };
    for (const auto& c : cases) EXPECT_EQ(exit_status_text(c.status), c.text) << c.status;
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"ok ü 設", "ok ü 設"},
        {"\xFF", r},
        {"a\xE2\x82", "a" + r},  // truncated 3-byte sequence: one replacement
        {"\xE2\x82x", r + "x"},
        {"\xC0\x80", r + r},                  // overlong
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << debug_string(c.in);
}

TEST(OsErrorText, DescriptionAndNumber) {
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

// ---- running to completion ----

TEST(RunCommand, CollectsBothOutputs) {
    auto out = run_sync(run_command_noscript(sh("printf 'out\\n'; printf 'err' >&2")));
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.stdout_data, "out\n");
    EXPECT_EQ(out.stderr_data, "err");
}

// The signal number this process sees for `sh -c script` that kills itself,
// started as the spawner starts commands: every signal at its default, none
// blocked.
int own_signal_of_shell(const char* script) {
    pid_t pid = ::fork();
    if (pid == 0) {
        struct {
            unsigned long words[4];
        } dfl{};
        for (int s = 1; s < NSIG; ++s) {
            if (s != SIGKILL && s != SIGSTOP)
                ::syscall(SYS_rt_sigaction, s, &dfl, nullptr, (NSIG - 1 + 7) / 8);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status)) {
        ADD_FAILURE() << "sh -c " << script << ": not killed by a signal: " << status;
        return 0;
    }
    return WTERMSIG(status);
}

TEST(RunCommand, FailureTextCarriesStatusAndBothOutputs) {
    // A signal without a name is reported by its number. Under qemu-user the
    // emulator reports the host's real-time signal 34 as 32, so the number is
    // the one this process sees for a shell that kills itself with 34, spawned
    // with default signal state: 34 on the device.
    const std::string rt = std::to_string(own_signal_of_shell("kill -34 $$"));
    struct Case {
        std::string script, text;
    } cases[] = {
        {"echo line; exit 3",
         "Command [\"sh\", \"-c\", \"echo line; exit 3\"] failed with exit status: "
         "3:\nstderr:\n\nstdout:\nline\n"},
        {"kill -TERM $$",
         "Command [\"sh\", \"-c\", \"kill -TERM $$\"] failed with signal: 15 "
         "(SIGTERM):\nstderr:\n\nstdout:\n"},
        {"kill -34 $$", "Command [\"sh\", \"-c\", \"kill -34 $$\"] failed with signal: " + rt +
                            ":\nstderr:\n\nstdout:\n"},
        {"printf 'bad\\377\\r\\n' >&2; printf 'x\\r\\n'; exit 1",
         "Command [\"sh\", \"-c\", \"printf 'bad\\\\377\\\\r\\\\n' >&2; printf 'x\\\\r\\\\n'; exit "
         "1\"] failed with "
         "exit status: 1:\nstderr:\nbad\xEF\xBF\xBD\r\n\nstdout:\nx\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(run_command_noscript(sh(c.script))), c.text);
}

TEST(RunCommand, StartFailureIsTheOsError) {
    TempDir dir;
    write_file(dir.path / "noexec", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        std::string program, os_error;
    } cases[] = {
        {"/nonexistent/tool", "No such file or directory (os error 2)"},
        {"vesk-no-such-tool-anywhere", "No such file or directory (os error 2)"},
        {(dir.path / "noexec").string(), "Permission denied (os error 13)"},
    };
    // Under qemu-user the exec fails in a child that cannot report it (see
    // vfork_shares_memory).
    for (const auto& c : cases)
        EXPECT_EQ(error_of(run_command_noscript({c.program})),
                  vfork_shares_memory() ? c.os_error : exited_127({c.program}));
}

// Without descriptors for its pipes, a helper waits a while for some:
// connections closed to make room free theirs moments later. When none come,
// it fails as short of them.
TEST(RunCommand, NoDescriptorLeftIsWaitedForThenTheOsError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto with_no_descriptor_left = [] {
        boost::asio::io_context io;
        if (run_sync(io, run_command_noscript(sh("echo first"))).stdout_data != "first\n")
            ::_exit(9);
        ::_exit(vesk::testing::shortage_cases(
            io, 8,
            [&io] {
                try {
                    auto out = run_sync(io, run_command_noscript(sh("echo hi")));
                    return out.stdout_data == "hi\n" ? "" : out.stdout_data;
                } catch (const std::exception& e) {
                    return std::string(e.what());
                }
            },
            "Too many open files (os error 24)"));
    };
    EXPECT_EXIT(with_no_descriptor_left(), ::testing::ExitedWithCode(0), "");
}

// Many helpers at once (the address filter's, for many newcomers) can hold
// all the descriptors there are: one that finds none waits for another to
// end, however long that one runs, rather than failing after its pauses.
// Before, it failed as short of them after about 2 s while the other ran 4.
// A request cancelled meanwhile (its client gone) ends its wait at once and
// starts nothing.
TEST(RunCommand, AStartShortOfDescriptorsWaitsForAnotherHelperToEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto beside_a_helper_holding_them = [](bool cancelled) {
        TempDir dir;
        auto started = dir.path / "started";
        boost::asio::io_context io;
        vesk::testing::DescriptorsTaken descriptors(io);
        io.restart();
        int ended = 0;
        std::string second = "not ended";
        boost::asio::co_spawn(io, run_command_noscript(sh("touch " + started.string() + "; sleep 4")),
                              [&](std::exception_ptr, CommandOutput) { ++ended; });
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fs::exists(started) && std::chrono::steady_clock::now() < until)
            io.run_for(std::chrono::milliseconds(20));
        if (!fs::exists(started)) ::_exit(7);
        // Too few for a helper's pipes are given back: with the first
        // one's, enough.
        descriptors.take_all(100, 3);
        boost::asio::cancellation_signal signal;
        boost::asio::co_spawn(io, run_command_noscript(sh("echo hi")),
                              boost::asio::bind_cancellation_slot(
                                  signal.slot(), [&](std::exception_ptr e, CommandOutput out) {
                                      ++ended;
                                      second = out.stdout_data;
                                      if (e) try {
                                              std::rethrow_exception(e);
                                          } catch (const std::exception& x) {
                                              second = x.what();
                                          }
                                  }));
        if (cancelled) {
            io.run_for(std::chrono::milliseconds(800));
            signal.emit(boost::asio::cancellation_type::terminal);
            auto by = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
            while (second == "not ended" && std::chrono::steady_clock::now() < by)
                io.run_for(std::chrono::milliseconds(20));
            // Ended while the first still runs, without its output.
            if (second == "not ended" || ended != 1 || second == "hi\n") {
                std::fprintf(stderr, "cancelled helper: %s, %d ended\n", second.c_str(), ended);
                ::_exit(10);
            }
            ::_exit(0);
        }
        while (ended < 2 && std::chrono::steady_clock::now() < until + std::chrono::seconds(30))
            io.run_for(std::chrono::milliseconds(50));
        if (second != "hi\n") {
            std::fprintf(stderr, "second helper: %s\n", second.c_str());
            ::_exit(8);
        }
        ::_exit(0);
    };
    EXPECT_EXIT(beside_a_helper_holding_them(false), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(beside_a_helper_holding_them(true), ::testing::ExitedWithCode(0), "");
}

TEST(RunCommand, ChildSeesNoServerDescriptorAndDefaultSignals) {
    // A descriptor without close-on-exec, as Asio's sockets are.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    // An ignored signal would stay ignored across the exec.
    auto old_usr2 = ::signal(SIGUSR2, SIG_IGN);
    auto fds = run_sync(run_command_noscript({"ls", "/proc/self/fd"}));
    auto sigs =
        run_sync(run_command_noscript({"grep", "^Sig\\(Blk\\|Ign\\)", "/proc/self/status"}));
    ::signal(SIGUSR2, old_usr2);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(leaky);
    // 3 is the directory ls itself reads.
    EXPECT_EQ(fds.stdout_data, "0\n1\n2\n3\n");
    EXPECT_EQ(sigs.stdout_data, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(RunCommand, TraceLineShowsTheCallersList) {
    LogCapture log("vesk_web::common::process");
    run_sync(run_command_noscript({"true", "a\"b"}));
    EXPECT_EQ(log.text(), "trace (noscript) Executing [\"true\", \"a\\\"b\"]\n");
}

// The state letter of /proc/<pid>/stat, or 0 once the process is gone.
// 0 once the process is gone (reaped): its stat file vanishes, or reading it
// fails with ESRCH when the process ends between open and read.
char proc_state(pid_t pid) {
    std::string stat;
    try {
        stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
        return 0;
    }
    auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
    return stat[paren + 2];
}

TEST(RunCommand, CallerThatGoesAwayLeavesTheScriptRunning) {
    TempDir dir;
    auto pidfile = dir.path / "pid";
    auto marker = dir.path / "finished";
    std::string script = "echo $$ > " + pidfile.string() + "; sleep 1; touch " + marker.string();
    for (bool cancel : {true, false}) {
        fs::remove(pidfile);
        fs::remove(marker);
        {
            boost::asio::io_context io;
            boost::asio::cancellation_signal signal;
            bool failed = false;
            boost::asio::co_spawn(
                io, run_command_noscript(sh(script)),
                boost::asio::bind_cancellation_slot(
                    signal.slot(), [&](std::exception_ptr e, CommandOutput) { failed = !!e; }));
            // Under load the shell may take a while to start.
            auto started = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (read_file(pidfile).find('\n') == std::string::npos &&
                   std::chrono::steady_clock::now() < started)
                io.run_for(std::chrono::milliseconds(20));
            if (cancel) {
                // The request task is cancelled...
                signal.emit(boost::asio::cancellation_type::terminal);
                auto ended = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (!failed && std::chrono::steady_clock::now() < ended)
                    io.run_for(std::chrono::milliseconds(20));
                EXPECT_TRUE(failed);
            }
        }  // ...or simply dropped with its executor.
        ASSERT_TRUE(fs::exists(pidfile));
        pid_t pid = std::stoi(read_file(pidfile));
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((proc_state(pid) != 0 || !fs::exists(marker)) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(fs::exists(marker)) << cancel;
        EXPECT_EQ(proc_state(pid), 0) << "not reaped: " << cancel;
    }
}

// ---- the fake device: helper scripts and doas in a private mount namespace ----

enum class Doas { absent, regular, symlink, directory };

// Runs `body` in a forked child inside its own mount namespace, where a tmpfs
// holds /usr/libexec/vesk-web with our scripts, an overlay puts `doas` into
// /usr/bin, and a fake doas that logs its arguments comes first on PATH.
// Returns what body returned, or the failure.
std::string on_fake_device(Doas doas, const fs::path& dir,
                           const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string result;
        auto fail = [&](const std::string& what) {
            result = "setup failed: " + what + ": " + strerror(errno);
        };
        do {
            if (::unshare(CLONE_NEWNS) != 0) {
                fail("unshare");
                break;
            }
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                fail("private");
                break;
            }
            if (::mount("tmpfs", "/usr/libexec", "tmpfs", 0, nullptr) != 0) {
                fail("tmpfs");
                break;
            }
            fs::create_directories("/usr/libexec/vesk-web");
            write_file("/usr/libexec/vesk-web/show.sh",
                       "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\"\n");
            write_file("/usr/libexec/vesk-web/fail.sh", "#!/bin/sh\necho \"$*\"\nexit 2\n");
            write_file("/usr/libexec/vesk-web/save_stdin.sh", "#!/bin/sh\ncat > \"$1\"\n");
            write_file("/usr/libexec/vesk-web/reject_stdin.sh",
                       "#!/bin/sh\ncat > /dev/null\nexit 1\n");
            write_file("/usr/libexec/vesk-web/no_stdin.sh", "#!/bin/sh\nexec 0<&-\nsleep 1\n");
            fs::create_directories(dir / "bin");
            write_file(dir / "bin/doas", "#!/bin/sh\necho \"$@\" >> " +
                                             (dir / "doas.log").string() + "\nexec \"$@\"\n");
            write_file(dir / "wrong-doas",
                       "#!/bin/sh\necho 'run through /usr/bin/doas'\nexit 99\n");
            fs::create_directories(dir / "upper");
            fs::create_directories(dir / "work");
            switch (doas) {
                case Doas::absent:
                    ::mknod((dir / "upper/doas").c_str(), S_IFCHR, makedev(0, 0));
                    break;
                case Doas::regular:
                    fs::copy_file(dir / "wrong-doas", dir / "upper/doas");
                    break;
                case Doas::symlink:
                    fs::create_symlink(dir / "wrong-doas", dir / "upper/doas");
                    break;
                case Doas::directory:
                    fs::create_directories(dir / "upper/doas");
                    break;
            }
            std::string opts = "lowerdir=/usr/bin,upperdir=" + (dir / "upper").string() +
                               ",workdir=" + (dir / "work").string();
            if (::mount("overlay", "/usr/bin", "overlay", 0, opts.c_str()) != 0) {
                fail("overlay");
                break;
            }
            std::string path = (dir / "bin").string() + ":" + ::getenv("PATH");
            ::setenv("PATH", path.c_str(), 1);
            try {
                result = body();
            } catch (const std::exception& e) {
                result = "exception: " + vesk::test::chain(e);
            }
        } while (false);
        for (std::size_t off = 0; off < result.size();) {
            ssize_t n = ::write(fds[1], result.data() + off, result.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status;
    ::waitpid(pid, &status, 0);
    return out;
}

TEST(FakeDevice, DoasIsUsedOnlyWhenUsrBinDoasIsARegularFile) {
    struct Case {
        Doas doas;
        std::string doas_log;
    } cases[] = {
        {Doas::absent, ""},
        {Doas::regular, "/usr/libexec/vesk-web/show.sh a b c\n"},
        {Doas::symlink, "/usr/libexec/vesk-web/show.sh a b c\n"},
        {Doas::directory, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto got = on_fake_device(c.doas, dir.path, [&] {
            auto out = run_sync(run_command({"show.sh", "a b", "c"}));
            // Plain tools never go through doas, whatever is installed.
            auto plain = run_sync(run_command_noscript({"/usr/libexec/vesk-web/show.sh", "x"}));
            return out.stdout_data + "|" + plain.stdout_data + "|" +
                   read_file(dir.path / "doas.log");
        });
        EXPECT_EQ(got,
                  "/usr/libexec/vesk-web/show.sh\na b\nc\n|/usr/libexec/vesk-web/show.sh\nx\n|" +
                      c.doas_log)
            << static_cast<int>(c.doas);
    }
}

TEST(FakeDevice, DoasIsTestedOnEveryRun) {
    TempDir dir;
    auto got = on_fake_device(Doas::absent, dir.path, [&] {
        run_sync(run_command({"show.sh", "before"}));
        // Installing doas while the server runs takes effect at the next run.
        std::string opts = "lowerdir=/usr/bin,upperdir=" + (dir.path / "upper2").string() +
                           ",workdir=" + (dir.path / "work2").string();
        fs::create_directories(dir.path / "upper2");
        fs::create_directories(dir.path / "work2");
        fs::copy_file(dir.path / "wrong-doas", dir.path / "upper2/doas");
        if (::mount("overlay", "/usr/bin", "overlay", 0, opts.c_str()) != 0)
            return std::string("overlay failed");
        run_sync(run_command({"show.sh", "after"}));
        return read_file(dir.path / "doas.log");
    });
    EXPECT_EQ(got, "/usr/libexec/vesk-web/show.sh after\n");
}

TEST(FakeDevice, SecretsAreHiddenInTraceAndFailureText) {
    TempDir dir;
    auto got = on_fake_device(Doas::regular, dir.path, [&] {
        LogCapture log("vesk_web::common::process");
        std::string err = error_of(run_command({"fail.sh", "user", "hunter2"}, {2}));
        return err + "|" + log.text();
    });
    // The script's own output is its business; the command line is ours.
    EXPECT_EQ(
        got,
        "Command [\"fail.sh\", \"user\", \"***\"] failed with exit status: 2:\nstderr:\n\nstdout:\n"
        "user hunter2\n|trace Executing [\"fail.sh\", \"user\", \"***\"]\n");
}

TEST(FakeDevice, RunWithStdin) {
    TempDir dir;
    auto got = on_fake_device(Doas::absent, dir.path, [&] {
        std::string lines;
        LogCapture log("vesk_web::common::process");
        auto saved = (dir.path / "saved").string();
        auto out = run_sync(run_command_with_stdin({"save_stdin.sh", saved}, "new\npassword\n"));
        lines += "saved=" + debug_string(read_file(saved)) +
                 " out=" + debug_string(out.stdout_data) + "\n";
        lines += error_of(run_command_with_stdin({"reject_stdin.sh", "pw"}, "x", {1})) + "\n";
        // 4 MiB cannot sit in the pipe: the write meets the closed end.
        lines +=
            error_of(run_command_with_stdin({"no_stdin.sh"}, std::string(4 << 20, 'x'))) + "\n";
        lines += error_of(run_command_with_stdin({"missing.sh"}, "x")) + "\n";
        return lines + log.text();
    });
    auto expect = [&](const std::string& missing) {
        return "saved=\"new\\npassword\\n\" out=\"\"\n"
               "Command [\"reject_stdin.sh\", \"***\"] failed with exit status: 1:\nstderr:\n\n"
               "stdout:\n\n"
               "Broken pipe (os error 32)\n" +
               missing +
               "\n"
               "trace Executing [\"save_stdin.sh\", \"" +
               (dir.path / "saved").string() +
               "\"] (with stdin)\n"
               "trace Executing [\"reject_stdin.sh\", \"***\"] (with stdin)\n"
               "trace Executing [\"no_stdin.sh\"] (with stdin)\n"
               "trace Executing [\"missing.sh\"] (with stdin)\n";
    };
    if (vfork_shares_memory()) {
        EXPECT_EQ(got, expect("Could not start command: No such file or directory (os error 2)"));
    } else {
        // Under qemu-user the child exits with 127 instead (see
        // vfork_shares_memory), and the input meets its closed end or not,
        // depending on which comes first.
        EXPECT_THAT(got, testing::AnyOf(expect("Broken pipe (os error 32)"),
                                        expect(exited_127({"missing.sh"}))));
    }
}

}  // namespace
}  // namespace process_test
