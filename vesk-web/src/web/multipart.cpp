/*
 * Reads multipart/form-data bodies in three layers. Parser is a push state machine: bytes go in
 * through feed() and finish(), and next() yields part heads, data pieces and part ends.
 * MultipartStream::Impl feeds chunks from the body source into that parser whenever it reports
 * NeedMore, and counts them against the body limit. read_multipart_form drains the stream into a
 * map of named parts checked against the caller's rules. Every refusal is a MultipartError with an
 * HTTP status, which with_multipart_rejections turns into a plain-text response; a stream's Impl,
 * and any failure it recorded, is shared by all copies.
 */
#include "web/multipart.h"

#include <algorithm>
#include <cctype>

#include "common/utf8.h"

namespace vesk::web::multipart {

namespace {

// A part's head is small; a client that never ends it is refused.
constexpr std::size_t kMaxHeadSize = 16 * 1024;

// Prefix of every message malformed() raises, so each grammar error reads as the same kind of 400
// with its own reason after the colon.
const std::string kMalformed = "Error parsing `multipart/form-data` request";

// Always throws, which lets each state of the parser stop in the middle of a case.
[[noreturn]] void malformed(std::string_view why) {
    throw MultipartError(http::status::bad_request, kMalformed + ": " + std::string(why));
}

// Lower-cases byte by byte; the cast to unsigned char keeps std::tolower defined for bytes above
// 127.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Strips only spaces and tabs, the blanks allowed around header and parameter values.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Media-type parameters after the first ';': name (lower case) and value, a
// token or a quoted string. A backslash escapes only a quote or a backslash,
// so the literal backslashes browsers send in file names survive.
std::vector<std::pair<std::string, std::string>> parameters(std::string_view s) {
    std::vector<std::pair<std::string, std::string>> out;
    auto semi = s.find(';');
    // Nothing before the first ';' is a parameter, so a bare media type gives an empty list.
    if (semi == std::string_view::npos) return out;
    std::size_t i = semi + 1;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ';')) ++i;
        std::size_t start = i;
        while (i < s.size() && s[i] != '=' && s[i] != ';') ++i;
        // A name runs to '=' or ';'. For example, form-data; name="a"; filename="C:\x.txt" gives
        // name=a and filename=C:\x.txt, and the backslash is kept because an x follows it.
        std::string name = lower(trim(s.substr(start, i - start)));
        // A name with no '=' is kept with an empty value; a blank one is dropped.
        if (i >= s.size() || s[i] == ';') {
            if (!name.empty()) out.emplace_back(std::move(name), std::string());
            continue;
        }
        ++i;  // '='
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        std::string value;
        if (i < s.size() && s[i] == '"') {
            ++i;
            while (i < s.size() && s[i] != '"') {
                // The escaping backslash is skipped only before a quote or a backslash; any other
                // backslash is copied as it is.
                if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) ++i;
                value += s[i++];
            }
            // Steps over the closing quote, then discards anything before the next ';'. An
            // unterminated quote leaves i past the end, which ends the outer loop.
            ++i;  // closing quote
            while (i < s.size() && s[i] != ';') ++i;
        } else {
            start = i;
            while (i < s.size() && s[i] != ';') ++i;
            // Unquoted values run to the next ';' and lose surrounding blanks.
            value = std::string(trim(s.substr(start, i - start)));
        }
        out.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

// A space is allowed inside a boundary; parse_boundary refuses it only as the last character.
bool is_boundary_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// Every CRLF-separated line must hold a colon, and header names match in any letter case. Headers
// other than these two are ignored, a repeated header or parameter overwrites the earlier one, and
// the disposition type itself is not checked.
PartHead parse_head(std::string_view text) {
    PartHead head;
    while (!text.empty()) {
        auto eol = text.find("\r\n");
        std::string_view line = text.substr(0, eol);
        // A last line without CRLF empties text, ending the loop after this pass.
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) malformed("part header without a colon");
        std::string name = lower(trim(line.substr(0, colon)));
        std::string_view value = trim(line.substr(colon + 1));
        if (name == "content-disposition") {
            for (auto& [k, v] : parameters(value)) {
                if (k == "name")
                    head.name = std::move(v);
                else if (k == "filename")
                    head.file_name = std::move(v);
            }
        } else if (name == "content-type") {
            // Kept as sent after trimming, parameters included.
            head.content_type = std::string(value);
        }
    }
    return head;
}

}  // namespace

