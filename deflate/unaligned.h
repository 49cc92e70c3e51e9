#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace surfex::deflate {

// The bytes at `p`, whatever its alignment, as an unsigned T in the
// machine's byte order: one load on the processors we build for.
template <typename T>
T LoadUnaligned(const std::uint8_t* p) noexcept {
  static_assert(std::is_unsigned_v<T>);
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The same bytes read as little-endian on any machine.
template <typename T>
T LoadLittleEndian(const std::uint8_t* p) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return LoadUnaligned<T>(p);
  } else {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(T{p[i]} << (8 * i));
    return v;
  }
}

}  // namespace surfex::deflate
