// The line protocol of the WebSockets that follow a long command: one Text
// message per output line; an upload arrives as Binary messages ended by the
// Text "END_OF_FILE".
#pragma once

#include <optional>
#include <string>

#include "common/process.h"
#include "web/http.h"

namespace vesk::common::ws {

// Sends the line as one Text message. Throws "Websocket closed?" with the
// connection's error as its cause.
web::Task<void> ws_send_line(web::WebSocket& ws, std::string line);
// Writes out anything buffered; throws "Websocket closed?" once the
// connection is known to be closed or broken.
web::Task<void> ws_flush(web::WebSocket& ws);
// The next chunk of an upload, or nullopt at its end (the marker, any other
// message, the end of the connection or a receive error). Never throws,
// except when the call itself is cancelled.
web::Task<std::optional<std::string>> ws_receive_file(web::WebSocket& ws);
// A received event in log lines: Text("..."), Close(1000, "reason"), ...
std::string debug_event(const web::WsEvent& event);

// A streamed run's consumer over one WebSocket, which nothing else sends on
// during the run.
class WsLineSink : public process::StreamSink {
public:
    explicit WsLineSink(web::WebSocket& ws) : ws_(ws) {}
    web::Task<void> on_line(bool is_stderr, std::string line) override;
    web::Task<void> on_idle() override;

private:
    web::WebSocket& ws_;
};

// A streamed run's input: the file uploaded over the WebSocket.
class WsFileInput : public process::StreamInput {
public:
    explicit WsFileInput(web::WebSocket& ws) : ws_(ws) {}
    // Waits for the upload's first message, which the first chunk then gives.
    // False when the connection failed over it (a text message past its
    // bound, a broken frame): the upload was refused before its first byte.
    web::Task<bool> begin();
    web::Task<std::optional<std::string>> next_chunk() override;

private:
    web::WebSocket& ws_;
    std::optional<web::WsEvent> first_;
};

}  // namespace vesk::common::ws
