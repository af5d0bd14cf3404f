/*
 * Parses JSON text into a Value tree with a hand-written recursive parser that records where every
 * value and object key ends, as a line and column. It then maps objects or arrays onto
 * caller-supplied Field lists. Grammar faults throw SyntaxError and shape faults throw DataError,
 * both ending in "at line L column C" so messages point into the input. Callers first call parse,
 * then call read_record with Field entries whose read callbacks can use the read_ helpers for leaf
 * values. Each failed check throws at once, and the first error stops all further work.
 */
#include "common/json_record.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

namespace vesk::common::json_record {

namespace {

// Holds a view of the input, not a copy, so the text must outlive the parser; one instance parses
// one document.
class Parser {
public:
    Parser(std::string_view text, std::size_t max_depth) : s_(text), max_depth_(max_depth) {}

    Value parse_document() {
        skip_ws();
        // Empty or whitespace-only input is an error, not a null value.
        if (at_end()) fail("EOF while parsing a value");
        Value v = parse_value(0);
        skip_ws();
        if (!at_end()) {
            // The first trailing character is consumed so the error column points at it.
            advance();
            fail("trailing characters");
        }
        return v;
    }

private:
    std::string_view s_;
    std::size_t max_depth_;
    // i_ is a byte offset; pos_ is the line and column of the last consumed byte and changes only
    // through advance.
    std::size_t i_ = 0;
    Position pos_;

    bool at_end() const { return i_ >= s_.size(); }
    // There is no bounds check, so every caller tests at_end first.
    char peek() const { return s_[i_]; }
    // A newline bumps the line and resets the column to 0; any other byte adds one to the column.
    // Many failure paths call advance before fail so that the reported column lands on the
    // offending byte.
    char advance() {
        char c = s_[i_++];
        if (c == '\n') {
            ++pos_.line;
            pos_.column = 0;
        } else {
            ++pos_.column;
        }
        return c;
    }
    [[noreturn]] void fail(std::string_view what) const {
        throw SyntaxError(fmt::format("{} at line {} column {}", what, pos_.line, pos_.column));
    }
    void skip_ws() {
        // Only the four JSON whitespace bytes are skipped, so comments or other spacing cause
        // errors.
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            advance();
    }

    Value parse_value(std::size_t depth) {
        Value v;
        // Callers guarantee at least one byte remains, so peek is in range.
        char c = peek();
        switch (c) {
            case '{':
                parse_object(v, depth);
                break;
            case '[':
                parse_array(v, depth);
                break;
            case '"':
                advance();
                v.kind = Value::Kind::String;
                v.text = parse_string();
                break;
            case 't':
                parse_literal("true");
                v.kind = Value::Kind::Bool;
                v.boolean = true;
                break;
            case 'f':
                parse_literal("false");
                v.kind = Value::Kind::Bool;
                break;
            case 'n':
                // Null leaves v with its default kind.
                parse_literal("null");
                break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    parse_number(v);
                } else {
                    advance();
                    fail("expected value");
                }
        }
        // end marks the position just after the value and is used later to place DataError
        // messages.
        v.end = pos_;
        return v;
    }

    void parse_literal(std::string_view word) {
        // Bytes are checked one at a time, so "tru" reports EOF and "trux" reports the x.
        for (char w : word) {
            if (at_end()) fail("EOF while parsing a value");
            if (advance() != w) fail("expected ident");
        }
    }

    void enter(std::size_t depth) {
        // Top-level containers are at depth 0, so max_depth counts container nesting: with
        // max_depth 2, [[1]] parses but [[[1]]] fails at the third bracket. Scalars never count,
        // and the limit bounds the recursion through parse_value.
        if (depth + 1 > max_depth_) fail("recursion limit exceeded");
    }

