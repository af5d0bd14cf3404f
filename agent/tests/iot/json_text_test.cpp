/*
 * Checks the two JSON readers in iot/json_text. ParseJson must read nesting up to kMaxJsonDepth
 * and refuse anything deeper by returning a discarded value. Each text it accepts must parse to
 * the same value the plain library parser gives, so the depth guard changes nothing else.
 * IsJsonObjectText only tells whether a text is exactly one JSON object, at any depth, and never
 * builds values. The builder helpers make texts whose container depth is known exactly, so each
 * case can sit at the limit or one level past it.
 */
#include "iot/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace plovex::iot {
namespace {

// Depth counts open containers: depth 3 gives "[[[]]]", with nothing inside the innermost array.
std::string Arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each level adds one single-key object and the innermost value is 1, so depth 2 gives
// {"a":{"a":1}}.
std::string Objects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    return text + std::string(depth, '}');
}

// Even levels open an object with key "k" and odd levels open an array whose first item is 1, so
// depth 2 gives {"k":[1,null]}.
std::string Mixed(int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        open += i % 2 ? "[1," : "{\"k\":";
        close += i % 2 ? ']' : '}';
    }
    // Closers are gathered in opening order and reversed so the innermost container closes first:
    // for depth 2 the closers "}]" become "]}".
    return open + "null" + std::string(close.rbegin(), close.rend());
}

TEST(ParseJson, NestingUpToTheLimitIsReadAndDeeperIsRefused) {
    struct Case {
        std::string name;
        std::string text;
        bool readable;
    };
    const int limit = kMaxJsonDepth;
    // Over ten thousand items, but only two levels deep, so a large number of items must not count
    // as depth.
    std::string wide = "[";
    for (int i = 0; i < 10000; ++i) wide += "[],";
    wide += "{}]";
    // GCC 12 false positive at -O3: bounds past any object in the inlined copy of "..." + string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
    const std::vector<Case> cases = {
        {"arrays at the limit", Arrays(limit), true},
        {"arrays one past", Arrays(limit + 1), false},
        {"objects at the limit", Objects(limit), true},
        {"objects one past", Objects(limit + 1), false},
        {"mixed at the limit", Mixed(limit), true},
        {"mixed one past", Mixed(limit + 1), false},
        {"a million deep", Arrays(1000000), false},
        {"a million unclosed", std::string(1000000, '['), false},
        {"brackets inside a string", "\"" + std::string(100000, '[') + "\"", true},
        {"wide but shallow", wide, true},
        {"past the limit late in the text", "[1,2," + Arrays(limit) + "]", false},
        {"not JSON", "{\"a\":", false},
        {"scalar", "42", true},
    };
#pragma GCC diagnostic pop
    // Brackets inside a string must not count as depth, and a too-deep part must be refused even
    // when it comes late in the text.
    for (const auto& c : cases) {
        const auto value = ParseJson(c.text);
        // A discarded value is ParseJson's only sign of refusal; for a plain scalar such as 42 it
        // must stay readable.
        EXPECT_EQ(!value.is_discarded(), c.readable) << c.name;
        if (c.readable) {
            // Checked only for readable texts, because the library parser would throw on the
            // broken ones.
            EXPECT_EQ(value, nlohmann::json::parse(c.text)) << c.name;
        }
    }
}

// A notification is only checked, at any depth, never read into values.
TEST(IsJsonObjectText, TakesObjectsOfAnyDepthOnly) {
    // Whitespace around the object is allowed; a second value after it, a top-level array or
    // scalar, empty text and unclosed text are all refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"{\"timestamp\":1,\"jobs\":{}}", true},
        {" \n{\"jobs\":{\"QUEUED\":[{\"jobId\":\"a\"}]}}\n", true},
        {"{}", true},
        {"{\"a\":" + Arrays(1000000) + "}", true},
        {"{\"a\":" + std::string(1000000, '['), false},
        {"{\"a\":1} {}", false},
        {Arrays(3), false},
        {"42", false},
        {"", false},
        {"{\"a\":", false},
    };
    for (const auto& [text, object] : cases) {
        // Only the first 40 characters are printed, because some cases are a million characters
        // long.
        EXPECT_EQ(IsJsonObjectText(text), object) << text.substr(0, 40);
    }
}

}  // namespace
}  // namespace plovex::iot
