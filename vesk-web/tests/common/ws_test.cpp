/*
 * Tests the websocket helpers against FakeWs, an in-memory socket whose receives are scripted.
 * ws_receive_file and WsFileInput turn received frames into upload chunks: binary frames are data,
 * and a text END_OF_FILE, a close, an end or a read error stops the input, each logged at the
 * level shown. ws_send_line and ws_flush report a failed send with a "Websocket closed?" prefix.
 * The last two tests put a WsLineSink and a WsFileInput on one socket and run a shell command
 * through run_command_stream, so the upload feeds the command's stdin and its output lines go back
 * out.
 */
#include "common/ws.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>

#include "error/error.h"
#include "test_support.h"

namespace ws_test {
namespace {

using namespace vesk::common::ws;
using vesk::common::process::CommandOptions;
using vesk::common::process::run_command_stream;
using vesk::test::error_of;
using vesk::test::LogCapture;
using vesk::test::run_sync;
using vesk::web::WsMessage;
namespace asio = boost::asio;

// Outcomes come from two queues. receive() takes from incoming, and receive_event() takes from
// endings only once incoming is empty. Every send is recorded in sent.
struct FakeWs : vesk::web::WebSocket {
    std::vector<std::string> sent;
    // Each step yields the next receive's outcome (it may throw); with none
    // left, a receive waits until cancelled.
    std::deque<std::function<std::optional<WsMessage>()>> incoming;
    // When set, send_text, send_binary through it, and flush all throw broken_pipe, whose text the
    // sink tests expect after the "Websocket closed?" prefix.
    bool broken = false;

    vesk::web::Task<void> send_text(std::string text) override {
        if (broken) throw boost::system::system_error(asio::error::broken_pipe);
        sent.push_back(std::move(text));
        co_return;
    }
    vesk::web::Task<void> send_binary(std::string data) override {
        // Binary sends are recorded in sent exactly like text, so the tests cannot tell them
        // apart.
        co_await send_text(std::move(data));
    }
    // The peer's Close or a read error, as the next receive finds them.
    std::deque<vesk::web::WsEvent> endings;

    vesk::web::Task<vesk::web::WsEvent> receive_event() override {
        // Endings are handed out only after every scripted message has been received, so a test
        // can put a close after data.
        if (incoming.empty() && !endings.empty()) {
            auto event = std::move(endings.front());
            endings.pop_front();
            co_return event;
        }
        // Otherwise the base class's receive_event decides the outcome.
        co_return co_await WebSocket::receive_event();
    }
    vesk::web::Task<std::optional<WsMessage>> receive() override {
        if (incoming.empty()) {
            // With nothing scripted, the receive parks on an hour-long timer. In a test only
            // cancellation ends it, so a run that stops early abandons it instead of blocking.
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await t.async_wait(asio::use_awaitable);
        }
        auto step = std::move(incoming.front());
        incoming.pop_front();
        // The step is called only now, so an exception it throws surfaces from this receive the
        // way a read error would.
        co_return step();
    }
    vesk::web::Task<void> flush() override {
        if (broken) throw boost::system::system_error(asio::error::broken_pipe);
        co_return;
    }
    vesk::web::Task<void> close() override { co_return; }
    void close_in_background() override {}

