#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "deflate/byte_sink.h"

namespace surfex::deflate {

// The pieces a PNG row of `rowSize` bytes is fed in: its filter byte, then
// the rest in slices that zlib's input counter can hold. zlib's stream
// depends on where pieces end (they decide when its window slides), so an
// encoder given many rows at once still ends a piece at each of these.
// Calls end(position) for each piece of the whole rows in `bytes`, with the
// stream position where it ends, the first row starting at `at`.
template <typename TEnd>
void ForEachRowPieceEnd(std::uint64_t at, std::size_t bytes, std::size_t rowSize, TEnd&& end) {
  for (std::size_t row = 0; row < bytes; row += rowSize, at += rowSize) {
    end(at + 1);
    for (std::size_t fed = 1; fed < rowSize; fed += std::min(rowSize - fed, kMaxInputSlice)) {
      end(at + fed + std::min(rowSize - fed, kMaxInputSlice));
    }
  }
}

}  // namespace surfex::deflate