    void parse_array(Value& v, std::size_t depth) {
        enter(depth);
        // Consumes the opening bracket that parse_value saw.
        advance();
        v.kind = Value::Kind::Array;
        skip_ws();
        if (at_end()) fail("EOF while parsing a list");
        if (peek() == ']') {
            advance();
            return;
        }
        while (true) {
            skip_ws();
            if (at_end()) fail("EOF while parsing a list");
            v.items.push_back(parse_value(depth + 1));
            skip_ws();
            if (at_end()) fail("EOF while parsing a list");
            char c = advance();
            if (c == ']') return;
            if (c != ',') fail("expected `,` or `]`");
            skip_ws();
            // A closing bracket right after a comma is rejected, so [1,] fails while [1] and []
            // pass.
            if (!at_end() && peek() == ']') {
                advance();
                fail("trailing comma");
            }
        }
    }

    void parse_object(Value& v, std::size_t depth) {
        enter(depth);
        advance();
        v.kind = Value::Kind::Object;
        skip_ws();
        if (at_end()) fail("EOF while parsing an object");
        if (peek() == '}') {
            advance();
            return;
        }
        while (true) {
            skip_ws();
            if (at_end()) fail("EOF while parsing an object");
            if (peek() != '"') {
                advance();
                fail("key must be a string");
            }
            advance();
            Value::Member m;
            // Keys go through the same unescaping as string values. Duplicate keys are all kept in
            // members, and read_record rejects them.
            m.key = parse_string();
            // key_end is the position used for unknown-field and duplicate-field errors.
            m.key_end = pos_;
            skip_ws();
            if (at_end()) fail("EOF while parsing an object");
            if (advance() != ':') fail("expected `:`");
            skip_ws();
            if (at_end()) fail("EOF while parsing a value");
            m.value = parse_value(depth + 1);
            v.members.push_back(std::move(m));
            skip_ws();
            if (at_end()) fail("EOF while parsing an object");
            char c = advance();
            if (c == '}') return;
            if (c != ',') fail("expected `,` or `}`");
            skip_ws();
            if (!at_end() && peek() == '}') {
                advance();
                fail("trailing comma");
            }
        }
    }

