#include <windows.h>

#include <algorithm>
#include <memory>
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
  void reset() {
    if (valid()) ::CloseHandle(release());
  }

 private:
  HANDLE handle_;
};

// The path of the file an open handle leads to, in the "\\?\" form; empty
// when the system cannot say.
std::wstring FinalPath(HANDLE file) {
  return QueryString([file](wchar_t* buffer, DWORD size) {
    return ::GetFinalPathNameByHandleW(file, buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  });
}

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

struct TFileStream::TState {
  std::string fileName;
  // The file that the new one replaces (the end of any chain of symbolic
  // links), and the new file's name; both empty when writing directly.
  std::string target;
  std::string provisional;
  std::intptr_t handle = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
  std::uint64_t written = 0;
};

TFileStream::TFileStream(std::string_view fileName, const std::optional<TFileIdentity>& mustNotBe)
    : state_(std::make_unique<TState>()) {
  state_->fileName = fileName;
  // An existing file is opened first, shared with no other opener and without
  // truncation, to tell whether it is the input and whether it may be written
  // at all.
  ScopedHandle existing(::CreateFileW(ToSystemPath(state_->fileName).c_str(), GENERIC_READ | GENERIC_WRITE,
                                      0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  std::string target = state_->fileName;
  if (existing.valid()) {
    const bool disk = ::GetFileType(existing.get()) == FILE_TYPE_DISK;
    if (mustNotBe && disk) {
      BY_HANDLE_FILE_INFORMATION info{};
      if (!::GetFileInformationByHandle(existing.get(), &info)) {
        throw EFCreateError(QuotedFileMessage("Cannot create file", state_->fileName, LastErrorText()));
      }
      const TFileIdentity identity{info.dwVolumeSerialNumber,
                                   (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
      if (*mustNotBe == identity) {
        throw EFCreateError(
            QuotedFileMessage("Cannot create file", state_->fileName, "It is the input file"));
      }
    }
    if (!disk) {
      // Nothing to replace in one step: written as it is.
      state_->handle = reinterpret_cast<std::intptr_t>(existing.release());
      return;
    }
    // A symbolic link stays: the file it leads to is the one replaced, from
    // its own directory.
    const DWORD attributes = ::GetFileAttributesW(ToSystemPath(state_->fileName).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      const std::wstring final = FinalPath(existing.get());
      if (!final.empty()) target = FromWide(final);
    }
  } else if (::GetLastError() != ERROR_FILE_NOT_FOUND) {
    throw EFCreateError(QuotedFileMessage("Cannot create file", state_->fileName, LastErrorText()));
  }
  existing.reset();

  std::string provisional;
  HANDLE file = INVALID_HANDLE_VALUE;
  do {
    provisional = ProvisionalPathBeside(target, ProvisionalRandom());
    // Made known before it exists, so that no interruption can leave it.
    RemoveOnInterruption(provisional);
    // Others may only delete it, as the interruption handler does while it
    // is open.
    file = ::CreateFileW(ToSystemPath(provisional).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  } while (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    RemoveOnInterruption({});
    throw EFCreateError(QuotedFileMessage("Cannot create file", state_->fileName,
                                          SysErrorMessage(static_cast<int>(error))));
  }
  state_->handle = reinterpret_cast<std::intptr_t>(file);
  state_->target = std::move(target);
  state_->provisional = std::move(provisional);
}

TFileStream::~TFileStream() { Discard(); }

void TFileStream::Write(std::span<const std::uint8_t> bytes) {
  const TWriteObserver observer = GetWriteObserver();
  while (!bytes.empty()) {
    DWORD n = 0;
    const auto piece = static_cast<DWORD>(std::min(bytes.size(), kMaxTransfer));
    if (!::WriteFile(AsHandle(state_->handle), bytes.data(), piece, &n, nullptr) || n == 0) {
      const DWORD error = n == 0 && ::GetLastError() == ERROR_SUCCESS ? ERROR_DISK_FULL
                                                                      : ::GetLastError();
      throw EWriteError(QuotedFileMessage("Cannot write file", state_->fileName,
                                          SysErrorMessage(static_cast<int>(error))));
    }
    bytes = bytes.subspan(n);
    state_->written += n;
    if (observer != nullptr) observer(state_->written);
  }
}

void TFileStream::Close() {
  const HANDLE file = AsHandle(
      std::exchange(state_->handle, reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)));
  if (file == INVALID_HANDLE_VALUE) return;
  // On disk before it takes the name, so that a crash after the move cannot
  // leave an empty or partial file there.
  if (!state_->provisional.empty() && !::FlushFileBuffers(file)) {
    const std::string reason = LastErrorText();
    ::CloseHandle(file);
    Discard();
    throw EWriteError(QuotedFileMessage("Cannot write file", state_->fileName, reason));
  }
  if (!::CloseHandle(file)) {
    const std::string reason = LastErrorText();
    Discard();
    throw EWriteError(QuotedFileMessage("Cannot write file", state_->fileName, reason));
  }
  if (state_->provisional.empty()) return;
  if (!::MoveFileExW(ToSystemPath(state_->provisional).c_str(), ToSystemPath(state_->target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const std::string reason = LastErrorText();
    Discard();
    throw EFCreateError(QuotedFileMessage("Cannot create file", state_->fileName, reason));
  }
  state_->provisional.clear();
  RemoveOnInterruption({});
}

void TFileStream::Discard() noexcept {
  const HANDLE file = AsHandle(
      std::exchange(state_->handle, reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)));
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  if (state_->provisional.empty()) return;
  ::DeleteFileW(ToSystemPath(state_->provisional).c_str());
  state_->provisional.clear();
  RemoveOnInterruption({});
}

}  // namespace surfex
