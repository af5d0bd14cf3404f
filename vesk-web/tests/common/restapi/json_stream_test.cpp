#include "common/restapi/json_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>

#include "../test_support.h"

namespace json_stream_test {
namespace {

using namespace vesk::common::restapi::json_stream;
using vesk::common::process::CommandOptions;
using vesk::test::LogCapture;
using vesk::test::run_sync;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using vesk::web::Task;

const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

struct Writer : vesk::web::BodyWriter {
    std::string body;
    std::atomic<bool> gone{false};
    int writes = 0;
    int gone_after = -1;

    Task<void> write(std::string data) override {
        if (gone) throw boost::system::system_error(asio::error::broken_pipe);
        body += data;
        if (++writes == gone_after) gone = true;
        co_return;
    }
    bool client_gone() const override { return gone; }
};

struct Chunks : vesk::web::BodySource {
    std::vector<std::string> chunks;
    std::size_t next = 0;
    bool fail_at_end = false;
    Task<std::optional<std::string>> next_chunk() override {
        if (next < chunks.size()) co_return chunks[next++];
        if (fail_at_end) throw vesk::Error("connection reset");
        co_return std::nullopt;
    }
};

std::vector<std::string> sh(std::string script) { return {"sh", "-c", std::move(script)}; }

// The whole body as a client reads it.
Task<std::string> read_body(vesk::web::Response res) {
    EXPECT_EQ(res.status, vesk::web::http::status::ok);
    EXPECT_EQ(res.headers[vesk::web::http::field::content_type], "application/json");
    Writer w;
    co_await res.stream(w);
    co_return w.body;
}

std::string body_of(std::vector<std::string> args, CommandOptions opts = {}) {
    return run_sync([&]() -> Task<std::string> {
        co_return co_await read_body(co_await json_stream_response(args, opts));
    }());
}

TEST(JsonStream, OneRecordPerLineThenTheOutcome) {
    struct Case {
        std::vector<std::string> args;
        std::string body;
    } cases[] = {
        {{"true"}, "{\"exit_code\":0}\n"},
        {sh("printf '%s\\t%s\\n' 'q\"b' 'back\\slash'; printf '\\001\\r\\n'"),
         R"({"stdout":"q\"b\tback\\slash\n"})"
         "\n"
         R"({"stdout":"\u0001\r\n"})"
         "\n{\"exit_code\":0}\n"},
        {sh("echo 設定 >&2; exit 3"), "{\"stderr\":\"設定\\n\"}\n{\"exit_code\":3}\n"},
        {sh("kill -KILL $$"), "{\"exit_signal\":9}\n"},
        // Under qemu-user the exec fails in a child that cannot report it (see
        // vfork_shares_memory).
        {{"/nonexistent/tool"},
         vesk::test::vfork_shares_memory()
             ? "{\"error\":\"Could not start command: No such file or directory (os error 2)\"}\n"
             : "{\"exit_code\":127}\n"},
        {{}, "{\"error\":\"no arg\"}\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(body_of(c.args), c.body);
}

TEST(JsonStream, UnreadBodyHoldsBackTheCommand) {
    std::string tmpl = (fs::temp_directory_path() / "vesk-json-XXXXXX").string();
    fs::path dir = ::mkdtemp(tmpl.data());
    auto marker = dir / "finished";
    bool finished_before_reading = true;
    std::string body = run_sync([&]() -> Task<std::string> {
        // 1000 lines of 1000 bytes: far more than 20 records and a pipe hold.
        auto res = co_await json_stream_response(
            sh("L=$(head -c 1000 /dev/zero | tr '\\0' x); yes \"$L\" | head -n 1000; touch " +
               marker.string()),
            {});
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(2));
        co_await t.async_wait(asio::use_awaitable);
        finished_before_reading = fs::exists(marker);
        co_return co_await read_body(std::move(res));
    }());
    EXPECT_FALSE(finished_before_reading);
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 1001);
    EXPECT_TRUE(body.ends_with("\n{\"exit_code\":0}\n"));
    fs::remove_all(dir);
}