    // Reads exactly four hex digits of either case: "00e9" gives 0xE9.
    unsigned hex4() {
        unsigned cp = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) fail("EOF while parsing a string");
            char c = advance();
            cp <<= 4;
            if (c >= '0' && c <= '9')
                cp |= c - '0';
            else if (c >= 'a' && c <= 'f')
                cp |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                cp |= c - 'A' + 10;
            else
                fail("invalid escape");
        }
        return cp;
    }

    // Encodes a code point as UTF-8 in one to four bytes; 0xE9 becomes C3 A9.
    static void put_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Copies one UTF-8 sequence starting with lead byte `b` (already read).
    void copy_utf8(std::string& out, unsigned char b) {
        int extra;
        unsigned cp;
        // The lead-byte ranges exclude stray continuation bytes and C0, C1, and F5 upward, which
        // could only start overlong or out-of-range sequences.
        if (b >= 0xC2 && b <= 0xDF)
            extra = 1, cp = b & 0x1F;
        else if (b >= 0xE0 && b <= 0xEF)
            extra = 2, cp = b & 0x0F;
        else if (b >= 0xF0 && b <= 0xF4)
            extra = 3, cp = b & 0x07;
        else
            fail("invalid unicode code point");
        // Bytes are copied unchanged, so the output keeps the input's encoding exactly.
        out += static_cast<char>(b);
        for (int k = 0; k < extra; ++k) {
            if (at_end()) fail("EOF while parsing a string");
            auto c = static_cast<unsigned char>(advance());
            // Each following byte must have the form 10xxxxxx.
            if ((c & 0xC0) != 0x80) fail("invalid unicode code point");
            cp = (cp << 6) | (c & 0x3F);
            out += static_cast<char>(c);
        }
        // Rejects overlong three- and four-byte forms, code points above U+10FFFF, and surrogates.
        // E2 82 AC builds 0x20AC and passes.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            fail("invalid unicode code point");
    }

    // Called with the opening quote already consumed; returns after consuming the closing quote.
    std::string parse_string() {
        std::string out;
        while (true) {
            if (at_end()) fail("EOF while parsing a string");
            auto c = static_cast<unsigned char>(advance());
            if (c == '"') return out;
            // Raw control bytes must be escaped in JSON strings.
            if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                copy_utf8(out, c);
                continue;
            }
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (at_end()) fail("EOF while parsing a string");
            switch (advance()) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned cp = hex4();
                    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        // substr at the end of input yields a shorter view rather than throwing,
                        // because i_ never exceeds the size.
                        if (s_.substr(i_, 2) != "\\u") fail("unexpected end of hex escape");
                        advance();
                        advance();
                        unsigned lo = hex4();
                        if (lo < 0xDC00 || lo > 0xDFFF)
                            fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    put_utf8(out, cp);
                    break;
                }
                default:
                    fail("invalid escape");
            }
        }
    }

    void parse_number(Value& v) {
        std::size_t start = i_;
        bool negative = false, is_float = false;
        if (peek() == '-') {
            negative = true;
            advance();
        }
        auto digits = [&] {
            std::size_t n = 0;
            while (!at_end() && peek() >= '0' && peek() <= '9') advance(), ++n;
            return n;
        };
        if (at_end()) fail("EOF while parsing a value");
        // A leading zero may not be followed by more digits, so 0 and 0.5 pass but 01 fails. A
        // lone minus sign fails as EOF or as an invalid number.
        if (peek() == '0') {
            advance();
            if (!at_end() && peek() >= '0' && peek() <= '9') {
                advance();
                fail("invalid number");
            }
        } else if (digits() == 0) {
            advance();
            fail("invalid number");
        }
        if (!at_end() && peek() == '.') {
            is_float = true;
            advance();
            if (digits() == 0) {
                if (!at_end()) advance();
                fail("invalid number");
            }
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            advance();
            if (!at_end() && (peek() == '+' || peek() == '-')) advance();
            if (digits() == 0) {
                if (!at_end()) advance();
                fail("invalid number");
            }
        }
        // The literal text is kept so error messages quote the number as written.
        v.text = std::string(s_.substr(start, i_ - start));
        const char* b = v.text.data();
        const char* e = b + v.text.size();
        // Integers go to the unsigned or signed slot according to their sign. One that does not
        // fit falls through to Float, so a too-large integer is still accepted as floating point.
        if (!is_float) {
            if (!negative) {
                auto r = std::from_chars(b, e, v.unsigned_value);
                if (r.ec == std::errc()) {
                    v.kind = Value::Kind::Unsigned;
                    return;
                }
            } else {
                auto r = std::from_chars(b, e, v.signed_value);
                if (r.ec == std::errc()) {
                    v.kind = Value::Kind::Signed;
                    return;
                }
            }
        }
        v.kind = Value::Kind::Float;
        v.float_value = std::strtod(v.text.c_str(), nullptr);
        // strtod turns overflow such as 1e400 into infinity, which is rejected here.
        if (!std::isfinite(v.float_value)) fail("number out of range");
    }
};

// Renders a value for invalid-type messages. Strings are quoted, with quotes and backslashes
// escaped and newlines shown as \n; other bytes are copied raw.
std::string describe(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Bool:
            return fmt::format("boolean `{}`", v.boolean);
        case Value::Kind::Unsigned:
        case Value::Kind::Signed:
            return fmt::format("integer `{}`", v.text);
        case Value::Kind::Float:
            return fmt::format("floating point `{}`", v.text);
        case Value::Kind::String: {
            std::string out = "string \"";
            for (char c : v.text) {
                if (c == '"' || c == '\\') out += '\\';
                if (c == '\n')
                    out += "\\n";
                else
                    out += c;
            }
            return out + "\"";
        }
        case Value::Kind::Array:
            return "sequence";
        case Value::Kind::Object:
            return "map";
    }
    // Reached only for a kind value outside the listed enumerators.
    return "value";
}

}  // namespace

