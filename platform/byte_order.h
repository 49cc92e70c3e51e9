#pragma once

// Integers read from and written to bytes at any address, in the machine's
// order or in a file format's, whatever the host's. Header only, so that
// every folder may use it without linking the platform layer. The caller
// guarantees that the bytes are there.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace surfex {

// The bytes at `p`, whatever its alignment, as an unsigned T in the
// machine's byte order: one load on the processors we build for.
template <typename T>
T LoadUnaligned(const std::uint8_t* p) noexcept {
  static_assert(std::is_unsigned_v<T>);
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
T LoadLittleEndian(const std::uint8_t* p) noexcept {
  static_assert(std::is_unsigned_v<T>);
  if constexpr (std::endian::native == std::endian::little) {
    return LoadUnaligned<T>(p);
  } else {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(T{p[i]} << (8 * i));
    return v;
  }
}

template <typename T>
T LoadBigEndian(const std::uint8_t* p) noexcept {
  static_assert(std::is_unsigned_v<T>);
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v << 8 | T{p[i]});
  return v;
}

// Writes all sizeof(T) bytes of `v` at `out`, low byte first.
template <typename T>
void StoreLittleEndian(std::uint8_t* out, T v) noexcept {
  static_assert(std::is_unsigned_v<T>);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &v, sizeof v);
  } else {
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

// Writes all sizeof(T) bytes of `v` at `out`, high byte first.
template <typename T>
void StoreBigEndian(std::uint8_t* out, T v) noexcept {
  static_assert(std::is_unsigned_v<T>);
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
}

// The little-endian fields of the DDS and bitmap headers.
inline std::uint32_t ReadLE16(const std::uint8_t* p) { return LoadLittleEndian<std::uint16_t>(p); }

inline std::uint32_t ReadLE24(const std::uint8_t* p) { return ReadLE16(p) | std::uint32_t{p[2]} << 16; }

inline std::uint32_t ReadLE32(const std::uint8_t* p) { return LoadLittleEndian<std::uint32_t>(p); }

inline std::int32_t ReadLEInt32(const std::uint8_t* p) { return static_cast<std::int32_t>(ReadLE32(p)); }

}  // namespace surfex
