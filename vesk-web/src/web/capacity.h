// How a buffer that is charged as it is held grows.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <string>

namespace vesk::web {

// The least capacity of at least `need` bytes whose block (with the
// string's terminating null) is one of the sizes the allocator hands out,
// four to each doubling (2^k times 1, 1.25, 1.5 and 1.75): a block a byte
// over one of them takes the next, and a buffer charged at its capacity then
// held up to a quarter more than it was charged.
constexpr std::size_t block_capacity(std::size_t need) {
    auto block = need + 1;
    auto step = std::max<std::size_t>(std::bit_floor(block) / 4, 16);
    return (block + step - 1) / step * step - 1;
}

// The capacity a string that holds `have` and must hold `need` bytes grows
// to: at least twice as much, so that growing stays linear, and a whole
// block.
constexpr std::size_t grown_capacity(std::size_t have, std::size_t need) {
    return block_capacity(std::max(need, 2 * have));
}

// The memory a string's buffer holds beside the string itself, as the
// allocator counts it: the block it was given, not the capacity asked for.
inline std::size_t held_bytes(const std::string& s) {
    static const auto inline_capacity = std::string().capacity();
    return s.capacity() > inline_capacity ? ::malloc_usable_size(const_cast<char*>(s.data())) : 0;
}

// Empties `s` and gives its buffer back. Assigning an empty string does
// not: the empty one's bytes are copied into the buffer `s` keeps.
inline void release(std::string& s) { std::string().swap(s); }

}  // namespace vesk::web
