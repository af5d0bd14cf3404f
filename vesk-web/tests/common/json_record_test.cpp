/*
 * Tests that JSON text is parsed and then read into a record through a table of fields, each
 * naming its key, whether it is required and a handler that stores its value. Refused input must
 * raise DataError or SyntaxError with a message naming the field and placing it by line and
 * column. The tests also check that the reader takes an object or an array, that nesting depth is
 * bounded, and that the scalar readers enforce their ranges.
 */
#include "common/json_record.h"

#include <gtest/gtest.h>

#include <optional>

namespace json_record_test {
namespace {

namespace jr = vesk::common::json_record;

struct Param {
    std::string start_addr;
    std::string end_addr;
    // An optional field: an absent key or a JSON null leaves it unset.
    std::optional<std::string> lease_time;
};

// Unknown keys are refused unless the caller passes Ignore; the record name given here appears in
// the "expected struct" messages.
Param read_param(std::string_view text, jr::UnknownKeys unknown = jr::UnknownKeys::Reject) {
    Param p;
    jr::read_record(jr::parse(text), "DhcpSetupParam",
                    {{"start_addr", true, [&](auto& v) { p.start_addr = jr::read_string(v); }},
                     {"end_addr", true, [&](auto& v) { p.end_addr = jr::read_string(v); }},
                     {"lease_time", false, [&](auto& v) { p.lease_time = jr::read_string(v); }}},
                    unknown);
    return p;
}

// Returns "ok" when nothing throws, so an input that is wrongly accepted shows up as "ok" against
// the expected message.
std::string failure(std::string_view text) {
    try {
        read_param(text);
    } catch (const jr::DataError& e) {
        return std::string("data: ") + e.what();
    } catch (const jr::SyntaxError& e) {
        return std::string("syntax: ") + e.what();
    }
    return "ok";
}

TEST(JsonRecord, RefusalsNameTheFieldAndPlaceIt) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Columns point at the last character read: in the duplicate case, `{"start_addr":"a",` takes
    // 18 characters and the second `"start_addr"` ends at column 30.
    const Case cases[] = {
        {R"({"start_addr":"a"})", "data: missing field `end_addr` at line 1 column 18"},
        {R"({"end_addr":"b"})", "data: missing field `start_addr` at line 1 column 16"},
        {R"({"start_addr":"a","start_addr":"b","end_addr":"c"})",
         "data: duplicate field `start_addr` at line 1 column 30"},
        {"{\"start_addr\":\"a\",\n\"end_addr\":\"b\",\"foo\":1}",
         "data: unknown field `foo`, expected one of `start_addr`, `end_addr`, `lease_time` at "
         "line "
         "2 column 20"},
        {R"({"start_addr":1,"end_addr":"b"})",
         "data: invalid type: integer `1`, expected a string at line 1 column 15"},
        {R"({"start_addr":null,"end_addr":"b"})",
         "data: invalid type: null, expected a string at line 1 column 18"},
        {R"(["a"])",
         "data: invalid length 1, expected struct DhcpSetupParam with 3 elements at "
         "line 1 column 5"},
        {R"("text")",
         "data: invalid type: string \"text\", expected struct DhcpSetupParam at line 1 column 6"},
        {"", "syntax: EOF while parsing a value at line 1 column 0"},
        {"{\"start_addr\":\"a\",}", "syntax: trailing comma at line 1 column 19"},
        {R"({"start_addr":"a"} x)", "syntax: trailing characters at line 1 column 20"},
        {"{\"start_addr\":\"\xff\"}", "syntax: invalid unicode code point at line 1 column 16"},
        {R"({"a":"\ud800"})", "syntax: unexpected end of hex escape at line 1 column 12"},
    };
    // Printing the input names the failing case among the many in the loop.
    for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.message) << c.text;
}

TEST(JsonRecord, ObjectsArraysNullsAndEscapes) {
    auto p = read_param(R"({"start_addr":"192.168.1.10","end_addr":"x","lease_time":null})");
    EXPECT_EQ(p.start_addr, "192.168.1.10");
    EXPECT_FALSE(p.lease_time);

    // An array fills the fields by position in table order, so the third element becomes
    // lease_time.
    p = read_param(R"(["192.168.1.10","192.168.1.254","7200"])");
    EXPECT_EQ(p.end_addr, "192.168.1.254");
    EXPECT_EQ(p.lease_time, "7200");

    p = read_param(R"({"start_addr":"\u00e9\ud83d\ude00\n","end_addr":"","lease_time":""})");
    EXPECT_EQ(p.start_addr, "\xc3\xa9\xf0\x9f\x98\x80\n");
    EXPECT_EQ(p.lease_time, "");  // empty is a value, not absent

    // Ignored unknown members may hold anything well-formed.
    p = read_param(R"({"x":{"y":[1,2.5,-3,true]},"start_addr":"a","end_addr":"b"})",
                   jr::UnknownKeys::Ignore);
    EXPECT_EQ(p.start_addr, "a");
}

// The depth limit lies somewhere between 100 and 200 levels.
TEST(JsonRecord, NestingIsBounded) {
    std::string deep(200, '[');
    deep += std::string(200, ']');
    EXPECT_THROW(jr::parse(deep), jr::SyntaxError);
    std::string ok(100, '[');
    ok += std::string(100, ']');
    EXPECT_NO_THROW(jr::parse(ok));
}

TEST(JsonRecord, ScalarReaders) {
    // 4294967295 is the largest u32; anything above it, below zero or not whole is refused.
    EXPECT_EQ(jr::read_u32(jr::parse("4294967295")), 4294967295u);
    EXPECT_THROW(jr::read_u32(jr::parse("4294967296")), jr::DataError);
    EXPECT_THROW(jr::read_u32(jr::parse("-1")), jr::DataError);
    EXPECT_THROW(jr::read_u32(jr::parse("1.5")), jr::DataError);
    EXPECT_TRUE(jr::read_bool(jr::parse("true")));
    EXPECT_THROW(jr::read_bool(jr::parse("\"true\"")), jr::DataError);
    // Two names are joined with "or".
    EXPECT_EQ(jr::expected_fields({"rescan"}), "`rescan`");
    EXPECT_EQ(jr::expected_fields({"password", "hashed"}), "`password` or `hashed`");
}

}  // namespace
}  // namespace json_record_test
