// multipart/form-data request bodies. The core is a stream: parts and their
// data as they arrive, so an upload can be passed on without being held. A
// buffered reader on top gathers the parts of a small form by name, with a
// size limit per part.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "web/http.h"

namespace vesk::web::multipart {

inline constexpr std::string_view kInvalidBoundary =
    "Invalid `boundary` for `multipart/form-data` request";
inline constexpr std::string_view kBodyTooLarge = "Request payload is too large";

// A refusal of the reader: the client is answered with `status` and the
// message as plain text (with_multipart_rejections), before the route's own
// work starts.
struct MultipartError : Error {
    MultipartError(http::status s, std::string message) : Error(std::move(message)), status(s) {}
    http::status status;
};

// The boundary of a "multipart/form-data" Content-Type value (media type in
// any letter case, boundary as a token or a quoted string of 1 to 70 of the
// characters a boundary may hold), or nullopt.
std::optional<std::string> parse_boundary(std::string_view content_type);

struct PartHead {
    std::optional<std::string> name;          // the Content-Disposition name
    std::optional<std::string> file_name;     // absent without a filename parameter
    std::optional<std::string> content_type;  // the part's own Content-Type
};

// The body grammar without any I/O: bytes go in with feed() and finish(),
// events come out of next(). Malformed input throws MultipartError (400).
class Parser {
public:
    explicit Parser(std::string_view boundary);

    struct Event {
        enum Kind { NeedMore, PartBegin, Data, PartEnd, End } kind = NeedMore;
        PartHead head;     // PartBegin
        std::string data;  // Data: never empty
    };

    void feed(std::string_view bytes);
    // The same, taking the chunk's buffer when nothing of the last is left.
    void feed(std::string&& bytes);
    // No more bytes will come: a body that has not ended is incomplete.
    void finish() { eof_ = true; }
    Event next();

private:
    enum class State { Preamble, AfterDelimiter, Padding, Headers, Data, End };

    std::size_t unsure(std::string_view rest) const;

    std::string delimiter_;  // CRLF "--" boundary
    std::string buf_;
    std::size_t pos_ = 0;
    State state_ = State::Preamble;
    bool eof_ = false;
};

// A multipart body read as it arrives. Copies share one reader.
class MultipartStream {
public:
    // Nothing is read yet. `body` may be null (an empty body).
    MultipartStream(std::shared_ptr<BodySource> body, std::string_view boundary,
                    std::size_t body_limit = kNoBodyLimit);
    // The request's body with its Content-Type's boundary and the route's
    // body limit; throws MultipartError 400 kInvalidBoundary without one.
    static MultipartStream from_request(Request& req);

    // The next part's head, after skipping what is left of the current part;
    // nullopt once the body has ended. Throws MultipartError: 400 for a body
    // that is malformed or breaks off, 413 once the body exceeds its limit.
    // A failure is final: every later call throws it again.
    Task<std::optional<PartHead>> next_part();
    // The next piece of the current part's data (never empty), as the body
    // delivers it; nullopt at the end of the part, and before the first part.
    Task<std::optional<std::string>> next_chunk();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// --- buffered form --------------------------------------------------------------

enum class PartKind {
    Text,  // must be valid UTF-8, else 400 "field '<name>' has the wrong type..."
    File,  // bytes, with the file name the client sent
};

inline constexpr std::size_t kNoPartLimit = static_cast<std::size_t>(-1);

struct PartRule {
    std::string_view name;
    PartKind kind = PartKind::Text;
    bool required = true;
    std::size_t limit =
        kNoPartLimit;  // above it: 413 "field '<name>' is larger than <limit> bytes"
};

struct FormPart {
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
    std::string data;
};

// The parts of a form that its rules name; a part sent twice is the later one.
class MultipartForm {
public:
    bool has(std::string_view name) const { return parts_.contains(name); }
    // Moves the part out; nullopt when it was not sent.
    std::optional<std::string> take_text(std::string_view name);
    std::optional<FormPart> take_file(std::string_view name);

    std::map<std::string, FormPart, std::less<>>& parts() { return parts_; }

private:
    std::map<std::string, FormPart, std::less<>> parts_;
};

// Reads the whole body. Parts without a name or with a name no rule has are
// skipped unread. Refusals are MultipartError: the boundary (400), a body
// that is malformed (400) or over the route's limit (413), a part over its
// limit (413), a text part that is not UTF-8 (400), then the first missing
// required part in the order of `rules` (400 "field '<name>' is required").
Task<MultipartForm> read_multipart_form(Request& req, const std::vector<PartRule>& rules);

// Answers a MultipartError thrown by the handler with its status and text.
// Put it inside api_handler or page_handler, which would make it a 500.
Handler with_multipart_rejections(Handler handler);

}  // namespace vesk::web::multipart
