#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/process.h"
#include "error/error.h"
#include "test_support.h"

namespace process_stream_test {
namespace {

using namespace vesk::common::process;
using vesk::test::error_of;
using vesk::test::LogCapture;
using vesk::test::run_sync;
using vesk::test::vfork_shares_memory;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Lines = std::vector<std::pair<bool, std::string>>;

const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

std::vector<std::string> sh(std::string script) { return {"sh", "-c", std::move(script)}; }

CommandOptions plain(bool keep_running = false) {
    CommandOptions o;
    o.keep_running = keep_running;
    return o;
}

struct Sink : StreamSink {
    Lines lines;
    int idles = 0;
    bool fail_lines = false;
    bool fail_idle = false;
    std::function<asio::awaitable<void>(const std::string&)> before_line;

    asio::awaitable<void> on_line(bool is_stderr, std::string line) override {
        if (before_line) co_await before_line(line);
        lines.emplace_back(is_stderr, line);
        if (fail_lines) throw vesk::Error("consumer failed");
    }
    asio::awaitable<void> on_idle() override {
        ++idles;
        if (fail_idle) throw vesk::Error("consumer gone");
        co_return;
    }
};

// Hands out its chunks, then ends, or, with `endless`, waits until cancelled.
struct Input : StreamInput {
    std::deque<std::string> chunks;
    bool endless = false;
    int calls = 0;