std::optional<std::string> parse_boundary(std::string_view content_type) {
    // Only the media type before the first ';' is compared, so any letter case and surrounding
    // blanks pass.
    std::string_view type = trim(content_type.substr(0, content_type.find(';')));
    if (lower(type) != "multipart/form-data") return std::nullopt;
    std::optional<std::string> boundary;
    // When several boundary parameters are sent, the last one wins.
    for (auto& [k, v] : parameters(content_type))
        if (k == "boundary") boundary = std::move(v);
    // For example, boundary="ab c" passes, while boundary="ab " is refused for its trailing space.
    if (!boundary || boundary->empty() || boundary->size() > 70 || boundary->back() == ' ')
        return std::nullopt;
    if (!std::all_of(boundary->begin(), boundary->end(), is_boundary_char)) return std::nullopt;
    return boundary;
}

// --- Parser -------------------------------------------------------------------

// How much of the end of `rest`, which holds no whole delimiter, may be the
// start of one: held back until more comes. Only a line break begins one,
// so a part's data is passed on whole but for the few bytes from its last
// line break, when they match; holding back a delimiter's length always cost
// every chunk a copy into the next.
std::size_t Parser::unsure(std::string_view rest) const {
    // A partial delimiter is at most delimiter_.size() - 1 bytes, so only a '\r' in that tail is
    // checked. For example, with delimiter \r\n--ab (6 bytes) and rest xyz\r\n- (6 bytes), from is
    // 1, and the '\r' at 3 begins a prefix of the delimiter, so 3 bytes are held back.
    auto from = rest.size() > delimiter_.size() ? rest.size() - delimiter_.size() + 1 : 0;
    for (auto at = rest.find('\r', from); at != std::string_view::npos; at = rest.find('\r', at + 1))
        if (std::string_view(delimiter_).starts_with(rest.substr(at))) return rest.size() - at;
    return 0;
}

// The first delimiter may open the body without a line break before it:
// starting the buffer with one lets every delimiter be found the same way.
Parser::Parser(std::string_view boundary)
    : delimiter_("\r\n--" + std::string(boundary)), buf_("\r\n") {}

void Parser::feed(std::string_view bytes) {
    if (state_ == State::End) return;  // the epilogue means nothing
    // Drops what next() has consumed before appending, so the buffer holds only unread input.
    buf_.erase(0, pos_);
    pos_ = 0;
    buf_.append(bytes);
}

// A part's data leaves nothing behind but a line break that may begin a
// delimiter, most often nothing at all: the chunk then becomes the buffer,
// and goes on as the data (next) without a copy.
void Parser::feed(std::string&& bytes) {
    if (state_ == State::End) return;
    // Unread bytes remain, such as a held-back tail or an unfinished head. The chunk must follow
    // them, so it is copied.
    if (pos_ < buf_.size()) return feed(std::string_view(bytes));
    // pos_ equals buf_.size() here, so replacing the buffer loses nothing unread.
    buf_ = std::move(bytes);
    pos_ = 0;
}

