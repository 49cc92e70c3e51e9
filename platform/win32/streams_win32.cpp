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
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      if (valid()) ::CloseHandle(handle_);
      handle_ = other.release();
    }
    return *this;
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

namespace {

EFCreateError CannotCreate(std::string_view fileName, DWORD error) {
  return surfex::CannotCreate(fileName, SysErrorMessage(static_cast<int>(error)));
}

EWriteError CannotWrite(std::string_view fileName, DWORD error) {
  return EWriteError(QuotedFileMessage("Cannot write file", fileName, SysErrorMessage(static_cast<int>(error))));
}

// Another run replacing the same name holds the old file for a moment: its
// check of that file opens it unshared, and its replace keeps it open while
// the names change. Either refuses this run with one of these errors.
bool IsHeldByAnother(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
}

// A check lasts far less than the brief wait; a run whose new file lies
// beside the output is waited for up to the longest wait, as version-control
// tools wait for virus scanners and indexers. A program that keeps the
// output open is reported after the brief wait.
constexpr ULONGLONG kBriefWaitMs = 100;
constexpr ULONGLONG kLongestWaitMs = 2000;

// Whether a new file of another run for `target` lies beside it: a name of
// the provisional form other than `own`.
bool AnotherReplaceUnderway(std::string_view target, std::string_view own) {
  std::string pattern = ProvisionalPathBeside(target, 0);
  constexpr std::size_t kRandomDigits = 13;
  pattern.replace(pattern.size() - kRandomDigits, kRandomDigits, "*");
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW(ToSystemPath(pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  const std::string_view ownName = own.substr(own.find_last_of("\\/:") + 1);
  bool another = false;
  do {
    another = own.empty() || FromWide(found.cFileName) != ownName;
  } while (!another && ::FindNextFileW(search, &found));
  ::FindClose(search);
  return another;
}

// Calls `attempt`, which gives 0 or the system's error, again while the
// error is one another run's replace of `target` can cause and the wait is
// within bounds. Returns the last error.
template <typename Attempt>
DWORD RetryWhileAnotherReplaces(std::string_view target, std::string_view own, Attempt attempt) {
  const ULONGLONG start = ::GetTickCount64();
  DWORD pause = 1;
  for (;;) {
    const DWORD error = attempt();
    if (!IsHeldByAnother(error)) return error;
    const ULONGLONG waited = ::GetTickCount64() - start;
    if (waited >= kLongestWaitMs) return error;
    if (waited >= kBriefWaitMs && !AnotherReplaceUnderway(target, own)) return error;
    ::Sleep(pause);
    pause = std::min<DWORD>(pause * 2, 64);
  }
}

// While set, the system removes the file when its last handle closes, also
// when the process is killed. Needs the handle's DELETE access.
bool MarkForDeletion(HANDLE file, bool deleteOnClose) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = deleteOnClose ? TRUE : FALSE;
  return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Clears the hidden attribute the new file is made with; times stay.
bool Unhide(HANDLE file) {
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
}

}  // namespace

// Owns every file the stream makes from the moment it is made: whatever
// ends the stream early, the new file is closed and removed.
struct TFileStream::TState {
  std::string fileName;
  // The file that the new one replaces (the end of any chain of symbolic
  // links), and the new file's name; both empty when writing directly.
  std::string target;
  std::string provisional;
  // The new file's name as the system takes it, made before the file so
  // that removing it needs no memory.
  std::wstring provisionalPath;
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool deleteOnClose = false;
  std::uint64_t written = 0;

  TState() = default;
  TState(const TState&) = delete;
  TState& operator=(const TState&) = delete;
  ~TState() { Discard(); }

  // Returns whether the named file is written as it is.
  bool ProbeExisting(const std::optional<TFileIdentity>& mustNotBe);
  void CreateProvisional();
  void Replace();
  void Discard() noexcept;
};

// An existing file is opened first, shared with no other opener and without
// truncation, to tell whether it is the input and whether it may be written
// at all. Sets `target`; keeps the handle of a file that is not on disk.
bool TFileStream::TState::ProbeExisting(const std::optional<TFileIdentity>& mustNotBe) {
  target = fileName;
  const std::wstring path = ToSystemPath(fileName);
  ScopedHandle existing(INVALID_HANDLE_VALUE);
  const DWORD error = RetryWhileAnotherReplaces(fileName, {}, [&] {
    existing = ScopedHandle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
    return existing.valid() ? ERROR_SUCCESS : ::GetLastError();
  });
  if (error == ERROR_FILE_NOT_FOUND) return false;
  if (error != ERROR_SUCCESS) throw CannotCreate(fileName, error);

  const bool disk = ::GetFileType(existing.get()) == FILE_TYPE_DISK;
  if (mustNotBe && disk) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(existing.get(), &info)) throw CannotCreate(fileName, ::GetLastError());
    const TFileIdentity identity{info.dwVolumeSerialNumber,
                                 (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    if (*mustNotBe == identity) {
      throw CannotCreate(fileName, "It is the input file");
    }
  }
  if (!disk) {
    // Nothing to replace in one step: written as it is.
    handle = existing.release();
    return true;
  }
  // A symbolic link stays: the file it leads to is the one replaced, from
  // its own directory.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    const std::wstring final = FinalPath(existing.get());
    if (!final.empty()) target = FromWide(final);
  }
  return false;
}

// The new file beside the target, hidden while it is incomplete and marked
// for deletion, so that not even a killed process leaves it behind.
void TFileStream::TState::CreateProvisional() {
  std::string name;
  std::wstring path;
  HANDLE file = INVALID_HANDLE_VALUE;
  do {
    name = ProvisionalPathBeside(target, ProvisionalRandom());
    path = ToSystemPath(name);
    // Made known before it exists, so that no interruption can leave it.
    RemoveOnInterruption(name);
    // Others may only delete it, as the interruption handler does while it
    // is open.
    file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
  } while (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    RemoveOnInterruption({});
    throw CannotCreate(fileName, error);
  }
  handle = file;
  provisional = std::move(name);
  provisionalPath = std::move(path);
  // Where the system cannot mark it, the stream and the interruption
  // handler still remove it.
  deleteOnClose = MarkForDeletion(handle, true);
}

// Flushes, unhides and keeps the new file, closes it and moves it onto the
// target.
void TFileStream::TState::Replace() {
  // On disk before it takes the name, so that a crash after the move cannot
  // leave an empty or partial file there; a hidden output would look lost.
  if (!::FlushFileBuffers(handle)) {
    const DWORD error = ::GetLastError();
    Discard();
    throw CannotWrite(fileName, error);
  }
  if (const TFlushObserver observer = GetFlushObserver()) {
    observer(reinterpret_cast<std::intptr_t>(handle));
  }
  if (!Unhide(handle) || (deleteOnClose && !MarkForDeletion(handle, false))) {
    const DWORD error = ::GetLastError();
    Discard();
    throw CannotWrite(fileName, error);
  }
  deleteOnClose = false;
  if (!::CloseHandle(std::exchange(handle, INVALID_HANDLE_VALUE))) {
    const DWORD error = ::GetLastError();
    Discard();
    throw CannotWrite(fileName, error);
  }
  const std::wstring targetPath = ToSystemPath(target);
  const DWORD error = RetryWhileAnotherReplaces(target, provisional, [&] {
    return ::MoveFileExW(provisionalPath.c_str(), targetPath.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? ERROR_SUCCESS
               : ::GetLastError();
  });
  if (error != ERROR_SUCCESS) {
    Discard();
    throw CannotCreate(fileName, error);
  }
  provisional.clear();
  provisionalPath.clear();
  RemoveOnInterruption({});
}

void TFileStream::TState::Discard() noexcept {
  if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(std::exchange(handle, INVALID_HANDLE_VALUE));
  if (provisional.empty()) return;
  // Gone already when it was still marked for deletion.
  ::DeleteFileW(provisionalPath.c_str());
  provisional.clear();
  provisionalPath.clear();
  RemoveOnInterruption({});
}

TFileStream::TFileStream(std::string_view fileName, const std::optional<TFileIdentity>& mustNotBe)
    : state_(std::make_unique<TState>()) {
  state_->fileName = fileName;
  if (state_->ProbeExisting(mustNotBe)) return;
  state_->CreateProvisional();
}

TFileStream::~TFileStream() = default;

void TFileStream::Write(std::span<const std::uint8_t> bytes) {
  const TWriteObserver observer = GetWriteObserver();
  while (!bytes.empty()) {
    DWORD n = 0;
    const auto piece = static_cast<DWORD>(std::min(bytes.size(), kMaxTransfer));
    if (!::WriteFile(state_->handle, bytes.data(), piece, &n, nullptr) || n == 0) {
      const DWORD error = n == 0 && ::GetLastError() == ERROR_SUCCESS ? ERROR_DISK_FULL : ::GetLastError();
      throw CannotWrite(state_->fileName, error);
    }
    bytes = bytes.subspan(n);
    state_->written += n;
    if (observer != nullptr) observer(state_->written);
  }
}

void TFileStream::Close() {
  TState& state = *state_;
  if (state.handle == INVALID_HANDLE_VALUE) return;
  if (!state.provisional.empty()) {
    state.Replace();
    return;
  }
  if (!::CloseHandle(std::exchange(state.handle, INVALID_HANDLE_VALUE))) {
    throw CannotWrite(state.fileName, ::GetLastError());
  }
}

void TFileStream::Discard() noexcept { state_->Discard(); }

}  // namespace surfex