    void push(bool binary, std::string data) {
        // The lambda captures binary and data by value, so each queued message owns its own copy.
        incoming.push_back([=]() -> std::optional<WsMessage> { return WsMessage{binary, data}; });
    }
};

// Only a binary frame yields a chunk, even an empty one. The exact text END_OF_FILE ends the input
// quietly at trace level. Any other text, a closed socket (nullopt) or a thrown error ends it with
// an info line.
TEST(WsReceiveFile, EveryOutcomeButBinaryEndsTheInput) {
    struct Case {
        std::function<std::optional<WsMessage>()> step;
        std::optional<std::string> chunk;
        std::string log;
    } cases[] = {
        {[] {
             // The chunk comes back byte for byte, including the zero byte.
             return WsMessage{true, "\x00\xFF"};
         },
         "\x00\xFF", ""},
        {[] {
             return WsMessage{true, ""};
         },
         "", ""},
        {[] {
             return WsMessage{false, "END_OF_FILE"};
         },
         std::nullopt, "trace End of file indicator\n"},
        {[] {
             // The marker is matched case-sensitively, so the lowercase text is logged as an
             // unexpected message.
             return WsMessage{false, "end_of_file"};
         },
         std::nullopt, "info Unexpected message after file: Text(\"end_of_file\")\n"},
        {[] { return std::nullopt; }, std::nullopt, "info Websocket closed\n"},
        {[]() -> std::optional<WsMessage> { throw vesk::Error("frame too big"); }, std::nullopt,
         "info Error reading from websocket: frame too big\n"},
    };
    for (auto& c : cases) {
        // Each case gets its own capture, so the text holds only that case's lines.
        LogCapture log("vesk_web::common::ws");
        FakeWs ws;
        ws.incoming.push_back(c.step);
        EXPECT_EQ(run_sync(ws_receive_file(ws)), c.chunk);
        EXPECT_EQ(log.text(), c.log);
    }
}

// GCC 12 false positive at -O3 in the next two tables: it takes their strings, all built,
// for unset when it destroys them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Whatever comes where a chunk was due ends the upload with a line saying
// what it was: a Close too, at INFO like any other message.
TEST(WsReceiveFile, ACloseOrAReadErrorWhereAChunkWasDueIsNamed) {
    using Kind = vesk::web::WsEvent::Kind;
    // A Close is logged with its code and reason, or as "Close()" when it has no code. An end is
    // logged as a closed websocket, like the nullopt receive above.
    struct Case {
        vesk::web::WsEvent event;
        std::string log;
    } cases[] = {
        {{Kind::close, {}, 1000, ""}, "info Unexpected message after file: Close(1000, \"\")\n"},
        {{Kind::close, {}, 1000, "bye"},
         "info Unexpected message after file: Close(1000, \"bye\")\n"},
        {{Kind::close, {}, 1001, "going away"},
         "info Unexpected message after file: Close(1001, \"going away\")\n"},
        {{Kind::close, {}, std::nullopt, ""}, "info Unexpected message after file: Close()\n"},
        {{Kind::error, {}, std::nullopt, "stream truncated"},
         "info Error reading from websocket: stream truncated\n"},
        {{Kind::end, {}, std::nullopt, ""}, "info Websocket closed\n"},
    };
    for (auto& c : cases) {
        LogCapture log("vesk_web::common::ws");
        FakeWs ws;
        // incoming stays empty, so this event is the first thing ws_receive_file finds.
        ws.endings.push_back(c.event);
        EXPECT_EQ(run_sync(ws_receive_file(ws)), std::nullopt);
        EXPECT_EQ(log.text(), c.log);
    }
}

// Only an upload the server refused (the connection failed over what the
// client sent) is no upload; every other first outcome is the first chunk.
TEST(WsFileInput, AnUploadRefusedBeforeItsFirstByteIsNoUpload) {
    using Kind = vesk::web::WsEvent::Kind;
    using vesk::web::WsEvent;
    // Only the first case sets the trailing flag on its error event, and only it keeps the upload
    // from beginning. The same kind of error without the flag, in the fourth case, still begins
    // one.
    struct Case {
        WsEvent event;
        bool begins;
        std::optional<std::string> chunk;
        std::string log;
    } cases[] = {
        {{Kind::error, {}, std::nullopt, "message too big", true},
         false,
         std::nullopt,
         "info Error reading from websocket: message too big\n"},
        {{Kind::message, {true, "ab", true}, std::nullopt, ""}, true, "ab", ""},
        {{Kind::message, {false, "END_OF_FILE", false}, std::nullopt, ""},
         true,
         std::nullopt,
         "trace End of file indicator\n"},
        {{Kind::error, {}, std::nullopt, "stream truncated"},
         true,
         std::nullopt,
         "info Error reading from websocket: stream truncated\n"},
        {{Kind::end, {}, std::nullopt, ""}, true, std::nullopt, "info Websocket closed\n"},
    };
    for (auto& c : cases) {
        LogCapture log("vesk_web::common::ws");
        FakeWs ws;
        ws.endings.push_back(c.event);
        WsFileInput input(ws);
        // Only one event is scripted, so next_chunk must hand back the outcome begin() already
        // read instead of receiving again.
        EXPECT_EQ(run_sync(input.begin()), c.begins) << c.log;
        if (c.begins) {
            EXPECT_EQ(run_sync(input.next_chunk()), c.chunk) << c.log;
        }
        EXPECT_EQ(log.text(), c.log);
    }
}
#pragma GCC diagnostic pop

TEST(WsSink, FailuresSayTheWebsocketClosed) {
    FakeWs ws;
    // ws_send_line sends the text as given, newline included.
    run_sync(ws_send_line(ws, "line\n"));
    run_sync(ws_flush(ws));
    EXPECT_EQ(ws.sent, (std::vector<std::string>{"line\n"}));
    ws.broken = true;
    // rfind(prefix, 0) == 0 checks that the message starts with the prefix. More text may follow
    // it.
    EXPECT_EQ(error_of(ws_send_line(ws, "x")).rfind("Websocket closed?: Broken pipe", 0), 0u);
    EXPECT_EQ(error_of(ws_flush(ws)).rfind("Websocket closed?: Broken pipe", 0), 0u);
}

// cat copies both binary chunks to stdin, and the marker ends its input. The sink sends output by
// line, so "ab" and "c\n" arrive as a single "abc\n", followed by the echo.
TEST(WsStream, UploadInAndLinesOutOverOneSocket) {
    FakeWs ws;
    ws.push(true, "ab");
    ws.push(true, "c\n");
    ws.push(false, "END_OF_FILE");
    ws.push(false, "for the session");
    WsLineSink sink(ws);
    WsFileInput input(ws);
    int status = run_sync(
        run_command_stream({"sh", "-c", "cat; echo done"}, CommandOptions{}, sink, &input));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ws.sent, (std::vector<std::string>{"abc\n", "done\n"}));
    // Nothing was read past the marker.
    ASSERT_EQ(ws.incoming.size(), 1u);
    EXPECT_EQ(ws.incoming.front()()->data, "for the session");
}

// The first output line's send fails. run_command_stream then ends with the sink's error instead
// of waiting for the command to finish.
TEST(WsStream, BrokenSocketStopsARunWithoutKeepRunning) {
    FakeWs ws;
    ws.broken = true;
    WsLineSink sink(ws);
    WsFileInput input(ws);  // pending receive, abandoned when the run stops
    EXPECT_EQ(error_of(run_command_stream({"sh", "-c", "echo a; sleep 1; echo b"}, CommandOptions{},
                                          sink, &input))
                  .rfind("Websocket closed?: ", 0),
              0u);
}

}  // namespace
}  // namespace ws_test
