#include "platform/wtf8.h"

#include <cstdint>

namespace surfex {
namespace {

bool IsHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

}  // namespace

std::string Utf16ToWtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00);
      ++i;
    }
    AppendUtf8(out, c);
  }
  return out;
}

namespace {

struct TDecoded {
  char32_t c;
  std::size_t length;
};

// The character at the start of `text` (not empty); a byte that starts no
// valid sequence is U+FFFD, one byte long.
TDecoded DecodeWtf8(std::string_view text) noexcept {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  char32_t c = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    length = 1;
    c = lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1F;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0F;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07;
    least = 0x10000;
  }
  bool valid = length != 0 && length <= text.size();
  for (std::size_t k = 1; valid && k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[k]);
    valid = (next & 0xC0) == 0x80;
    c = (c << 6) | (next & 0x3F);
  }
  // Overlong forms and values past U+10FFFF are refused; lone surrogates
  // are kept, as they stand for themselves.
  if (valid && (c < least || c > 0x10FFFF)) valid = false;
  if (!valid) return {0xFFFD, 1};
  return {c, length};
}

}  // namespace

std::u16string Wtf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const TDecoded decoded = DecodeWtf8(text);
    AppendUtf16(out, decoded.c);
    text.remove_prefix(decoded.length);
  }
  return out;
}

TUtf16Piece Wtf8ToUtf16Piece(std::string_view text, std::span<char16_t> out) noexcept {
  TUtf16Piece piece{0, 0};
  while (piece.bytes < text.size()) {
    const TDecoded decoded = DecodeWtf8(text.substr(piece.bytes));
    const std::size_t units = decoded.c < 0x10000 ? 1 : 2;
    if (out.size() - piece.units < units) break;
    if (units == 1) {
      out[piece.units] = static_cast<char16_t>(decoded.c);
    } else {
      out[piece.units] = static_cast<char16_t>(0xD800 + ((decoded.c - 0x10000) >> 10));
      out[piece.units + 1] = static_cast<char16_t>(0xDC00 + ((decoded.c - 0x10000) & 0x3FF));
    }
    piece.units += units;
    piece.bytes += decoded.length;
  }
  return piece;
}

}  // namespace surfex