Parser::Event Parser::next() {
    // A delimiter split across two chunks has at most this many bytes in the earlier one.
    const std::size_t keep = delimiter_.size() - 1;  // may be the start of a delimiter
    for (;;) {
        // Taken again on every pass, because pos_ and buf_ change between passes.
        std::string_view rest = std::string_view(buf_).substr(pos_);
        switch (state_) {
            case State::Preamble: {
                // The constructor's leading CRLF lets a body that opens with --boundary match
                // here.
                auto at = rest.find(delimiter_);
                if (at != std::string_view::npos) {
                    pos_ += at + delimiter_.size();
                    state_ = State::AfterDelimiter;
                    continue;
                }
                // Discards the preamble but for its last keep bytes, which the next chunk could
                // complete into a delimiter.
                if (rest.size() > keep) pos_ += rest.size() - keep;
                if (eof_) malformed("no boundary found");
                return {};
            }
            case State::AfterDelimiter:
                // Two bytes tell the closing "--" from a part's line. One byte other than '-'
                // already rules out the close and goes on to Padding; an empty rest or a lone '-'
                // must wait.
                if (rest.size() < 2) {
                    if (rest.empty() || rest[0] == '-') {
                        if (eof_) malformed("incomplete request body");
                        return {};
                    }
                } else if (rest.starts_with("--")) {
                    state_ = State::End;
                    // Clearing the buffer, together with feed() ignoring input in End, means any
                    // epilogue is never stored.
                    buf_.clear();
                    pos_ = 0;
                    return {Event::End, {}, {}};
                }
                state_ = State::Padding;
                continue;
            case State::Padding: {
                std::size_t n = 0;
                while (n < rest.size() && (rest[n] == ' ' || rest[n] == '\t')) ++n;
                // The blanks are consumed even while the line break is still missing, so waiting
                // never scans them again.
                pos_ += n;
                rest.remove_prefix(n);
                if (rest.size() < 2) {
                    // A lone '\r' may begin the line break and waits; any other single byte
                    // refuses the body.
                    if (!rest.empty() && rest[0] != '\r') malformed("no line break after boundary");
                    if (eof_) malformed("incomplete request body");
                    return {};
                }
                if (!rest.starts_with("\r\n")) malformed("no line break after boundary");
                pos_ += 2;
                state_ = State::Headers;
                continue;
            }
            case State::Headers: {
                std::size_t end;
                std::size_t skip;
                // A CRLF right after the boundary line is a part with no headers: the empty head
                // ends at 0 and only that CRLF is skipped.
                if (rest.starts_with("\r\n")) {
                    end = 0;
                    skip = 2;
                } else {
                    end = rest.find("\r\n\r\n");
                    skip = 4;
                }
                if (end == std::string_view::npos) {
                    // Checked only while the blank line is missing, so a head that never ends is
                    // refused once more than kMaxHeadSize bytes are buffered.
                    if (rest.size() > kMaxHeadSize) malformed("part headers too large");
                    if (eof_) malformed("incomplete request body");
                    return {};
                }
                Event ev{Event::PartBegin, parse_head(rest.substr(0, end)), {}};
                pos_ += end + skip;
                state_ = State::Data;
                return ev;
            }
            case State::Data: {
                auto at = rest.find(delimiter_);
                // A delimiter found later than 0 first yields the data before it, so PartEnd
                // always comes on a later call.
                if (at == 0) {
                    pos_ += delimiter_.size();
                    state_ = State::AfterDelimiter;
                    return {Event::PartEnd, {}, {}};
                }
                // Without a delimiter, everything but a possible delimiter start goes out. For
                // example, with rest xyz\r\n- and delimiter \r\n--ab, unsure gives 3, so xyz is
                // passed on and \r\n- waits.
                std::size_t n = at != std::string_view::npos ? at : rest.size() - unsure(rest);
                if (n > 0 && pos_ == 0 && at == std::string_view::npos) {
                    // The buffer goes with the data, only the few bytes that
                    // may begin a delimiter copied out: an upload's every
                    // byte was copied once more here.
                    Event ev{Event::Data, {}, std::move(buf_)};
                    // buf_ was moved from, so it is refilled from the event's string with bytes n
                    // onward, the held-back tail, before that string is cut to n.
                    buf_.assign(ev.data, n, std::string::npos);
                    ev.data.resize(n);
                    return ev;
                }
                if (n > 0) {
                    // With a delimiter ahead, or bytes already consumed in front, the n bytes are
                    // copied out instead.
                    Event ev{Event::Data, {}, std::string(rest.substr(0, n))};
                    pos_ += n;
                    return ev;
                }
                // Only a possible delimiter start is buffered, and at the end of the body it can
                // no longer complete.
                if (eof_) malformed("incomplete request body");
                return {};
            }
            case State::End:
                return {Event::End, {}, {}};
        }
    }
}