    asio::awaitable<std::optional<std::string>> next_chunk() override {
        ++calls;
        if (!chunks.empty()) {
            auto c = std::move(chunks.front());
            chunks.pop_front();
            co_return c;
        }
        if (endless) {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return std::nullopt;
    }
};

bool wait_until(const std::function<bool()>& cond, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The state letter of /proc/<pid>/stat, or 0 once the process is gone (a
// read fails with ESRCH when it ends between open and read).
char proc_state(pid_t pid) {
    std::string stat;
    try {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        stat.assign(std::istreambuf_iterator<char>(in), {});
    } catch (const std::exception&) {
        return 0;
    }
    auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
    return stat[paren + 2];
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "vesk-stream-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

TEST(RunCommandStream, DeliversLinesWithTheirLineEnds) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string script;
        Lines lines;
    } cases[] = {
        {"printf 'one\\ntwo'", {{false, "one\n"}, {false, "two"}}},
        {"printf 'a\\r\\nb\\r\\n'", {{false, "a\r\n"}, {false, "b\r\n"}}},
        {"printf '\\n'", {{false, "\n"}}},
        {"printf 'x\\377y\\n'", {{false, "x" + r + "y\n"}}},
        {"echo oops >&2", {{true, "oops\n"}}},
        {"exec >&- 2>&-; sleep 1", {}},  // outputs closed early: the run still waits for the exit
        {"", {}},
    };
    for (const auto& c : cases) {
        Sink sink;
        int status = run_sync(run_command_stream(sh(c.script), plain(), sink));
        EXPECT_EQ(status, 0) << c.script;
        EXPECT_EQ(sink.lines, c.lines) << c.script;
    }
}

TEST(RunCommandStream, ReturnsTheRawWaitStatus) {
    Sink sink;
    int status = run_sync(run_command_stream(sh("exit 3"), plain(), sink));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    status = run_sync(run_command_stream(sh("kill -KILL $$"), plain(), sink));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == 9);
}

TEST(RunCommandStream, StartFailures) {
    Sink sink;
    if (vfork_shares_memory()) {
        EXPECT_EQ(error_of(run_command_stream({"/nonexistent/tool"}, plain(), sink)),
                  "Could not start command: No such file or directory (os error 2)");
    } else {
        // Under qemu-user the exec fails in a child that cannot report it (see
        // vfork_shares_memory): the command runs and exits with 127.
        int status = run_sync(run_command_stream({"/nonexistent/tool"}, plain(), sink));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << status;
    }
    EXPECT_EQ(error_of(run_command_stream({}, plain(), sink)), "no arg");
}

TEST(RunCommandStream, LinesOfOneStreamKeepTheirOrder) {
    Sink sink;
    run_sync(run_command_stream(sh("for i in 1 2 3 4 5; do echo o$i; echo e$i >&2; done"), plain(),
                                sink));
    std::string out, err;
    for (auto& [is_err, line] : sink.lines) (is_err ? err : out) += line;
    EXPECT_EQ(out, "o1\no2\no3\no4\no5\n");
    EXPECT_EQ(err, "e1\ne2\ne3\ne4\ne5\n");
}

TEST(RunCommandStream, IdleCheckAfterFiveSilentSeconds) {
    // Run side by side: each case takes a few seconds of wall time.
    struct Case {
        std::string script;
        bool keep_running;
        int idles;
    } cases[] = {
        {"sleep 7", false, 1},                           // checked once, at 5 s
        {"sleep 3; echo a; sleep 3; echo b", false, 0},  // every line restarts the 5 s
        {"sleep 7", true, 0},                            // keep_running: never checked
    };
    Sink sinks[3];
    asio::io_context io;
    std::exception_ptr errors[3];
    for (int i = 0; i < 3; ++i)
        asio::co_spawn(
            io, run_command_stream(sh(cases[i].script), plain(cases[i].keep_running), sinks[i]),
            [&errors, i](std::exception_ptr e, int) { errors[i] = e; });
    io.run();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(errors[i]) << cases[i].script;
        EXPECT_EQ(sinks[i].idles, cases[i].idles) << cases[i].script;
    }
}

TEST(RunCommandStream, FailingIdleCheckEndsTheRun) {
    Sink sink;
    sink.fail_idle = true;
    TempDir dir;
    auto marker = dir.path / "done";
    EXPECT_EQ(error_of(run_command_stream(sh("sleep 6; touch " + marker.string()), plain(), sink)),
              "consumer gone");
    EXPECT_EQ(sink.idles, 1);
    // The command was not killed: it finishes on its own.
    EXPECT_TRUE(wait_until([&] { return fs::exists(marker); }, std::chrono::seconds(10)));
}

TEST(RunCommandStream, EarlyEndLeavesTheChildRunningAndReapsIt) {
    TempDir dir;
    auto go = dir.path / "go";
    auto alive = dir.path / "alive";
    auto wrote = dir.path / "wrote";
    Sink sink;
    sink.fail_lines = true;
    // The child waits for "go", which comes only once the run has ended, so it
    // is still there however slow the machine. After the run has gone, its
    // next write to its closed stdout kills it with SIGPIPE: "wrote" never
    // appears.
    auto script = "echo $$; while [ ! -e " + go.string() + " ]; do sleep 0.05; done; touch " +
                  alive.string() + "; echo more; touch " + wrote.string();
    EXPECT_EQ(error_of(run_command_stream(sh(script), plain(), sink)), "consumer failed");
    ASSERT_EQ(sink.lines.size(), 1u);
    pid_t pid = std::stoi(sink.lines[0].second);
    char state = proc_state(pid);
    EXPECT_TRUE(state != 0 && state != 'Z') << state;
    std::ofstream(go.string()).put('\n');
    EXPECT_TRUE(wait_until([&] { return fs::exists(alive); }, std::chrono::seconds(10)));
    // Gone from /proc entirely: reaped, not a zombie.
    EXPECT_TRUE(wait_until([&] { return proc_state(pid) == 0; }, std::chrono::seconds(10)))
        << proc_state(pid);
    EXPECT_FALSE(fs::exists(wrote));
}

TEST(RunCommandStream, KeepRunningIgnoresConsumerErrors) {
    Sink sink;
    sink.fail_lines = true;
    int status =
        run_sync(run_command_stream(sh("echo 1; echo 2 >&2; echo 3; exit 4"), plain(true), sink));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    EXPECT_EQ(sink.lines.size(), 3u);
}

TEST(RunCommandStream, SlowConsumerStopsTheReading) {
    TempDir dir;
    auto marker = dir.path / "finished";
    Sink sink;
    bool finished_while_blocked = true;
    sink.before_line = [&](const std::string& line) -> asio::awaitable<void> {
        if (line != "start\n") co_return;
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(2));
        co_await t.async_wait(asio::use_awaitable);
        finished_while_blocked = fs::exists(marker);
    };
    // 1 MB cannot fit into the pipe: the child waits for us.
    int status = run_sync(run_command_stream(
        sh("echo start; head -c 1000000 /dev/zero; touch " + marker.string()), plain(), sink));
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(finished_while_blocked);
    EXPECT_TRUE(fs::exists(marker));
    std::size_t total = 0;
    for (auto& l : sink.lines) total += l.second.size();
    EXPECT_EQ(total, 6u + 1000000u);
}

TEST(RunCommandStream, FeedsTheInputSource) {
    struct Case {
        std::string script;
        std::deque<std::string> chunks;
        bool endless;
        Lines lines;
    } cases[] = {
        {"cat", {"ab", "cd\n", "ef"}, false, {{false, "abcd\n"}, {false, "ef"}}},
        {"cat; echo eof", {}, false, {{false, "eof\n"}}},
        // The run ends with the outputs even though the input never does.
        {"echo hi", {}, true, {{false, "hi\n"}}},
        {"head -c 3; echo", {"abcdef"}, true, {{false, "abc\n"}}},
    };
    for (const auto& c : cases) {
        Sink sink;
        Input input;
        input.chunks = c.chunks;
        input.endless = c.endless;
        int status = run_sync(run_command_stream(sh(c.script), plain(), sink, &input));
        EXPECT_EQ(status, 0) << c.script;
        EXPECT_EQ(sink.lines, c.lines) << c.script;
    }
}

TEST(RunCommandStream, ChildThatStopsReadingEndsTheInput) {
    LogCapture log("vesk_web::common::process");
    Sink sink;
    Input input;
    input.chunks = {std::string(4 << 20, 'x'), "never read"};
    input.endless = true;
    int status =
        run_sync(run_command_stream(sh("exec 0<&-; sleep 1; echo done"), plain(), sink, &input));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(sink.lines, (Lines{{false, "done\n"}}));
    EXPECT_EQ(input.calls, 1);  // no further input is asked for once the write failed
    EXPECT_NE(log.text().find("info Failed to write chunk to process Broken pipe (os error 32)\n"),
              std::string::npos)
        << log.text();
}

TEST(RunCommandStream, TraceLines) {
    LogCapture log("vesk_web::common::process");
    Sink sink;
    CommandOptions o;
    o.secret_args = {3};
    // A helper's line is one log line, however it is made: its line end and
    // a carriage return or escape code inside it are written escaped.
    run_sync(run_command_stream({"sh", "-c", "printf 'hi\\rFAKE ERROR x\\033[8m\\n'", "secret"}, o,
                                sink));
    EXPECT_EQ(log.text(),
              "trace Executing (stream) [\"sh\", \"-c\", \"printf 'hi\\\\rFAKE ERROR "
              "x\\\\033[8m\\\\n'\", \"***\"]\ntrace hi\\rFAKE ERROR x\\u{1b}[8m\\n\n");
}

}  // namespace
}  // namespace process_stream_test