TEST(JsonStream, ClientGoneStopsASilentRunAtTheIdleCheck) {
    Writer w;
    w.gone_after = 1;
    bool failed = false;
    run_sync([&]() -> Task<void> {
        auto res = co_await json_stream_response(sh("echo $$; sleep 8; echo late"), {});
        try {
            co_await res.stream(w);
        } catch (const std::exception&) {
            failed = true;  // the error record found the client gone
        }
    }());
    EXPECT_TRUE(failed);
    ASSERT_TRUE(w.body.starts_with("{\"stdout\":\"")) << w.body;
    EXPECT_EQ(std::count(w.body.begin(), w.body.end(), '\n'), 1);
    // The command itself runs on.
    int pid = std::stoi(w.body.substr(11));
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST(JsonStream, DroppedResponseEndsTheRun) {
    // The body is never sent: the run stops at its first line instead of
    // filling the queue and waiting for ever.
    run_sync([&]() -> Task<void> {
        auto res = co_await json_stream_response(sh("yes | head -n 100000"), {});
        co_return;
    }());
    SUCCEED();  // io_context.run() returned: no task was left waiting
}

// An upload body: the chunks as the transport delivers them.
std::shared_ptr<Chunks> upload(std::vector<std::string> chunks, bool fail_at_end = false) {
    auto body = std::make_shared<Chunks>();
    body->chunks = std::move(chunks);
    body->fail_at_end = fail_at_end;
    return body;
}

vesk::web::multipart::MultipartStream stream_of(std::shared_ptr<Chunks> body) {
    return vesk::web::multipart::MultipartStream(std::move(body), "XyZ");
}

TEST(JsonStream, UploadFeedsTheFirstPartToStandardInput) {
    const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n";
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        bool fail;
        std::string body;
        std::string log;
    } cases[] = {
        {"part split across reads",
         {head + "a", "b", "cd\r\n--X", "yZ--\r\n"},
         false,
         "{\"stdout\":\"abcd\"}\n{\"exit_code\":0}\n",
         ""},
        {"only the first part, whatever its name",
         {head + "one\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\ntwo"
                 "\r\n--XyZ--\r\n"},
         false,
         "{\"stdout\":\"one\"}\n{\"exit_code\":0}\n",
         ""},
        // What came of the part is passed on: none of it can begin a delimiter.
        {"connection breaks in the part",
         {head + "abcdefghijkl"},
         true,
         "{\"stdout\":\"abcdefghijkl\"}\n{\"exit_code\":0}\n",
         "debug Stream interrupted unexpectedly when forwarding to command: Error reading the "
         "request body: connection reset\n"},
        {"body without a part", {"--XyZ--\r\n"}, false, "{\"exit_code\":0}\n", ""},
        {"body that is no multipart body", {"hello"}, false, "{\"exit_code\":0}\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log("vesk_web::common::restapi::json_stream");
        const std::vector<std::string> cat{"cat"};
        std::string body = run_sync([&]() -> Task<std::string> {
            auto ex = co_await asio::this_coro::executor;
            auto queue = make_queue<std::string>(ex, 20);
            asio::co_spawn(ex,
                           forward_body_to_command(stream_of(upload(c.chunks, c.fail)),
                                                   std::move(queue.first)),
                           asio::detached);
            co_return co_await read_body(
                co_await json_stream_response(cat, CommandOptions{}, std::move(queue.second)));
        }());
        EXPECT_EQ(body, c.body);
        EXPECT_EQ(log.text(), c.log);
    }
}

TEST(JsonStream, UploadStopsWhenTheCommandTakesNoMoreInput) {
    LogCapture log("vesk_web::common::restapi::json_stream");
    std::string body = run_sync([&]() -> Task<std::string> {
        auto ex = co_await asio::this_coro::executor;
        auto queue = make_queue<std::string>(ex, 20);
        std::vector<std::string> chunks{
            "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n"};
        chunks.resize(2001, std::string(65536, 'x'));
        asio::co_spawn(ex,
                       forward_body_to_command(stream_of(upload(chunks)), std::move(queue.first)),
                       asio::detached);
        co_return co_await read_body(
            co_await json_stream_response(sh("exec 0<&-; echo ok"), {}, std::move(queue.second)));
    }());
    EXPECT_EQ(body, "{\"stdout\":\"ok\\n\"}\n{\"exit_code\":0}\n");
    EXPECT_EQ(log.text(), "debug Failed forwarding input to command: receiver is gone\n");
}

// The upload's body is read only as the command takes its input: what the
// command has not taken waits in the request (its stream's window, its
// socket), not in a queue here, however long the command pauses. Up to 20 of
// the body's pieces were read ahead of it, each as large as a stream's window.
TEST(JsonStream, AnUploadIsReadOnlyAsItsCommandTakesIt) {
    auto dir = fs::temp_directory_path() / ("json-stream-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto paused = (dir / "paused").string(), go = (dir / "go").string();
    std::vector<std::string> chunks{"--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n"};
    chunks.resize(41, std::string(65536, 'x'));
    chunks.push_back("\r\n--XyZ--\r\n");
    auto source = upload(chunks);
    std::size_t read_while_paused = 0;
    std::string body = run_sync([&]() -> Task<std::string> {
        auto ex = co_await asio::this_coro::executor;
        auto queue = make_queue<std::string>(ex, 20);
        asio::co_spawn(ex, forward_body_to_command(stream_of(source), std::move(queue.first)),
                       asio::detached);
        // Takes a byte, then pauses until the test has looked.
        auto script = "head -c 1 >/dev/null; touch " + paused + "; while [ ! -e " + go +
                      " ]; do sleep 0.02; done; wc -c";
        asio::co_spawn(
            ex,
            [&]() -> Task<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor);
                while (!fs::exists(paused)) {
                    timer.expires_after(std::chrono::milliseconds(20));
                    co_await timer.async_wait(asio::use_awaitable);
                }
                // Time for a reader that reads ahead to do so.
                timer.expires_after(std::chrono::milliseconds(300));
                co_await timer.async_wait(asio::use_awaitable);
                read_while_paused = source->next;
                std::ofstream{go};
            },
            asio::detached);
        co_return co_await read_body(
            co_await json_stream_response(sh(script), {}, std::move(queue.second)));
    }());
    fs::remove_all(dir);
    EXPECT_EQ(body, "{\"stdout\":\"2621439\\n\"}\n{\"exit_code\":0}\n");
    // The part's head, the piece the command's pipe took (64 KiB, a byte
    // of it read), the piece waiting for room in it.
    EXPECT_LE(read_while_paused, 3u);
}

}  // namespace
}  // namespace json_stream_test