// --- MultipartStream ----------------------------------------------------------

struct MultipartStream::Impl {
    Impl(std::shared_ptr<BodySource> b, std::string_view boundary, std::size_t l)
        : body(std::move(b)), parser(boundary), limit(l) {}

    std::shared_ptr<BodySource> body;
    Parser parser;
    // received counts every chunk byte fed so far and never exceeds limit.
    std::size_t limit;
    std::size_t received = 0;
    // Set when next_part hands out a head and cleared once that part's end is pulled; next_chunk
    // reads nothing while it is false.
    bool in_part = false;
    // Once End is seen, later next_part calls return nullopt without touching the parser.
    bool ended = false;
    // The first exception thrown by either public call; every later call rethrows it.
    std::exception_ptr failed;

    Task<Parser::Event> pull() {
        for (;;) {
            auto ev = parser.next();
            if (ev.kind != Parser::Event::NeedMore) co_return ev;
            std::optional<std::string> chunk;
            // A null body reads as one that has already ended.
            if (body) {
                try {
                    chunk = co_await body->next_chunk();
                } catch (const std::exception& e) {
                    // A std::exception from the body source becomes a 400, its message put on one
                    // line.
                    throw MultipartError(http::status::bad_request,
                                         "Error reading the request body: " + single_line(e));
                }
            }
            if (!chunk) {
                // After finish(), every state that would ask for more throws instead, so this loop
                // ends with an event or an error.
                parser.finish();
                continue;
            }
            // received never exceeds limit, so this subtraction cannot underflow, while received
            // plus the chunk size could overflow under an unlimited limit. For example, with limit
            // 100 and received 90, a 10-byte chunk passes and an 11-byte one gets 413.
            if (chunk->size() > limit - received)
                throw MultipartError(http::status::payload_too_large, std::string(kBodyTooLarge));
            received += chunk->size();
            // Moved, so the parser can take over the chunk's buffer.
            parser.feed(std::move(*chunk));
        }
    }

    Task<std::optional<PartHead>> next_part() {
        if (ended) co_return std::nullopt;
        for (;;) {
            // Data and PartEnd events left in the current part are pulled and dropped here; this
            // is how an unread part is skipped.
            auto ev = co_await pull();
            if (ev.kind == Parser::Event::PartBegin) {
                in_part = true;
                co_return std::move(ev.head);
            }
            if (ev.kind == Parser::Event::PartEnd) in_part = false;
            if (ev.kind == Parser::Event::End) {
                ended = true;
                co_return std::nullopt;
            }
        }
    }

    Task<std::optional<std::string>> next_chunk() {
        if (!in_part) co_return std::nullopt;
        auto ev = co_await pull();
        // The other event possible here is the part's PartEnd. It is consumed below, so the next
        // next_part call goes straight on to the following head.
        if (ev.kind == Parser::Event::Data) co_return std::move(ev.data);
        in_part = false;
        co_return std::nullopt;
    }
};

MultipartStream::MultipartStream(std::shared_ptr<BodySource> body, std::string_view boundary,
                                 std::size_t body_limit)
    : impl_(std::make_shared<Impl>(std::move(body), boundary, body_limit)) {}

MultipartStream MultipartStream::from_request(Request& req) {
    auto boundary = parse_boundary(req.header(http::field::content_type));
    // A missing or unusable boundary is refused before any body byte is read.
    if (!boundary) throw MultipartError(http::status::bad_request, std::string(kInvalidBoundary));
    return MultipartStream(req.body, *boundary, req.body_limit);
}

