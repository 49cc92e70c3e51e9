#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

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

// Calls `query`(buffer, size) as the system's string getters want it: the
// result's length when it fitted, the size it needs when it did not, 0 on
// failure.
template <typename Query>
inline std::wstring QueryString(Query query) {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (;;) {
    const DWORD n = query(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::wstring();
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    buffer.resize(n + 1);
  }
}

}  // namespace surfex
