/*
 * Trims Unicode white space from UTF-8 text, splits text on a byte, and checks command-line
 * arguments before they are passed on. trim decodes one character at a time with decode_at, tests
 * it with is_space, and walks inward from each end. split gives n+1 pieces for n separators, and
 * is_ipv4 reuses it. The require_* checks share refuse, which throws Error with the argument's
 * label and the rule it broke, so a caller either returns normally or gets an exception.
 */
#include "common/text.h"

#include <algorithm>
#include <cstdint>

#include "error/error.h"

namespace vesk::common::text {

namespace {

// Decodes the character at s[i] from its lead byte alone and sets len to the number of bytes
// taken; continuation bytes are masked to their low six bits and not checked. Example: E3 80 80
// gives need 3 and ((0xE3 & 0x0F) << 12) | (0 << 6) | 0 = 0x3000, the ideographic space, with len
// 3.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // Only the lead byte's range picks the length: every byte from 0x80 to 0xDF is read as the
    // start of a two-byte sequence.
    std::size_t need = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (c < 0x80 || i + need > s.size()) {
        // A cut-off sequence is no white space; step over its first byte.
        len = 1;
        return c < 0x80 ? c : 0xFFFD;
    }
    if (c < 0xE0) {
        len = 2;
        return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    }
    if (c < 0xF0) {
        len = 3;
        return ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    }
    len = 4;
    return ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
           (b(i + 3) & 0x3F);
}

// Matches the code points of the Unicode White_Space property, so NEL (0x85) and the no-break
// spaces count as space, while the zero-width space (0x200B) does not.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

// Advances begin over leading spaces, then moves end back one whole character at a time, never
// below begin. An all-space input therefore ends as an empty view at begin. The result is a view
// into s and is valid only while s's storage lives.
std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len;
        if (!is_space(decode_at(s, begin, len))) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the first byte of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t len;
        if (!is_space(decode_at(s, start, len))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// Empty pieces are kept: "a,,b" split at ',' gives "a", "" and "b", and an empty input gives one
// empty piece. Every piece is a view into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, pos - start));
        // pos + 1 may equal s.size(); the next find then returns npos, and substr(start) adds the
        // trailing empty piece.
        start = pos + 1;
    }
}

namespace {

// Always throws, so a failed check can end with it; the message reads "Invalid <what>: <rule>".
[[noreturn]] void refuse(std::string_view what, std::string_view rule) {
    throw Error("Invalid " + std::string(what) + ": " + std::string(rule));
}

bool is_ipv4(std::string_view s) {
    auto parts = split(s, '.');
    if (parts.size() != 4) return false;
    for (auto p : parts) {
        // No leading zeros: some tools read them as octal.
        if (!is_decimal(p) || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
        if (std::stoi(std::string(p)) > 255) return false;
    }
    return true;
}

}  // namespace

// Checks byte by byte: C0 controls, DEL, and 0xC2 followed by any byte below 0xA0 count; a 0xC2 as
// the last byte does not.
bool has_control_character(std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto c = static_cast<unsigned char>(value[i]);
        // C1 as UTF-8 is 0xC2 followed by 0x80 to 0x9F.
        if (c < 0x20 || c == 0x7f ||
            (c == 0xc2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) < 0xa0))
            return true;
    }
    return false;
}

// Accepts ASCII digits only, at least one, with no sign and no length limit; "" and "-1" fail.
bool is_decimal(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A leading "-" is refused so the value cannot be read as an option by the command that receives
// it.
void require_positional_argument(std::string_view what, std::string_view value) {
    if (value.starts_with('-') || has_control_character(value))
        refuse(what, "it must not begin with \"-\" or hold control characters");
}

void require_option_value(std::string_view what, std::string_view value) {
    if (has_control_character(value)) refuse(what, "it must not hold control characters");
}

// Besides the positional rules, refuses "/" anywhere and the exact values "." and ".."; "a.b" and
// "..x" pass. The label gains " name" in the message.
void require_name_argument(std::string_view what, std::string_view value) {
    if (value.starts_with('-') || has_control_character(value) ||
        value.find('/') != std::string_view::npos || value == "." || value == "..")
        refuse(std::string(what) + " name",
               "it must not begin with \"-\", hold \"/\" or control characters, or be \".\" "
               "or \"..\"");
}

void require_ipv4_argument(std::string_view what, std::string_view value) {
    if (!is_ipv4(value)) refuse(what, "it must be an IPv4 address");
}

void require_ipv4_prefix_argument(std::string_view what, std::string_view value) {
    auto slash = value.find('/');
    bool ok = is_ipv4(value.substr(0, slash));
    if (ok && slash != std::string_view::npos) {
        auto prefix = value.substr(slash + 1);
        ok = is_decimal(prefix) && prefix.size() <= 2 && (prefix.size() == 1 || prefix[0] != '0') &&
             std::stoi(std::string(prefix)) <= 32;
    }
    if (!ok) refuse(what, "it must be an IPv4 address, optionally with \"/\" and a prefix length");
}

void require_digits_argument(std::string_view what, std::string_view value) {
    if (!is_decimal(value)) refuse(what, "it must be a decimal number");
}

// Matches exactly and case-sensitively; on failure the message lists every choice quoted and
// comma-separated, as in one of "a", "b".
void require_choice_argument(std::string_view what, std::string_view value,
                             std::initializer_list<std::string_view> choices) {
    if (std::find(choices.begin(), choices.end(), value) != choices.end()) return;
    std::string listed;
    for (auto c : choices) {
        // GCC 12 false positive: a bound past any object in the inlined insert of "..." + string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
        if (!listed.empty()) listed += ", ";
        listed += "\"" + std::string(c) + "\"";
#pragma GCC diagnostic pop
    }
    refuse(what, "it must be one of " + listed);
}

}  // namespace vesk::common::text
