#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace surfex {

// Lossless conversions between UTF-16 names and the UTF-8 strings used above
// the platform layer. An unpaired surrogate, which a file name may hold, is
// written as its own three-byte sequence (WTF-8) and read back unchanged, so
// every name round-trips.
std::string Utf16ToWtf8(std::u16string_view text);

// The inverse of Utf16ToWtf8. A byte that starts no valid sequence becomes
// U+FFFD; such bytes never come from a name the system gave.
std::u16string Wtf8ToUtf16(std::string_view text);

// Wtf8ToUtf16 of as much of the start of `text` as fits into `out`, whole
// characters only (one outside the basic plane takes two units), without
// allocating. Gives the bytes of `text` taken and the units written; an
// `out` of two units or more always takes at least one character.
struct TUtf16Piece {
  std::size_t bytes;
  std::size_t units;
};
TUtf16Piece Wtf8ToUtf16Piece(std::string_view text, std::span<char16_t> out) noexcept;

}  // namespace surfex
