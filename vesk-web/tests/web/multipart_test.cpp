/*
 * Tests the multipart/form-data support end to end: boundary parsing from a Content-Type, the
 * event-driven Parser fed in arbitrary splits, MultipartStream pulling part headers and data
 * chunks from a BodySource, read_multipart_form checking parts against a list of PartRule, and the
 * wrapper that turns a MultipartError into a response. Pieces replays a fixed list of strings as
 * body chunks and can end in an error. Its taken() count shows how far a stream read. The helpers
 * part, kEnd and request build bodies with the boundary XyZ.
 */
#include "web/multipart.h"

#include <gtest/gtest.h>

#include "../test_support.h"

namespace multipart_test {
namespace {

using namespace vesk::web;
using namespace vesk::web::multipart;
using vesk::test::run;

// A body delivered in the given pieces, optionally breaking off at the end.
class Pieces : public BodySource {
public:
    // With fail_at_end, the call after the last piece throws vesk::Error("connection reset")
    // instead of returning nullopt.
    explicit Pieces(std::vector<std::string> pieces, bool fail_at_end = false)
        : pieces_(std::move(pieces)), fail_(fail_at_end) {}
    Task<std::optional<std::string>> next_chunk() override {
        // next_ advances only when a piece is returned, so once the pieces run out every later
        // call repeats the same outcome, either the throw or nullopt.
        if (next_ < pieces_.size()) co_return pieces_[next_++];
        if (fail_) throw vesk::Error("connection reset");
        co_return std::nullopt;
    }
    // Number of pieces handed out so far.
    std::size_t taken() const { return next_; }

private:
    std::vector<std::string> pieces_;
    std::size_t next_ = 0;
    bool fail_;
};

// Cuts s into n-byte pieces with a shorter last one, for example "abcdefg" with n = 3 gives "abc",
// "def", "g"; an empty s gives no pieces.
std::vector<std::string> split_every(const std::string& s, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.size(); i += n) out.push_back(s.substr(i, n));
    return out;
}

// One part: the delimiter line, a single Content-Disposition header, a blank line, the data, then
// a CRLF that the parser treats as the start of the next delimiter, not as data.
std::string part(std::string_view disposition, std::string_view data) {
    return "--XyZ\r\nContent-Disposition: form-data; " + std::string(disposition) + "\r\n\r\n" +
           std::string(data) + "\r\n";
}
// Closing delimiter that ends every well-formed body.
const std::string kEnd = "--XyZ--\r\n";

// The default chunk of 7 bytes splits even short bodies across several reads, so delimiters and
// headers arrive in pieces.
Request request(std::string body, std::string content_type = "multipart/form-data; boundary=XyZ",
                std::size_t chunk = 7) {
    Request req;
    req.method = http::verb::post;
    req.headers.set(http::field::content_type, content_type);
    req.body = std::make_shared<Pieces>(split_every(body, chunk));
    return req;
}

TEST(Multipart, Boundary) {
    struct Case {
        std::string content_type;
        std::optional<std::string> boundary;
    } cases[] = {
        {"multipart/form-data; boundary=XyZ", "XyZ"},
        {"Multipart/Form-Data;boundary=\"a b:c\"", "a b:c"},
        {"multipart/form-data; charset=utf-8; BOUNDARY=----WebKitFormBoundaryx7",
         "----WebKitFormBoundaryx7"},
        {"multipart/form-data; boundary=" + std::string(70, 'a'), std::string(70, 'a')},
        {"multipart/form-data; boundary=" + std::string(71, 'a'), std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"ends in space \"", std::nullopt},
        {"multipart/form-data; boundary=a\"b", std::nullopt},
        {"multipart/form-data", std::nullopt},
        {"multipart/mixed; boundary=XyZ", std::nullopt},
        {"application/x-www-form-urlencoded", std::nullopt},
        {"", std::nullopt},
    };
    // The cases expect the media type and parameter name to match without regard to case and
    // quotes to be removed from the value. They also expect a limit of 70 characters, and expect
    // no boundary for an empty value, a quoted value ending in a space, a bare value holding a
    // quote, or any type other than multipart/form-data.
    for (const auto& c : cases)
        EXPECT_EQ(parse_boundary(c.content_type), c.boundary) << c.content_type;
}

// Events of a whole body as one text, so two ways of feeding it compare.
// `by_move`: each piece is handed over whole, as a body's reader does.
std::string transcript(const std::vector<std::string>& pieces, bool by_move = false) {
    // The parser takes the boundary without its leading dashes.
    Parser p("XyZ");
    std::string out;
    std::size_t next = 0;
    for (;;) {
        auto ev = p.next();
        switch (ev.kind) {
            // On NeedMore the next piece is fed either as a copy or as a moved temporary; with no
            // pieces left, finish() lets the parser report End or an incomplete body.
            case Parser::Event::NeedMore:
                if (next < pieces.size() && by_move)
                    p.feed(std::string(pieces[next++]));
                else if (next < pieces.size())
                    p.feed(pieces[next++]);
                else
                    p.finish();
                break;
            case Parser::Event::PartBegin:
                // GCC 12 false positive at -O3: bounds past any object in "..." + string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
                out += "[" + ev.head.name.value_or("-") + "|" + ev.head.file_name.value_or("-") +
                       "|" + ev.head.content_type.value_or("-") + "]";
#pragma GCC diagnostic pop
                break;
            case Parser::Event::Data:
                // A Data event is never empty, even when a split falls right before a delimiter.
                EXPECT_FALSE(ev.data.empty());
                out += ev.data;
                break;
            case Parser::Event::PartEnd:
                out += "[end]";
                break;
            case Parser::Event::End:
                return out;
        }
    }
}

// Data that looks like a delimiter without being one, parts without a name or
// headers, transport padding, a preamble and an epilogue.
const std::string kTricky =
    std::string(
        "preamble --XyZ not here\r\n"
        "--XyZ  \t\r\n"
        "content-disposition: form-data; name=\"a\"\r\n\r\n"
        "x\r\n--XyY\r\n-XyZ\r\n--Xy\r\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"f\"; filename=\"C:\\dir\\a \\\"b\\\".ovpn\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n") +
    std::string("\x00\xff\r\n\r\n", 6) +
    "--XyZ\r\n\r\nno head\r\n"
    "--XyZ\r\nContent-Disposition: form-data; name=e; filename=\"\"\r\n\r\n\r\n"
    "--XyZ--\r\nepilogue --XyZ\r\n";
// Expected events for kTricky. The preamble, the epilogue and the padding after a delimiter are
// dropped. "--XyY", "-XyZ" and "--Xy\r" stay as data. Backslash-escaped quotes in the filename
// lose their backslash while other backslashes stay. A part with no headers shows "-" for every
// field, and filename="" yields an empty name rather than none.
const std::string kTrickyEvents =
    "[a|-|-]x\r\n--XyY\r\n-XyZ\r\n--Xy\r[end]"
    "[f|C:\\dir\\a \"b\".ovpn|application/octet-stream]" +
    std::string("\x00\xff\r\n", 4) +
    "[end]"
    "[-|-|-]no head[end]"
    "[e||-][end]";

TEST(Multipart, BoundarySplitAcrossReadsAtEveryOffset) {
    const std::string& body = kTricky;
    // First the whole body in one piece, then every split into two pieces in both copy and move
    // modes, then one byte at a time; all must give the same events.
    ASSERT_EQ(transcript({body}), kTrickyEvents);
    for (bool by_move : {false, true}) {
        for (std::size_t i = 1; i < body.size(); ++i)
            ASSERT_EQ(transcript({body.substr(0, i), body.substr(i)}, by_move), kTrickyEvents)
                << "split at " << i << (by_move ? ", handed over" : "");
        ASSERT_EQ(transcript(split_every(body, 1), by_move), kTrickyEvents);
    }
}

// Every case must throw MultipartError with status 400 and a message carrying the fixed prefix
// shown below.
TEST(Multipart, MalformedBodies) {
    struct Case {
        std::string body;
        std::string message;
    } cases[] = {
        {"", "no boundary found"},
        {"no delimiter at all", "no boundary found"},
        {"--XyZ", "incomplete request body"},
        {"--XyZ-", "incomplete request body"},
        {"--XyZx\r\n\r\n", "no line break after boundary"},
        {"--XyZ\r\nno colon\r\n\r\n", "part header without a colon"},
        {"--XyZ\r\nA: b\r\n", "incomplete request body"},
        {"--XyZ\r\nA: " + std::string(20000, 'b'), "part headers too large"},
        {part("name=\"a\"", "data"), "incomplete request body"},
        {"--XyZ\r\n\r\ndata without an end", "incomplete request body"},
    };
    for (const auto& c : cases) {
        try {
            // transcript returns only when the parser reaches End, so getting past this call means
            // the body was accepted.
            transcript({c.body});
            ADD_FAILURE() << "accepted: " << c.body;
        } catch (const MultipartError& e) {
            EXPECT_EQ(e.status, http::status::bad_request);
            EXPECT_EQ(std::string(e.what()),
                      "Error parsing `multipart/form-data` request: " + c.message);
        }
    }
}

// A 300000-byte file part read in 65536-byte pieces must arrive in chunks of at most 65536 bytes.
// More than 4 chunks shows the data is passed on as it is read, not gathered into one string.
TEST(Multipart, StreamPassesAPartLargerThanTheReadBufferInPieces) {
    std::string big;
    for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + i % 26);
    auto body = std::make_shared<Pieces>(split_every(
        part("name=\"image\"; filename=\"x.swu\"", big) + part("name=\"later\"", "z") + kEnd,
        65536));
    auto [got, pieces, later] = run([&]() -> Task<std::tuple<std::string, int, bool>> {
        MultipartStream s(body, "XyZ");
        // Before any next_part call there is no open part, so next_chunk gives nullopt.
        EXPECT_EQ(co_await s.next_chunk(), std::nullopt);  // before the first part
        auto head = co_await s.next_part();
        EXPECT_EQ(head->name, "image");
        EXPECT_EQ(head->file_name, "x.swu");
        std::string data;
        int n = 0;
        while (auto chunk = co_await s.next_chunk()) {
            EXPECT_LE(chunk->size(), 65536u);
            data += *chunk;
            ++n;
        }
        // After the file's chunks run out, next_part moves on to the header of the following part.
        auto next = co_await s.next_part();
        bool more = next && next->name == "later";
        EXPECT_EQ(co_await s.next_chunk(), "z");
        // After the closing delimiter next_part gives nullopt.
        EXPECT_EQ(co_await s.next_part(), std::nullopt);
        co_return std::tuple{data, n, more};
    }());
    EXPECT_EQ(got, big);
    EXPECT_GT(pieces, 4);  // passed on as it came, not gathered
    EXPECT_TRUE(later);
}

