#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace surfex {

// Receives bytes in order: a compressed stream, a PNG chunk, a whole file.
// What it throws goes out through whoever called it; nothing on the way
// swallows it.
using TByteSink = std::function<void(std::span<const std::uint8_t>)>;

// The largest piece handed to one zlib call, whose counters are 32-bit.
inline constexpr std::size_t kMaxInputSlice = std::size_t{1} << 30;

}  // namespace surfex
