#pragma once

#include <cstdint>

// Little-endian reads from bytes, whatever the host's byte order. The caller
// guarantees that the bytes are there.
namespace surfex {

inline std::uint32_t ReadLE16(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
}

inline std::uint32_t ReadLE24(const std::uint8_t* p) {
  return ReadLE16(p) | static_cast<std::uint32_t>(p[2]) << 16;
}

inline std::uint32_t ReadLE32(const std::uint8_t* p) { return ReadLE16(p) | ReadLE16(p + 2) << 16; }

inline std::int32_t ReadLEInt32(const std::uint8_t* p) { return static_cast<std::int32_t>(ReadLE32(p)); }

}  // namespace surfex
