/*
 * Runs a command and streams its output as a JSON-lines HTTP response. json_stream_response spawns
 * run_json_stream detached and returns a 200 response whose body drains a bounded record queue,
 * one record per line. Each output line becomes a {"stdout":…} or {"stderr":…} record, and a final
 * record gives the exit code, signal or error. The run and the body share a WriterProbe, so the
 * run's idle check can stop the command once the client or the body is gone.
 * forward_body_to_command feeds the first multipart part of an upload to the command's input on
 * demand.
 */
#include "common/restapi/json_stream.h"

#include <sys/wait.h>

#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "error/error.h"
#include "log.h"

namespace vesk::common::restapi::json_stream {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

namespace {

// Capacity passed to make_queue for the records between the run and the body.
constexpr std::size_t kRecordQueue = 20;

const std::shared_ptr<spdlog::logger>& log() {
    static auto l = vesk::logger("vesk_web::common::restapi::json_stream");
    return l;
}

using RecordSender = QueueSender<std::string>;
using RecordReceiver = QueueReceiver<std::string>;

// The response body's writer, while the body is being sent: the idle check
// asks it whether the client has gone while the body waits for records.
struct WriterProbe {
    // writer is null before send_body starts and after it ends, and client_gone answers false
    // then.
    std::mutex m;
    web::BodyWriter* writer = nullptr;

    bool client_gone() {
        std::lock_guard lock(m);
        return writer && writer->client_gone();
    }
    void set(web::BodyWriter* w) {
        std::lock_guard lock(m);
        writer = w;
    }
};

// The body's side of the record queue; dropping it (the response was never
// sent, or its sending ended) tells the run that nobody reads any more.
struct BodySide {
    RecordReceiver rx;
    std::shared_ptr<WriterProbe> probe;
};

class JsonLineSink : public process::StreamSink {
public:
    // Both references point into run_json_stream's frame, which outlives the sink.
    JsonLineSink(RecordSender& tx, WriterProbe& probe) : tx_(tx), probe_(probe) {}

    web::Task<void> on_line(bool is_stderr, std::string line) override {
        std::string record;
        try {
            record = JsonStreamRecord::line(is_stderr, std::move(line)).dump();
        } catch (const std::exception& e) {
            // A line that cannot be serialised is logged and skipped, and the run goes on.
            log()->warn("Could not serialize {}", e.what());
            co_return;
        }
        try {
            co_await tx_.send(std::move(record));
        } catch (...) {
            // The nested Error ends run_command_stream, and run_json_stream turns it into the
            // final error record.
            std::throw_with_nested(Error("Receiver closed?"));
        }
    }

