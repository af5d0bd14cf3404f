/*
 * Checks the gate in front of a WebSocket upgrade and the response that accepts one. Each refusal
 * case starts from a browser-style handshake and changes one field, drops it, or changes the
 * method or version. The case is run through websocket_upgrade_refusal. The result must match the
 * expected status and body, and the refusal's header set must match exactly. The second test only
 * inspects what websocket_accept returns: status, callback presence and options.
 */
#include "web/websocket_upgrade.h"

#include <gtest/gtest.h>

namespace websocket_upgrade_test {
namespace {

using namespace vesk::web;

// One table row. version uses Beast's major*10+minor form: 11 is HTTP/1.1, 10 is HTTP/1.0 and 20
// is HTTP/2. A status of 0 means the request must be accepted, with no refusal at all.
struct Case {
    const char* name;
    http::verb method;
    unsigned version;
    std::vector<std::pair<http::field, const char*>> headers;
    unsigned status;  // 0: accepted
    const char* text;
    // Fields of the refusal; any other field is absent.
    std::vector<std::pair<http::field, const char*>> answer = {};
};

// An accepted handshake. Connection lists upgrade beside another token, Upgrade is in mixed case,
// the version is 13, and the key is 24 base64 characters ending in two padding signs.
const std::vector<std::pair<http::field, const char*>> kGood = {
    {http::field::connection, "keep-alive, Upgrade"},
    {http::field::upgrade, "WebSocket"},
    {http::field::sec_websocket_version, "13"},
    {http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ=="}};

// A copy of kGood with one field's value replaced. A field that kGood lacks stays absent, so only
// these four fields can be altered.
std::vector<std::pair<http::field, const char*>> with(http::field f, const char* value) {
    auto out = kGood;
    for (auto& h : out)
        if (h.first == f) h.second = value;
    return out;
}

// Removes every entry of the field, so each case can check the refusal for a missing header.
std::vector<std::pair<http::field, const char*>> without(http::field f) {
    auto out = kGood;
    std::erase_if(out, [f](const auto& h) { return h.first == f; });
    return out;
}

// The plain request carries no headers at all, yet it is refused for Connection. That shows the
// Connection check runs before the Upgrade, version and key checks.
TEST(WebsocketUpgrade, RefusalsInOrder) {
    const std::vector<Case> cases = {
        {"browser handshake", http::verb::get, 11, kGood, 0, ""},
        {"post", http::verb::post, 11, kGood, 405, "Request method must be `GET`"},
        {"http/2",
         http::verb::get,
         20,
         kGood,
         426,
         "WebSocket request couldn't be upgraded since no upgrade state was present",
         {{http::field::upgrade, "websocket"}}},
        {"http/1.0",
         http::verb::get,
         10,
         kGood,
         426,
         "WebSocket request couldn't be upgraded since no upgrade state was present",
         {{http::field::upgrade, "websocket"}}},
        {"plain request",
         http::verb::get,
         11,
         {},
         400,
         "Connection header did not include 'upgrade'"},
        {"upgrade only as part of a word", http::verb::get, 11,
         with(http::field::connection, "upgraded"), 400,
         "Connection header did not include 'upgrade'"},
        {"other protocol", http::verb::get, 11, with(http::field::upgrade, "h2c"), 400,
         "`Upgrade` header did not include 'websocket'"},
        {"old version",
         http::verb::get,
         11,
         with(http::field::sec_websocket_version, "8"),
         426,
         "`Sec-WebSocket-Version` header did not include '13'",
         {{http::field::upgrade, "websocket"}, {http::field::sec_websocket_version, "13"}}},
        {"no version",
         http::verb::get,
         11,
         without(http::field::sec_websocket_version),
         426,
         "`Sec-WebSocket-Version` header did not include '13'",
         {{http::field::upgrade, "websocket"}, {http::field::sec_websocket_version, "13"}}},
        {"no key", http::verb::get, 11, without(http::field::sec_websocket_key), 400,
         "`Sec-WebSocket-Key` header missing"},
        {"short key", http::verb::get, 11, with(http::field::sec_websocket_key, "abc"), 400,
         "`Sec-WebSocket-Key` header is not 16 bytes in base64"},
        {"key of 17 bytes", http::verb::get, 11,
         with(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZXM="), 400,
         "`Sec-WebSocket-Key` header is not 16 bytes in base64"},
        {"key with stray bits", http::verb::get, 11,
         with(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZR=="), 400,
         "`Sec-WebSocket-Key` header is not 16 bytes in base64"},
        {"key outside the alphabet", http::verb::get, 11,
         with(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25j-Q=="), 400,
         "`Sec-WebSocket-Key` header is not 16 bytes in base64"},
        {"key of 16 bytes", http::verb::get, 11,
         with(http::field::sec_websocket_key, "+/+/+/+/+/+/+/+/+/+/+w=="), 0, ""},
    };
    for (const auto& c : cases) {
        Request req;
        req.method = c.method;
        req.version = c.version;
        for (const auto& [f, v] : c.headers) req.headers.set(f, v);
        auto refusal = websocket_upgrade_refusal(req);
        if (c.status == 0) {
            EXPECT_FALSE(refusal) << c.name;
            continue;
        }
        ASSERT_TRUE(refusal) << c.name;
        EXPECT_EQ(static_cast<unsigned>(refusal->status), c.status) << c.name;
        EXPECT_EQ(refusal->body, c.text) << c.name;
        // Every refusal also carries the plain-text UTF-8 content type. Counting all headers
        // against this list proves no other field is present; "old version", for example, must
        // have exactly three.
        auto fields = c.answer;
        fields.emplace_back(http::field::content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(std::distance(refusal->headers.begin(), refusal->headers.end()),
                  static_cast<std::ptrdiff_t>(fields.size()))
            << c.name;
        for (const auto& [f, v] : fields) EXPECT_EQ(refusal->headers[f], v) << c.name;
    }
}

// The callback is only stored in on_upgrade, never run. The options come back unchanged in ws.
TEST(WebsocketUpgrade, AcceptHandsTheConnectionOver) {
    auto r = websocket_accept([](std::shared_ptr<WebSocket>) -> Task<void> { co_return; },
                              {.message_max = 77, .control_first_ends = true});
    EXPECT_EQ(r.status, http::status::switching_protocols);
    EXPECT_TRUE(r.on_upgrade);
    EXPECT_EQ(r.ws.message_max, 77u);
    EXPECT_TRUE(r.ws.control_first_ends);
}

}  // namespace
}  // namespace websocket_upgrade_test
