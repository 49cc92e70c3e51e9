#pragma once

#include <string>
#include <string_view>

#include "platform/wtf8.h"

namespace surfex {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

inline std::wstring ToWide(std::string_view text) {
  const std::u16string units = Wtf8ToUtf16(text);
  return std::wstring(units.begin(), units.end());
}

// `fileName` as handed to the system's file functions: made absolute against
// the current directory and put in the extended-length form, so that long
// paths work and no component is taken for a device such as NUL or CON.
std::wstring ToSystemPath(std::string_view fileName);

inline std::string FromWide(std::wstring_view text) {
  return Utf16ToWtf8(std::u16string(text.begin(), text.end()));
}

}  // namespace surfex