// A failure is kept: every later call throws it again.
Task<std::optional<PartHead>> MultipartStream::next_part() {
    // Copied into the coroutine frame, so the Impl stays alive across the suspension, and the
    // catch below reaches it without going through this.
    auto impl = impl_;
    if (impl->failed) std::rethrow_exception(impl->failed);
    try {
        co_return co_await impl->next_part();
    } catch (...) {
        impl->failed = std::current_exception();
        throw;
    }
}

Task<std::optional<std::string>> MultipartStream::next_chunk() {
    auto impl = impl_;
    // The same failure latch as next_part, kept in the Impl that every copy of the stream shares.
    if (impl->failed) std::rethrow_exception(impl->failed);
    try {
        co_return co_await impl->next_chunk();
    } catch (...) {
        impl->failed = std::current_exception();
        throw;
    }
}

// --- buffered form ------------------------------------------------------------

std::optional<std::string> MultipartForm::take_text(std::string_view name) {
    // A text field is a part without its file name and type: take_file removes it, and only the
    // data is kept.
    auto part = take_file(name);
    if (!part) return std::nullopt;
    return std::move(part->data);
}

std::optional<FormPart> MultipartForm::take_file(std::string_view name) {
    auto it = parts_.find(name);
    if (it == parts_.end()) return std::nullopt;
    // Moved out and erased, so taking the same name a second time returns nullopt.
    FormPart out = std::move(it->second);
    parts_.erase(it);
    return out;
}

Task<MultipartForm> read_multipart_form(Request& req, const std::vector<PartRule>& rules) {
    auto stream = MultipartStream::from_request(req);
    MultipartForm form;
    while (auto head = co_await stream.next_part()) {
        // Unnamed or unlisted parts are left unread; the next next_part call drains their data.
        if (!head->name) continue;
        // The first rule with the part's name governs it.
        auto rule = std::find_if(rules.begin(), rules.end(),
                                 [&](const PartRule& r) { return r.name == *head->name; });
        if (rule == rules.end()) continue;
        std::string data;
        while (auto chunk = co_await stream.next_chunk()) {
            // data.size() never exceeds rule->limit, so the subtraction cannot underflow and
            // kNoPartLimit never triggers. For example, with limit 10 and 8 bytes held, a 3-byte
            // chunk is refused because 3 > 2.
            if (chunk->size() > rule->limit - data.size())
                throw MultipartError(http::status::payload_too_large,
                                     "field '" + *head->name + "' is larger than " +
                                         std::to_string(rule->limit) + " bytes");
            co_await append_kept(*req.body, data, *chunk);
        }
        // Checked on the whole part after its last chunk, since one character may be split between
        // chunks.
        if (rule->kind == PartKind::Text && !common::is_valid_utf8(data))
            throw MultipartError(http::status::bad_request,
                                 "field '" + *head->name +
                                     "' has the wrong type: expected text, found bytes that are "
                                     "not valid UTF-8");
        // Assignment replaces an earlier part of the same name.
        form.parts()[*head->name] =
            FormPart{std::move(head->file_name), std::move(head->content_type), std::move(data)};
    }
    // Checked only once the whole body has been read, in the order of rules, so the first missing
    // one is reported.
    for (const auto& r : rules)
        if (r.required && !form.has(r.name))
            throw MultipartError(http::status::bad_request,
                                 "field '" + std::string(r.name) + "' is required");
    co_return form;
}

Handler with_multipart_rejections(Handler handler) {
    return [handler = std::move(handler)](Request& req) -> Task<Response> {
        // Only a MultipartError is answered here, and any other exception passes through. The
        // error is copied out, and the answer is built after the handler has been left.
        std::optional<MultipartError> rejected;
        try {
            co_return co_await handler(req);
        } catch (const MultipartError& e) {
            rejected = e;
        }
        co_return Response::text(rejected->status, rejected->what());
    };
}

}  // namespace vesk::web::multipart
