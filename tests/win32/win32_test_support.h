#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

#include "support/run_process_win32.h"
#include "test_support.h"

namespace surfex::test {

inline std::string Utf8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

inline std::string Utf8(const std::wstring& text) { return Utf8(std::filesystem::path(text)); }

// The system's own text for an error code, trimmed of trailing blanks,
// control characters and full stops, computed here without the program.
inline std::string SystemText(DWORD error) {
  wchar_t buffer[512] = {};
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                             buffer, 512, nullptr);
  while (n > 0 && (buffer[n - 1] <= L' ' || buffer[n - 1] == L'.')) --n;
  return Utf8(std::wstring(buffer, n));
}

// A file held open by this process with no sharing at all, until it goes.
class ExclusiveOpen {
 public:
  explicit ExclusiveOpen(const std::filesystem::path& path)
      : handle_(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~ExclusiveOpen() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  ExclusiveOpen(const ExclusiveOpen&) = delete;
  ExclusiveOpen& operator=(const ExclusiveOpen&) = delete;
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

}  // namespace surfex::test
