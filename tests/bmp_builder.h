#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace surfex::test {

using TBytes = std::vector<std::uint8_t>;

inline void PutU16(TBytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void PutU32(TBytes& out, std::uint32_t v) {
  PutU16(out, v & 0xFFFF);
  PutU16(out, v >> 16);
}

// What a test bitmap file holds; BuildBmp lays it out.
struct TBmpFields {
  std::uint32_t headerSize = 40;
  std::int32_t width = 1;
  std::int32_t height = 1;
  std::uint16_t planes = 1;
  std::uint16_t bitsPerPixel = 24;
  std::uint32_t compression = 0;
  std::uint32_t imageSize = 0;
  std::uint32_t coloursUsed = 0;
  // Red, green, blue; after a 40-byte header, inside the longer ones.
  std::optional<std::array<std::uint32_t, 3>> masks{};
  std::vector<std::uint32_t> table{};  // 00RRGGBB
  TBytes data{};
};

inline TBytes BuildBmp(const TBmpFields& s) {
  TBytes out = {'B', 'M'};
  PutU32(out, 0);  // file size, reserved words and data offset: never read
  PutU32(out, 0);
  PutU32(out, 0);
  PutU32(out, s.headerSize);
  if (s.headerSize == 12) {
    PutU16(out, static_cast<std::uint32_t>(s.width));
    PutU16(out, static_cast<std::uint32_t>(s.height));
    PutU16(out, s.planes);
    PutU16(out, s.bitsPerPixel);
  } else {
    PutU32(out, static_cast<std::uint32_t>(s.width));
    PutU32(out, static_cast<std::uint32_t>(s.height));
    PutU16(out, s.planes);
    PutU16(out, s.bitsPerPixel);
    PutU32(out, s.compression);
    PutU32(out, s.imageSize);
    PutU32(out, 2835);
    PutU32(out, 2835);
    PutU32(out, s.coloursUsed);
    PutU32(out, 0);
    if (s.masks) {
      for (std::uint32_t m : *s.masks) PutU32(out, m);
    }
    const std::size_t written = 40 + (s.masks ? 12 : 0);
    if (s.headerSize > written) out.resize(out.size() + s.headerSize - written, 0);
  }
  for (std::uint32_t c : s.table) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
    out.push_back(static_cast<std::uint8_t>(c >> 16));
    if (s.headerSize != 12) out.push_back(0);
  }
  out.insert(out.end(), s.data.begin(), s.data.end());
  return out;
}

}  // namespace surfex::test
