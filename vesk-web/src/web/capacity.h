// How a buffer that is charged at its capacity grows.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>

namespace vesk::web {

// The capacity a string that holds `have` and must hold `need` bytes grows
// to: at least twice as much, so that growing stays linear, and such that
// the block it asks for (with its terminating null) is one of the sizes the
// allocator hands out, four to each doubling (2^k times 1, 1.25, 1.5 and
// 1.75). A block a byte over one of them took the next: a body charged at its
// capacity held up to a quarter more than it was charged.
inline std::size_t grown_capacity(std::size_t have, std::size_t need) {
    auto block = std::max(need, 2 * have) + 1;
    auto step = std::max<std::size_t>(std::bit_floor(block) / 4, 16);
    return (block + step - 1) / step * step - 1;
}

}  // namespace vesk::web
