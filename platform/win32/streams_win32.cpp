#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/exceptions.h"
#include "platform/stream_messages.h"
#include "platform/streams.h"
#include "platform/win32/wide.h"

namespace surfex {
namespace {

std::string LastErrorText() { return SysErrorMessage(static_cast<int>(::GetLastError())); }

class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() {
    if (valid()) ::CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_;
};

HANDLE AsHandle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// Largest piece handed to one ReadFile or WriteFile call.
constexpr std::size_t kMaxTransfer = 1u << 30;

}  // namespace

void TMemoryStream::LoadFromFile(std::string_view fileName) {
  // Shared with other readers, writers denied, as the bitmap component opens
  // its input.
  ScopedHandle file(::CreateFileW(ToSystemPath(fileName).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.valid()) {
    throw EFOpenError(QuotedFileMessage("Cannot open file", fileName, LastErrorText()));
  }
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    throw EFOpenError(QuotedFileMessage("Cannot open file", fileName, "Not a regular file"));
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart < 0) {
    throw EFOpenError(QuotedFileMessage("Cannot open file", fileName, LastErrorText()));
  }
  const auto expected = static_cast<std::uint64_t>(size.QuadPart);
  TByteBuffer data = AllocateZeroed(expected);
  const auto capacity = static_cast<std::size_t>(expected);
  std::size_t filled = 0;
  while (filled < capacity) {
    DWORD n = 0;
    const auto piece = static_cast<DWORD>(std::min(capacity - filled, kMaxTransfer));
    if (!::ReadFile(file.get(), data.get() + filled, piece, &n, nullptr)) {
      throw EReadError("Stream read error");
    }
    if (n == 0) break;  // the file shrank since it was measured
    filled += n;
  }
  data_ = std::move(data);
  size_ = filled;
  position_ = 0;
}

TFileStream::TFileStream(std::string_view fileName, const std::optional<TFileIdentity>& mustNotBe)
    : fileName_(fileName), handle_(reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)) {
  // Shared with no other opener while the save runs. Opened without
  // truncation first, so that nothing is lost when the name turns out to be
  // the input file.
  ScopedHandle file(::CreateFileW(ToSystemPath(fileName_).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    throw EFCreateError(QuotedFileMessage("Cannot create file", fileName_, LastErrorText()));
  }
  const bool disk = ::GetFileType(file.get()) == FILE_TYPE_DISK;
  if (mustNotBe && disk) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) {
      throw EFCreateError(QuotedFileMessage("Cannot create file", fileName_, LastErrorText()));
    }
    const TFileIdentity identity{info.dwVolumeSerialNumber,
                                 (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    if (*mustNotBe == identity) {
      throw EFCreateError(
          QuotedFileMessage("Cannot create file", fileName_, "It is the input file"));
    }
  }
  if (disk && !::SetEndOfFile(file.get())) {
    throw EFCreateError(QuotedFileMessage("Cannot create file", fileName_, LastErrorText()));
  }
  handle_ = reinterpret_cast<std::intptr_t>(file.release());
}

TFileStream::~TFileStream() {
  if (AsHandle(handle_) != INVALID_HANDLE_VALUE) ::CloseHandle(AsHandle(handle_));
}

void TFileStream::Write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    const auto piece = static_cast<DWORD>(std::min(bytes.size(), kMaxTransfer));
    if (!::WriteFile(AsHandle(handle_), bytes.data(), piece, &n, nullptr) || n == 0) {
      const DWORD error = n == 0 && ::GetLastError() == ERROR_SUCCESS ? ERROR_DISK_FULL
                                                                      : ::GetLastError();
      throw EWriteError(QuotedFileMessage("Cannot write file", fileName_,
                                          SysErrorMessage(static_cast<int>(error))));
    }
    bytes = bytes.subspan(n);
  }
}

void TFileStream::Close() {
  const HANDLE file = AsHandle(
      std::exchange(handle_, reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)));
  if (file == INVALID_HANDLE_VALUE) return;
  if (!::CloseHandle(file)) {
    throw EWriteError(QuotedFileMessage("Cannot write file", fileName_, LastErrorText()));
  }
}

void TFileStream::Discard() noexcept {
  const std::wstring name = ToSystemPath(fileName_);
  bool disk = false;
  const HANDLE file = AsHandle(
      std::exchange(handle_, reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)));
  if (file != INVALID_HANDLE_VALUE) {
    disk = ::GetFileType(file) == FILE_TYPE_DISK;
    ::CloseHandle(file);
  } else {
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    disk = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }
  if (disk) ::DeleteFileW(name.c_str());
}

}  // namespace surfex
