#pragma once

#include <cstdint>
#include <span>

namespace surfex::deflate {

// One symbol of a deflate stream: a literal byte or a match.
// Bits 0-7: the literal byte, or the match length less 3 (0..255).
// Bits 8-23: the match distance (1..32768); 0 for a literal.
using TSymbol = std::uint32_t;

constexpr TSymbol MakeLiteral(std::uint8_t byte) noexcept { return byte; }
constexpr TSymbol MakeMatch(unsigned length, unsigned distance) noexcept {
  return (distance << 8) | (length - 3);
}
constexpr bool IsLiteral(TSymbol s) noexcept { return (s >> 8) == 0; }
constexpr std::uint8_t LiteralOf(TSymbol s) noexcept { return static_cast<std::uint8_t>(s); }
constexpr unsigned LengthOf(TSymbol s) noexcept { return (s & 0xFFu) + 3; }
constexpr unsigned DistanceOf(TSymbol s) noexcept { return s >> 8; }

// One block as the compressor ends it: its symbols, whether the input
// bytes they cover may still be sent as a stored block and, only where they
// may, those bytes, and whether it is the last block of the stream.
struct TBlock {
  std::span<const TSymbol> symbols;
  std::span<const std::uint8_t> raw;
  bool storedAllowed = false;
  bool last = false;
};

}  // namespace surfex::deflate