Value parse(std::string_view text, std::size_t max_depth) {
    // The parser is a temporary; the returned Value owns its own strings and containers.
    return Parser(text, max_depth).parse_document();
}

void throw_data_error(std::string message, Position at) {
    throw DataError(fmt::format("{} at line {} column {}", message, at.line, at.column));
}

void throw_invalid_type(const Value& v, std::string_view expected) {
    // The reported position is the end of the offending value.
    throw_data_error(fmt::format("invalid type: {}, expected {}", describe(v), expected), v.end);
}

// Joins field names for unknown-field messages: none gives "there are no fields", two give "`a` or
// `b`", and three give "one of `a`, `b`, `c`".
std::string expected_fields(const std::vector<std::string_view>& names) {
    if (names.empty()) return "there are no fields";
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

void read_record(const Value& value, std::string_view record, const std::vector<Field>& fields,
                 UnknownKeys unknown) {
    // An array fills fields by position and must have exactly one item per field. Two items for
    // three fields give "invalid length 2, expected struct X with 3 elements".
    if (value.kind == Value::Kind::Array) {
        if (value.items.size() != fields.size()) {
            throw_data_error(fmt::format("invalid length {}, expected struct {} with {} element{}",
                                         value.items.size(), record, fields.size(),
                                         fields.size() == 1 ? "" : "s"),
                             value.end);
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const Value& item = value.items[i];
            // A null for an optional field is skipped without calling read. For a required field,
            // read receives the null and decides what to do with it.
            if (item.kind == Value::Kind::Null && !fields[i].required) continue;
            fields[i].read(item);
        }
        return;
    }
    if (value.kind != Value::Kind::Object)
        throw_invalid_type(value, fmt::format("struct {}", record));

    std::vector<bool> seen(fields.size(), false);
    // Members are read in document order, so read callbacks run as keys appear. Fields read before
    // a later error keep their effects.
    for (const auto& m : value.members) {
        // Field names are matched exactly by a linear search for each member.
        std::size_t f = 0;
        while (f < fields.size() && fields[f].name != m.key) ++f;
        if (f == fields.size()) {
            // With Ignore, unknown keys are skipped even when repeated. With any other setting,
            // the error lists every field name.
            if (unknown == UnknownKeys::Ignore) continue;
            std::vector<std::string_view> names;
            for (const auto& field : fields) names.push_back(field.name);
            throw_data_error(
                fmt::format("unknown field `{}`, expected {}", m.key, expected_fields(names)),
                m.key_end);
        }
        // A known key given twice is an error at the second key, even if the first value was null.
        if (seen[f]) throw_data_error(fmt::format("duplicate field `{}`", m.key), m.key_end);
        seen[f] = true;
        if (m.value.kind == Value::Kind::Null && !fields[f].required) continue;
        fields[f].read(m.value);
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
        // Missing required fields are reported at the end of the object, after all members have
        // been read.
        if (!seen[f] && fields[f].required)
            throw_data_error(fmt::format("missing field `{}`", fields[f].name), value.end);
    }
}

std::string read_string(const Value& v) {
    if (v.kind != Value::Kind::String) throw_invalid_type(v, "a string");
    return v.text;
}

bool read_bool(const Value& v) {
    if (v.kind != Value::Kind::Bool) throw_invalid_type(v, "a boolean");
    return v.boolean;
}

std::uint32_t read_u32(const Value& v) {
    // Negative integers and integers above 4294967295 both give an invalid-value error;
    // non-integer kinds give an invalid-type error.
    if (v.kind == Value::Kind::Unsigned) {
        if (v.unsigned_value <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(v.unsigned_value);
        throw_data_error(fmt::format("invalid value: integer `{}`, expected u32", v.text), v.end);
    }
    if (v.kind == Value::Kind::Signed)
        throw_data_error(fmt::format("invalid value: integer `{}`, expected u32", v.text), v.end);
    throw_invalid_type(v, "u32");
}

}  // namespace vesk::common::json_record