// Calling only next_part must skip the unread 100000 bytes of part a. Read in 1000-byte pieces,
// everything up to the closing delimiter takes about 101 pieces, so a count below 110 shows that
// the 100 pieces of epilogue were left unread.
TEST(Multipart, StreamSkipsTheRestOfAPartAndStopsAtTheEnd) {
    std::string body = part("name=\"a\"", std::string(100000, 'a')) + part("name=\"b\"", "bee") +
                       kEnd + std::string(100000, 'e');
    auto pieces = std::make_shared<Pieces>(split_every(body, 1000));
    auto names = run([&]() -> Task<std::string> {
        MultipartStream s(pieces, "XyZ");
        std::string out;
        while (auto head = co_await s.next_part()) out += *head->name;
        co_return out;
    }());
    EXPECT_EQ(names, "ab");
    EXPECT_LT(pieces->taken(), 110u);  // the epilogue is not read
}

// Each failure is met twice in a row, and the second round must throw the same status and message
// without new input. A reset connection becomes a 400 "Error reading the request body". A
// 5000-byte part under a 4096-byte limit becomes a 413.
TEST(Multipart, StreamFailuresAreFinal) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        bool fail;
        std::size_t limit;
        http::status status;
        std::string message;
    } cases[] = {
        {"connection breaks",
         {part("name=\"a\"", "xx")},
         true,
         kNoBodyLimit,
         http::status::bad_request,
         "Error reading the request body: connection reset"},
        {"body over the route's limit",
         split_every(part("name=\"a\"", std::string(5000, 'x')) + kEnd, 100), false, 4096,
         http::status::payload_too_large, "Request payload is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto body = std::make_shared<Pieces>(c.pieces, c.fail);
        run([&]() -> Task<int> {
            // The third argument is the body limit for the whole stream.
            MultipartStream s(body, "XyZ", c.limit);
            co_await s.next_part();
            for (int round = 0; round < 2; ++round) {
                try {
                    while (co_await s.next_chunk()) {
                    }
                    ADD_FAILURE() << "no failure";
                } catch (const MultipartError& e) {
                    EXPECT_EQ(e.status, c.status);
                    EXPECT_EQ(std::string(e.what()), c.message);
                }
            }
            co_return 0;
        }());
    }
}

