// The strict reader for JSON records that come from clients or files (REST
// bodies, customize.json). Unlike a plain parse it keeps repeated members, so
// a duplicate can be refused, bounds the nesting depth, and places every fault
// at a line and column.
//
// Use: parse the text, then describe the record as a list of fields and let
// read_record fill it. A record is read from an object (members by name) or
// from an array (the fields' values in declaration order):
//
//   MyParam p;
//   auto v = json_record::parse(body);
//   json_record::read_record(v, "MyParam", {
//       {"name", true, [&](auto& x) { p.name = json_record::read_string(x); }},
//       {"rescan", false, [&](auto& x) { p.rescan = json_record::read_bool(x); }},
//   }, json_record::UnknownKeys::Reject);
//
// A field that is not required is left alone when its member is missing or
// null (so an optional keeps nullopt and a defaulted field its default).
// Failures are SyntaxError (not JSON) or DataError (JSON that does not fit),
// both ending in " at line L column C"; the data messages include
// "missing field `f`", "duplicate field `f`", "unknown field `k`, expected ...",
// "invalid type: ..., expected ..." and "invalid length n, expected struct R
// with m elements".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.h"

namespace vesk::common::json_record {

struct SyntaxError : Error {
    using Error::Error;
};
struct DataError : Error {
    using Error::Error;
};

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;  // of the last byte read, 0 before any
};

struct Value {
    enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0;
    std::string text;  // a string's value, a number's source text
    std::vector<Value> items;
    struct Member;
    std::vector<Member> members;  // document order, repeats kept
    Position end;                 // just after the value
};

struct Value::Member {
    std::string key;
    Position key_end;
    Value value;
};

inline constexpr std::size_t kMaxDepth = 128;

// One JSON value, optionally surrounded by white space. Invalid UTF-8 is a
// syntax error.
Value parse(std::string_view text, std::size_t max_depth = kMaxDepth);

enum class UnknownKeys { Reject, Ignore };

struct Field {
    std::string_view name;
    bool required;
    std::function<void(const Value&)> read;
};

void read_record(const Value& value, std::string_view record, const std::vector<Field>& fields,
                 UnknownKeys unknown);

// "invalid type: <what v is>, expected <expected> at line L column C".
[[noreturn]] void throw_invalid_type(const Value& v, std::string_view expected);
[[noreturn]] void throw_data_error(std::string message, Position at);

std::string read_string(const Value& v);
bool read_bool(const Value& v);
std::uint32_t read_u32(const Value& v);

template <class F>
auto read_array(const Value& v, F&& read_item) {
    std::vector<decltype(read_item(v))> out;
    if (v.kind != Value::Kind::Array) throw_invalid_type(v, "a sequence");
    out.reserve(v.items.size());
    for (const auto& item : v.items) out.push_back(read_item(item));
    return out;
}

// The "expected ..." text of an unknown-field message: "`a`", "`a` or `b`",
// "one of `a`, `b`, `c`".
std::string expected_fields(const std::vector<std::string_view>& names);

}  // namespace vesk::common::json_record
