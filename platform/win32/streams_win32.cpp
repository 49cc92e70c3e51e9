#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/exceptions.h"
#include "platform/path_names.h"
#include "platform/stream_messages.h"
#include "platform/streams.h"
#include "platform/win32/interruptions_win32.h"
#include "platform/win32/wide.h"
#include "platform/windows_replace_rule.h"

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

// The system's folder for temporary files, ending in a separator; empty
// when it cannot say.
std::string TemporaryDirectory() {
  return FromWide(QueryString([](wchar_t* buffer, DWORD size) { return ::GetTempPathW(size, buffer); }));
}

// Where the new file for `target` is made: beside it when it takes the
// target's name, in the temporary folder when it is copied over the target.
std::string ProvisionalPathFor(std::string_view target, TReplaceWay way, std::uint64_t random) {
  if (way == TReplaceWay::kRename) return ProvisionalPathBeside(target, random);
  return ProvisionalPathBeside(TemporaryDirectory() + std::string(ExtractFileName(target, kPathDelimiters)), random);
}

// Whether a new file of another run for `target` exists, beside it or in
// the temporary folder: a name of the provisional form other than `own`. A
// run on a file of the same name elsewhere only makes this run wait longer.
bool AnotherReplaceUnderway(std::string_view target, std::string_view own) {
  const std::string_view ownName = own.substr(own.find_last_of("\\/:") + 1);
  for (const TReplaceWay way : {TReplaceWay::kRename, TReplaceWay::kInPlace}) {
    std::string pattern = ProvisionalPathFor(target, way, 0);
    constexpr std::size_t kRandomDigits = 13;
    pattern.replace(pattern.size() - kRandomDigits, kRandomDigits, "*");
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW(ToSystemPath(pattern).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) continue;
    bool another = false;
    do {
      another = own.empty() || FromWide(found.cFileName) != ownName;
    } while (!another && ::FindNextFileW(search, &found));
    ::FindClose(search);
    if (another) return true;
  }
  return false;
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

// Sets the file's attributes; its times stay.
bool SetAttributes(HANDLE file, DWORD attributes) {
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = attributes;
  return ::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
}

// Whether the file has streams besides its unnamed one. A file system
// without streams refuses the question: none.
bool HasNamedStreams(HANDLE file) {
  alignas(FILE_STREAM_INFO) std::uint8_t buffer[4096];
  if (!::GetFileInformationByHandleEx(file, FileStreamInfo, buffer, sizeof buffer)) {
    return ::GetLastError() == ERROR_MORE_DATA;
  }
  constexpr std::wstring_view kUnnamed = L"::$DATA";
  for (std::size_t at = 0;;) {
    const auto* entry = reinterpret_cast<const FILE_STREAM_INFO*>(buffer + at);
    const std::wstring_view name(entry->StreamName, entry->StreamNameLength / sizeof(wchar_t));
    if (name != kUnnamed) return true;
    if (entry->NextEntryOffset == 0) return false;
    at += entry->NextEntryOffset;
    if (at + sizeof(FILE_STREAM_INFO) > sizeof buffer) return true;
  }
}

// The finished file copied over the existing one through their handles.
class TInPlaceCopierWin32 final : public TInPlaceCopier {
 public:
  TInPlaceCopierWin32(HANDLE from, HANDLE to) : from_(from), to_(to) {}

  bool ReadNew(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    while (!buffer.empty()) {
      OVERLAPPED at = At(offset);
      DWORD n = 0;
      const auto piece = static_cast<DWORD>(std::min(buffer.size(), kMaxTransfer));
      if (!::ReadFile(from_, buffer.data(), piece, &n, &at)) return Failed(::GetLastError());
      if (n == 0) return Failed(ERROR_HANDLE_EOF);
      buffer = buffer.subspan(n);
      offset += n;
    }
    return true;
  }
  bool WriteOld(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      OVERLAPPED at = At(offset);
      DWORD n = 0;
      const auto piece = static_cast<DWORD>(std::min(bytes.size(), kMaxTransfer));
      if (!::WriteFile(to_, bytes.data(), piece, &n, &at)) return Failed(::GetLastError());
      if (n == 0) return Failed(ERROR_DISK_FULL);
      bytes = bytes.subspan(n);
      offset += n;
    }
    return true;
  }
  bool Cut(std::uint64_t length) override {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    return ::SetFileInformationByHandle(to_, FileEndOfFileInfo, &end, sizeof end) || Failed(::GetLastError());
  }
  bool Flush() override { return ::FlushFileBuffers(to_) || Failed(::GetLastError()); }

  // The first failure's error.
  DWORD error() const { return error_; }

 private:
  static OVERLAPPED At(std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
  }
  bool Failed(DWORD error) {
    if (error_ == ERROR_SUCCESS) error_ = error;
    return false;
  }

  HANDLE from_;
  HANDLE to_;
  DWORD error_ = ERROR_SUCCESS;
};