    web::Task<void> on_idle() override {
        // Throwing aborts the command stream; the resulting error record is then dropped if the
        // receiver is gone.
        if (tx_.receiver_gone() || probe_.client_gone()) throw Error("Client closed");
        co_return;
    }

private:
    RecordSender& tx_;
    WriterProbe& probe_;
};

class ChunkInput : public process::StreamInput {
public:
    explicit ChunkInput(ChunkReceiver& rx) : rx_(rx) {}
    web::Task<std::optional<std::string>> next_chunk() override {
        // An empty optional marks the end of the command's input.
        co_return co_await rx_.receive();
    }

private:
    ChunkReceiver& rx_;
};

web::Task<void> run_json_stream(std::vector<std::string> args, process::CommandOptions options,
                                std::optional<ChunkReceiver> input, RecordSender tx,
                                std::shared_ptr<WriterProbe> probe) {
    JsonLineSink sink(tx, *probe);
    std::optional<ChunkInput> source;
    if (input) source.emplace(*input);
    JsonStreamRecord last;
    try {
        int status = co_await process::run_command_stream(std::move(args), options, sink,
                                                          source ? &*source : nullptr);
        // Replaced by an error record when the command cannot run or the stream is aborted.
        last = JsonStreamRecord::from_wait_status(status);
    } catch (const std::exception& e) {
        last = JsonStreamRecord::error(single_line(e));
    }
    // source refers to input's receiver, so it is dropped first.
    source.reset();
    input.reset();  // the upload sees at once that no more input is taken
    if (tx.receiver_gone()) co_return;
    try {
        co_await tx.send(last.dump());
    } catch (const std::exception&) {
        // The body went away meanwhile: the record is dropped.
    }
}

// The probe is set before the first wait so idle checks can see this client. Done's destructor
// also runs on a failed write, clearing the pointer before the writer goes away and closing rx so
// the run sees receiver_gone.
web::Task<void> send_body(std::shared_ptr<BodySide> side, web::BodyWriter& writer) {
    side->probe->set(&writer);
    struct Done {
        BodySide& side;
        ~Done() {
            side.probe->set(nullptr);
            side.rx.close();
        }
    } done{*side};
    while (auto record = co_await side->rx.receive()) {
        *record += '\n';
        co_await writer.write(std::move(*record));
    }
}

}  // namespace

JsonStreamRecord JsonStreamRecord::line(bool is_stderr, std::string text) {
    JsonStreamRecord r;
    r.value[is_stderr ? "stderr" : "stdout"] = std::move(text);
    return r;
}

JsonStreamRecord JsonStreamRecord::from_wait_status(int status) {
    JsonStreamRecord r;
    // A status that neither exited nor was signalled gives an empty object.
    if (WIFEXITED(status))
        r.value["exit_code"] = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.value["exit_signal"] = WTERMSIG(status);
    return r;
}

JsonStreamRecord JsonStreamRecord::error(std::string text) {
    JsonStreamRecord r;
    r.value["error"] = std::move(text);
    return r;
}

std::string JsonStreamRecord::dump() const {
    // Compact output, with invalid UTF-8 replaced instead of throwing. Newlines inside strings are
    // escaped, so each record stays on one line.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

web::Task<web::Response> json_stream_response(std::vector<std::string> args,
                                              process::CommandOptions options,
                                              std::optional<ChunkReceiver> input) {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_queue<std::string>(ex, kRecordQueue);
    auto probe = std::make_shared<WriterProbe>();
    // Detached: the run continues even if the response is never sent, and learns of that only
    // through receiver_gone or the probe.
    asio::co_spawn(
        ex, run_json_stream(std::move(args), std::move(options), std::move(input), tx, probe),
        asio::detached);
    // Shared through the stream callback; dropping the response drops rx, which the run sees as no
    // reader.
    auto side = std::make_shared<BodySide>(BodySide{std::move(rx), probe});
    web::Response res;
    res.status = web::http::status::ok;
    res.headers.set(web::http::field::content_type, "application/json");
    res.stream = [side](web::BodyWriter& writer) { return send_body(side, writer); };
    co_return res;
}

web::Task<void> forward_body_to_command(web::multipart::MultipartStream body, ChunkSender tx) {
    try {
        // Only the first part is forwarded. With no part, or an unreadable one, tx is dropped and
        // the command gets empty input.
        if (!co_await body.next_part()) co_return;
    } catch (const std::exception&) {
        co_return;  // nothing to forward: the command sees an empty input
    }
    for (;;) {
        std::optional<std::string> chunk;
        try {
            // The upload is read only when the command asks for input, so it is consumed at the
            // command's pace. Every failure below ends forwarding with a debug log.
            co_await tx.asked();
        } catch (const std::exception& e) {
            log()->debug("Failed forwarding input to command: {}", log_escape(single_line(e)));
            co_return;
        }
        try {
            chunk = co_await body.next_chunk();
        } catch (const std::exception& e) {
            log()->debug("Stream interrupted unexpectedly when forwarding to command: {}",
                         log_escape(single_line(e)));
            co_return;
        }
        if (!chunk) co_return;
        try {
            co_await tx.send(std::move(*chunk));
        } catch (const std::exception& e) {
            log()->debug("Failed forwarding input to command: {}", log_escape(single_line(e)));
            co_return;
        }
    }
}

}  // namespace vesk::common::restapi::json_stream
