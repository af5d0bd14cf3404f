/*
 * Validates and repairs UTF-8. sequence_length accepts a sequence only when its lead byte and
 * second byte fall in ranges that exclude overlong forms, surrogates and values above U+10FFFF,
 * and every public function here except count_code_points walks its input with it. On a rejection,
 * utf8_lossy writes one U+FFFD and skips invalid_length bytes, the longest prefix that could still
 * have begun a valid sequence.
 */
#include "common/utf8.h"

namespace vesk::common {

namespace {

// Length of the valid sequence starting at s[i], or 0 when it is invalid.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // Narrowed second-byte ranges: E0 needs A0–BF, which rules out overlong forms; ED needs
        // 80–9F, which rules out surrogates; F0 needs 90–BF; F4 needs 80–8F, which rules out
        // anything above U+10FFFF.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + 1 >= s.size() || b(1) < lo || b(1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (i + k >= s.size() || b(k) < 0x80 || b(k) > 0xBF) return 0;
    return n;
}

// Length of the maximal prefix of an invalid sequence, replaced by one U+FFFD.
std::size_t invalid_length(std::string_view s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Example: F0 9F 41 gives n = 4. 9F lies in 90–BF, so k becomes 2; 41 breaks the loop, one
    // U+FFFD replaces F0 9F, and 41 is then read on its own. Lead bytes C0 and C1 and bare
    // continuation bytes get n = 1.
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
    if (n == 1) return 1;
    std::size_t k = 1;
    // Take continuation bytes as long as the prefix could still be valid.
    for (; k < n && i + k < s.size(); ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        unsigned char lo = 0x80, hi = 0xBF;
        if (k == 1) {
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
            // Leads from F5 to FF can start no sequence, so only the lead byte is replaced.
            if (c > 0xF4) return 1;
        }
        if (d < lo || d > hi) break;
    }
    return k;
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = sequence_length(bytes, i);
        if (n == 0) return i;
        i += n;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes); }

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = sequence_length(bytes, i);
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += invalid_length(bytes, i);
        }
    }
    return out;
}

// Counts every byte that is not a continuation byte; for invalid input, stray lead bytes are
// counted too.
std::size_t count_code_points(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace vesk::common