// Pieces of the in-place copy: large enough that the copy costs little next
// to the conversion.
constexpr std::size_t kCopyPiece = std::size_t{1} << 20;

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
  TReplaceWay way = TReplaceWay::kRename;
  // The existing file's attributes; nothing when there is none.
  std::optional<std::uint32_t> oldAttributes;

  TState() = default;
  TState(const TState&) = delete;
  TState& operator=(const TState&) = delete;
  ~TState() { Discard(); }

  // Returns whether the named file is written as it is.
  bool ProbeExisting(const std::optional<TFileIdentity>& mustNotBe);
  void CreateProvisional();
  void Replace();
  void CopyInPlace();
  std::string KeepAside() noexcept;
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

  if (::GetFileType(existing.get()) != FILE_TYPE_DISK) {
    // Nothing to replace in one step: written as it is.
    handle = existing.release();
    return true;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(existing.get(), &info)) throw CannotCreate(fileName, ::GetLastError());
  const TFileIdentity identity{info.dwVolumeSerialNumber,
                               (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  if (mustNotBe && *mustNotBe == identity) {
    throw CannotCreate(fileName, "It is the input file");
  }
  oldAttributes = info.dwFileAttributes;
  way = ChooseReplaceWay({info.dwFileAttributes, info.nNumberOfLinks, HasNamedStreams(existing.get())});
  // A symbolic link stays: the file it leads to is the one replaced, from
  // its own directory.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    const std::wstring final = FinalPath(existing.get());
    if (!final.empty()) target = FromWide(final);
  }
  return false;
}

// The new file, beside the target or in the temporary folder, hidden while
// it is incomplete and marked for deletion, so that not even a killed
// process leaves it behind.
void TFileStream::TState::CreateProvisional() {
  std::string name;
  std::wstring path;
  HANDLE file = INVALID_HANDLE_VALUE;
  do {
    name = ProvisionalPathFor(target, way, ProvisionalRandom());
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
    if (way == TReplaceWay::kInPlace) throw surfex::CannotCreate(name, SysErrorMessage(static_cast<int>(error)));
    throw CannotCreate(fileName, error);
  }
  handle = file;
  provisional = std::move(name);
  provisionalPath = std::move(path);
  // Where the system cannot mark it, the stream and the interruption
  // handler still remove it.
  deleteOnClose = MarkForDeletion(handle, true);
}