// Per the refusals below: name is a required text part of at most 8 bytes, conf is a required file
// part of at most 8 bytes, and note is optional text.
const std::vector<PartRule> kRules = {
    {"name", PartKind::Text, true, 8},
    {"conf", PartKind::File, true, 8},
    {"note", PartKind::Text, false},
};

// An empty content_type in a case means the default multipart header from request().
TEST(Multipart, FormRefusals) {
    struct Case {
        const char* what;
        std::string content_type;
        std::string body;
        http::status status;
        std::string message;
    } cases[] = {
        {"no boundary", "multipart/form-data", kEnd, http::status::bad_request,
         "Invalid `boundary` for `multipart/form-data` request"},
        {"not multipart", "application/json", "{}", http::status::bad_request,
         "Invalid `boundary` for `multipart/form-data` request"},
        {"text part one byte over its limit", "",
         part("name=\"name\"", "123456789") + part("name=\"conf\"; filename=\"c\"", "") + kEnd,
         http::status::payload_too_large, "field 'name' is larger than 8 bytes"},
        {"file part one byte over its limit", "",
         part("name=\"name\"", "n") + part("name=\"conf\"; filename=\"c\"", "123456789") + kEnd,
         http::status::payload_too_large, "field 'conf' is larger than 8 bytes"},
        {"first missing part in rule order", "", part("name=\"note\"", "x") + kEnd,
         http::status::bad_request, "field 'name' is required"},
        {"missing file part", "", part("name=\"name\"", "n") + kEnd, http::status::bad_request,
         "field 'conf' is required"},
        {"text that is not UTF-8", "",
         part("name=\"name\"", "\xff") + part("name=\"conf\"; filename=\"c\"", "") + kEnd,
         http::status::bad_request,
         "field 'name' has the wrong type: expected text, found bytes that are not valid UTF-8"},
        {"malformed body", "", part("name=\"name\"", "n"), http::status::bad_request,
         "Error parsing `multipart/form-data` request: incomplete request body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A case with a missing part expects the error for the first absent rule in kRules order,
        // name before conf, whatever parts arrived.
        auto req = c.content_type.empty() ? request(c.body) : request(c.body, c.content_type);
        try {
            run(read_multipart_form(req, kRules));
            ADD_FAILURE() << "accepted";
        } catch (const MultipartError& e) {
            EXPECT_EQ(e.status, c.status);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// Read in 3-byte pieces. The part named other has no rule and a part without a name is skipped. A
// repeated name keeps the later value, and 8 bytes exactly at the limit is accepted. A file rule
// takes a part sent without a filename, whose file_name is then nullopt.
TEST(Multipart, FormGathersItsParts) {
    std::string body =
        part("name=\"name\"", "first") + part("name=\"other\"", std::string(100, 'o')) +
        part("filename=\"nameless\"", "skipped") + part("name=\"name\"", "12345678") +
        part("name=\"conf\"", std::string_view("\xff\x00 bin", 6)) + kEnd;
    auto req = request(body, "multipart/form-data; boundary=XyZ", 3);
    auto form = run(read_multipart_form(req, kRules));
    EXPECT_FALSE(form.has("other"));
    EXPECT_FALSE(form.has("note"));
    EXPECT_EQ(form.take_text("note"), std::nullopt);
    EXPECT_EQ(form.take_text("name"), "12345678");  // the later one, exactly at the limit
    auto conf = form.take_file("conf");
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->file_name, std::nullopt);
    EXPECT_EQ(conf->data, std::string("\xff\x00 bin", 6));
}

// with_multipart_rejections catches a MultipartError from the wrapped handler and answers with its
// status, its message as the body and a text/plain UTF-8 type.
TEST(Multipart, RejectionsAnswerAsPlainText) {
    Handler refuse = [](Request&) -> Task<Response> {
        throw MultipartError(http::status::payload_too_large, "field 'a' is larger than 1 bytes");
    };
    Request req;
    auto res = run(with_multipart_rejections(refuse)(req));
    EXPECT_EQ(res.status, http::status::payload_too_large);
    EXPECT_EQ(res.body, "field 'a' is larger than 1 bytes");
    EXPECT_EQ(res.headers[http::field::content_type], "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace multipart_test
