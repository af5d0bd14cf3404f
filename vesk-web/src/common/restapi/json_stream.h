// A long command's output as a streamed JSON-lines response: one record per
// output line, then the exit code or the error.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/process.h"
#include "web/http.h"
#include "web/multipart.h"

namespace vesk::common::restapi::json_stream {

// One line of the body: {"stdout":line}, {"stderr":line}, and last
// {"exit_code":n}, {"exit_signal":n}, {} or {"error":text}.
struct JsonStreamRecord {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();

    static JsonStreamRecord line(bool is_stderr, std::string text);
    // The last record for a raw wait status.
    static JsonStreamRecord from_wait_status(int status);
    static JsonStreamRecord error(std::string text);
    // Compact JSON; invalid UTF-8 is replaced.
    std::string dump() const;
};

namespace detail {

// A bounded queue with one receiver. The end of input is the last sender
// going away; a receiver that goes away makes every later send fail.
template <class T>
struct QueueState {
    QueueState(boost::asio::any_io_executor e, std::size_t capacity) : ex(e), ch(e, capacity) {}
    boost::asio::any_io_executor ex;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>
        ch;
    // The receiver waits for an item (QueueSender::asked).
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> asks{ex, 1};
    std::atomic<bool> receiver_gone{false};
    std::atomic<int> senders{0};
};

}  // namespace detail

template <class T>
class QueueSender {
public:
    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {
        ++s_->senders;
    }
    QueueSender(const QueueSender& o) : s_(o.s_) {
        if (s_) ++s_->senders;
    }
    QueueSender(QueueSender&& o) noexcept : s_(std::move(o.s_)) {}
    QueueSender& operator=(QueueSender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~QueueSender();

    // Waits for room. Throws once the receiver has gone.
    web::Task<void> send(T value);
    // Waits until the receiver waits for an item that is not there yet: a
    // sender that makes each item only then holds none ahead of its
    // receiver. Throws once the receiver has gone.
    web::Task<void> asked();
    bool receiver_gone() const { return s_->receiver_gone; }

private:
    std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class QueueReceiver {
public:
    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
    QueueReceiver(QueueReceiver&& o) noexcept : s_(std::move(o.s_)), ended_(o.ended_) {}
    QueueReceiver& operator=(QueueReceiver&&) = delete;
    ~QueueReceiver() { close(); }

    // The next item, or nullopt once every sender has gone and the queue is
    // empty. A cancelled call loses nothing.
    web::Task<std::optional<T>> receive();
    // No more items are taken: senders fail from now on.
    void close();

private:
    std::shared_ptr<detail::QueueState<T>> s_;
    bool ended_ = false;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(boost::asio::any_io_executor ex,
                                                       std::size_t capacity) {
    auto s = std::make_shared<detail::QueueState<T>>(ex, capacity);
    return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

// The input queue of an upload, feeding a command's standard input.
using ChunkSender = QueueSender<std::string>;
using ChunkReceiver = QueueReceiver<std::string>;

// 200 "application/json" whose body streams the records of the command's
// run. The run is a task of its own, started before this returns and not
// tied to the request: a start failure arrives as the last record.
web::Task<web::Response> json_stream_response(std::vector<std::string> args,
                                              process::CommandOptions options,
                                              std::optional<ChunkReceiver> input = std::nullopt);

// Feeds an upload's data (the first part of the multipart body, whatever its
// name) into the input queue until the part ends, the body fails, or the run
// takes no more input. Dropping `tx` at the end closes the command's standard
// input; later parts are never read. The body is read only when the command
// asks for more input: what it has not taken yet waits in the request's
// window (HTTP/2) or its socket (HTTP/1.1), bounded there, and not here.
web::Task<void> forward_body_to_command(web::multipart::MultipartStream body, ChunkSender tx);

}  // namespace vesk::common::restapi::json_stream

#include "common/restapi/json_stream_queue.ipp"