// Flushes the new file, gives it the attributes it keeps, closes it and
// moves it onto the target.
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
  if (!SetAttributes(handle, ReplacementAttributes(oldAttributes.value_or(0))) ||
      (deleteOnClose && !MarkForDeletion(handle, false))) {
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

// Flushes the whole new file, then copies it over the target, which stays
// the same file. Interruptions wait for the copy, the cut and the flush. On a
// failure the new file is kept under a visible name in the temporary folder,
// and the report says where and whether the target's old content is whole.
void TFileStream::TState::CopyInPlace() {
  if (!::FlushFileBuffers(handle)) {
    const DWORD error = ::GetLastError();
    Discard();
    throw CannotWrite(fileName, error);
  }
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::clamp<std::uint64_t>(written, 1, kCopyPiece)));
  // Unshared while it is written, so that two runs never copy over it at
  // once, nor does a replace of another run take its name meanwhile.
  const std::wstring targetPath = ToSystemPath(target);
  ScopedHandle existing(INVALID_HANDLE_VALUE);
  const DWORD openError = RetryWhileAnotherReplaces(target, provisional, [&] {
    existing = ScopedHandle(::CreateFileW(targetPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return existing.valid() ? ERROR_SUCCESS : ::GetLastError();
  });
  if (openError != ERROR_SUCCESS) {
    Discard();
    throw CannotCreate(fileName, openError);
  }
  LARGE_INTEGER oldSize{};
  if (!::GetFileSizeEx(existing.get(), &oldSize)) {
    const DWORD error = ::GetLastError();
    Discard();
    throw CannotWrite(fileName, error);
  }

  const THeldInterruptions held;
  if (const TFlushObserver observer = GetFlushObserver()) {
    observer(reinterpret_cast<std::intptr_t>(handle));
  }
  TInPlaceCopierWin32 copier(handle, existing.get());
  const TInPlaceResult result =
      CopyOverRoomFirst(copier, static_cast<std::uint64_t>(oldSize.QuadPart), written, buffer);
  if (result == TInPlaceResult::kDone) {
    // Marked for backups, as any file written to is.
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(existing.get(), &info)) {
      SetAttributes(existing.get(), InPlaceAttributes(info.dwFileAttributes));
    }
    Discard();
    return;
  }
  std::string message = QuotedFileMessage("Cannot write file", fileName,
                                          SysErrorMessage(static_cast<int>(copier.error())));
  existing = ScopedHandle(INVALID_HANDLE_VALUE);
  const std::string kept = KeepAside();
  if (result == TInPlaceResult::kDamaged) {
    message += kept.empty() ? ". The file is damaged"
                            : ". The file is damaged; the whole PNG is kept in \"" + kept + "\"";
  } else if (!kept.empty()) {
    message += ". The whole PNG is kept in \"" + kept + "\"";
  }
  Discard();
  throw EWriteError(message);
}

// Lets the finished new file stay, under a visible name in its folder
// ("pic.png" gives "pic.png.surfex-XXXXXXXXXXXXX.png") where it can be had;
// its path, or nothing when it cannot be kept.
std::string TFileStream::TState::KeepAside() noexcept {
  try {
    if (deleteOnClose && !MarkForDeletion(handle, false)) return {};
    deleteOnClose = false;
    SetAttributes(handle, kAttributeArchive);
    ::CloseHandle(std::exchange(handle, INVALID_HANDLE_VALUE));
    std::string kept = provisional;
    const std::string_view leaf = ExtractFileName(target, kPathDelimiters);
    for (int tries = 0; tries < 100; ++tries) {
      const std::string visible = ProvisionalFileName(leaf, ProvisionalRandom()).substr(1) + ".png";
      const std::string_view own = ExtractFileName(provisional, kPathDelimiters);
      const std::string path = provisional.substr(0, provisional.size() - own.size()) + visible;
      if (::MoveFileExW(provisionalPath.c_str(), ToSystemPath(path).c_str(), 0)) {
        kept = path;
        break;
      }
      if (::GetLastError() != ERROR_ALREADY_EXISTS && ::GetLastError() != ERROR_FILE_EXISTS) break;
    }
    provisional.clear();
    provisionalPath.clear();
    RemoveOnInterruption({});
    return kept;
  } catch (...) {
    return {};
  }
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
    if (state.way == TReplaceWay::kInPlace) {
      state.CopyInPlace();
    } else {
      state.Replace();
    }
    return;
  }
  if (!::CloseHandle(std::exchange(state.handle, INVALID_HANDLE_VALUE))) {
    throw CannotWrite(state.fileName, ::GetLastError());
  }
}

void TFileStream::Discard() noexcept { state_->Discard(); }

}  // namespace surfex
