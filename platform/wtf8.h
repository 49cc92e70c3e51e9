#pragma once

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

}  // namespace surfex
