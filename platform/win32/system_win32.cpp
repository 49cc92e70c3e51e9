#include <windows.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cwchar>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/checked_memory.h"
#include "platform/command_line.h"
#include "platform/existence_rule.h"
#include "platform/path_names.h"
#include "platform/system.h"
#include "platform/win32/interruptions_win32.h"
#include "platform/win32/wide.h"
#include "platform/windows_path.h"

namespace surfex {

const std::string_view kPathDelimiters = "\\/:";
const std::string_view kPathSeparator = "\\";

namespace {

class TSystemExistenceProbe final : public TExistenceProbe {
 public:
  explicit TSystemExistenceProbe(std::wstring path) : path_(std::move(path)) {}

  TAttributes Attributes() override {
    const DWORD attributes = ::GetFileAttributesW(path_.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return {std::nullopt, ::GetLastError()};
    return {attributes, 0};
  }

  std::uint32_t OpenForReading() override {
    const HANDLE file = ::CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
    ::CloseHandle(file);
    return 0;
  }

  std::optional<std::uint32_t> SearchAttributes() override {
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW(path_.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return std::nullopt;
    ::FindClose(search);
    return found.dwFileAttributes;
  }

 private:
  std::wstring path_;
};

}  // namespace

std::string FirstCommandLineArgument(int, const char* const*) {
  // The run-time's argv is in the ANSI code page and follows other quoting
  // rules; the program's own rule reads the wide command line itself.
  return ParamStr(FromWide(::GetCommandLineW()), 1);
}

// Windows has no signal for a broken pipe or an oversize file: the write
// fails with an error.
void IgnoreWriteSignals() noexcept {}

namespace {

// The file an interruption removes. Its text lives in `removalStorage`,
// changed only while `removal` is null.
std::atomic<const wchar_t*> removal{nullptr};
std::wstring removalStorage;

// Held exclusively by THeldInterruptions; the handler waits for it.
SRWLOCK interruptionsHeld = SRWLOCK_INIT;
// Events that have come while held, or are being handled.
std::atomic<int> interruptionsComing{0};

}  // namespace

// Runs on a thread of its own. Returning FALSE lets the next handler, in the
// end the system's, end the process as the event would have.
BOOL WINAPI HandleConsoleEvent(DWORD) {
  interruptionsComing.fetch_add(1);
  ::AcquireSRWLockShared(&interruptionsHeld);
  ::ReleaseSRWLockShared(&interruptionsHeld);
  // The file is open for writing but shared for deletion: it goes when the
  // process ends and its handle closes.
  if (const wchar_t* path = removal.exchange(nullptr)) ::DeleteFileW(path);
  return FALSE;
}

namespace {

void InstallControlHandler() {
  static std::once_flag installed;
  std::call_once(installed, [] { ::SetConsoleCtrlHandler(HandleConsoleEvent, TRUE); });
}

}  // namespace

THeldInterruptions::THeldInterruptions() {
  InstallControlHandler();
  ::AcquireSRWLockExclusive(&interruptionsHeld);
}

THeldInterruptions::~THeldInterruptions() {
  ::ReleaseSRWLockExclusive(&interruptionsHeld);
  // An event that came meanwhile now ends the process, as it would have
  // then; the run goes no further. Should another handler keep the process
  // alive, the run goes on after a while.
  if (interruptionsComing.load() > 0) ::Sleep(10000);
}

void RemoveOnInterruption(std::string_view path) {
  InstallControlHandler();
  removal.store(nullptr);
  removalStorage = path.empty() ? std::wstring() : ToSystemPath(path);
  if (!path.empty()) removal.store(removalStorage.c_str());
}

bool FileExists(std::string_view path) {
  if (path.empty()) return false;
  TSystemExistenceProbe probe(ToSystemPath(path));
  return FileExistsByRule(probe);
}

std::string GetCurrentDir() {
  const std::wstring directory = QueryString([](wchar_t* buffer, DWORD size) {
    return ::GetCurrentDirectoryW(size, buffer);
  });
  // Without a directory to name, "." lets the creation of the output fail
  // where the user ran it instead of writing into the drive's root.
  return directory.empty() ? std::string(".") : FromWide(directory);
}

namespace {

// The variables whose names begin with "=": among them "=D:" and the like,
// in which the command interpreter keeps each drive's current directory.
std::vector<std::string> HiddenEnvironment() {
  std::vector<std::string> found;
  wchar_t* const block = ::GetEnvironmentStringsW();
  if (block == nullptr) return found;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    if (entry[0] == L'=') found.push_back(FromWide(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return found;
}

std::string FullPath(std::string_view path) {
  return FullWindowsPath(path, GetCurrentDir(), HiddenEnvironment());
}

}  // namespace

std::string ExpandFileName(std::string_view path) { return FullPath(path); }

std::wstring ToSystemPath(std::string_view fileName) { return ToWide(ExtendedLengthPath(FullPath(fileName))); }

std::string NameAsOpened(std::string_view path) { return WindowsNameAsOpened(path); }

std::string SysErrorMessage(int errorCode) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(errorCode), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message;
  if (n != 0 && text != nullptr) message.assign(text, n);
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() <= L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  return FromWide(message);
}

unsigned UsableProcessorCount() noexcept {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uintptr_t>(process)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Large pages on Windows need a privilege that a console program does not
// hold, and must be committed whole at allocation; the buffer keeps small pages.
void AdviseLargeBuffer(void*, std::size_t) noexcept {}

void ReleasePages(void* start, std::size_t bytes) noexcept {
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  // Both calls take every page a byte of the range touches: the range is cut
  // to whole pages first so that the neighbours' bytes are kept.
  const TPageRange pages = WholePagesInside(reinterpret_cast<std::uintptr_t>(start), bytes, info.dwPageSize);
  if (pages.Empty()) return;
  void* const base = reinterpret_cast<void*>(pages.begin);
  // The pages stay committed, so the heap that owns them is undisturbed;
  // their contents need not be kept, and unlocking pages that are not locked
  // takes them out of the working set now.
  if (::VirtualAlloc(base, pages.end - pages.begin, MEM_RESET, PAGE_NOACCESS) != nullptr) {
    ::VirtualUnlock(base, pages.end - pages.begin);
  }
}

std::uint64_t AvailableMemoryBytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return UINT64_MAX;
  // A 32-bit process is bounded by its own free address space first.
  return std::min<std::uint64_t>(status.ullAvailPageFile, status.ullAvailVirtual);
}

namespace {

// A module's file name without directory, in UTF-8, written into `out`;
// empty when the system cannot say or it does not fit. Allocates nothing.
std::string_view ModuleFileName(HMODULE module, std::span<char> out) noexcept {
  static wchar_t wide[32768];
  const DWORD n = ::GetModuleFileNameW(module, wide, static_cast<DWORD>(std::size(wide)));
  if (n == 0 || n >= std::size(wide)) return {};
  DWORD start = n;
  while (start > 0 && wide[start - 1] != L'\\' && wide[start - 1] != L'/' && wide[start - 1] != L':') {
    --start;
  }
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide + start, static_cast<int>(n - start),
                                         out.data(), static_cast<int>(out.size()), nullptr, nullptr);
  if (size <= 0) return {};
  return {out.data(), static_cast<std::size_t>(size)};
}

}  // namespace

std::optional<TModuleLocation> LocateCodeAddress(const void* address) noexcept {
  if (address == nullptr) return std::nullopt;
  MEMORY_BASIC_INFORMATION info{};
  if (::VirtualQuery(address, &info, sizeof info) == 0 || info.State != MEM_COMMIT ||
      info.AllocationBase == nullptr) {
    return std::nullopt;
  }
  static char name[4 * 32768];
  const std::string_view fileName =
      ModuleFileName(static_cast<HMODULE>(info.AllocationBase), name);
  if (fileName.empty()) return std::nullopt;
  const auto offset = reinterpret_cast<std::uintptr_t>(address) -
                      reinterpret_cast<std::uintptr_t>(info.AllocationBase);
  return TModuleLocation{fileName, offset};
}

std::string_view ExecutableFileName() {
  static const std::string name = [] {
    static char buffer[4 * 32768];
    const std::string_view found = ModuleFileName(nullptr, buffer);
    return found.empty() ? std::string("Surfex.exe") : std::string(found);
  }();
  return name;
}

namespace {

// UTF-16 units converted and written at a time; a unit takes at most three
// bytes in any OEM code page (UTF-8 included).
constexpr std::size_t kReportPieceUnits = 256;

bool WriteAllBytes(HANDLE handle, const char* bytes, DWORD size) noexcept {
  while (size > 0) {
    DWORD written = 0;
    if (!::WriteFile(handle, bytes, size, &written, nullptr) || written == 0) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

// A console shows every character the report holds, whatever its code page.
bool WriteConsoleUnits(HANDLE console, const wchar_t* units, DWORD size) noexcept {
  while (size > 0) {
    DWORD written = 0;
    if (!::WriteConsoleW(console, units, size, &written, nullptr) || written == 0) return false;
    units += written;
    size -= written;
  }
  return true;
}

// A file or a pipe gets the OEM code page's bytes. A character the code page
// lacks becomes "?", never a look-alike letter that would name another
// file; the UTF-8 code page lacks nothing and takes no such flags.
bool WriteOemUnits(HANDLE handle, const wchar_t* units, DWORD size) noexcept {
  char bytes[kReportPieceUnits * 3];
  const bool utf8 = ::GetOEMCP() == CP_UTF8;
  BOOL usedDefault = FALSE;
  int n = ::WideCharToMultiByte(CP_OEMCP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, units, static_cast<int>(size), bytes,
                                static_cast<int>(sizeof bytes), utf8 ? nullptr : "?",
                                utf8 ? nullptr : &usedDefault);
  if (n <= 0 && ::GetLastError() == ERROR_INVALID_FLAGS) {
    n = ::WideCharToMultiByte(CP_OEMCP, 0, units, static_cast<int>(size), bytes, static_cast<int>(sizeof bytes),
                              nullptr, nullptr);
  }
  return n > 0 && WriteAllBytes(handle, bytes, static_cast<DWORD>(n));
}

}  // namespace

// Converts in pieces on the stack: the last-chance handler calls this when
// memory has run out.
void WriteStdErr(std::string_view text) noexcept {
  const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  const bool console = ::GetConsoleMode(handle, &mode) != 0;
  char16_t units[kReportPieceUnits];
  while (!text.empty()) {
    const TUtf16Piece piece = Wtf8ToUtf16Piece(text, units);
    if (piece.bytes == 0) return;
    text.remove_prefix(piece.bytes);
    const auto* wide = reinterpret_cast<const wchar_t*>(units);
    const auto size = static_cast<DWORD>(piece.units);
    if (!(console ? WriteConsoleUnits(handle, wide, size) : WriteOemUnits(handle, wide, size))) return;
  }
}

std::optional<TFileIdentity> GetFileIdentity(std::string_view path) {
  const HANDLE file = ::CreateFileW(ToSystemPath(path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(file, &info) != 0;
  ::CloseHandle(file);
  if (!known) return std::nullopt;
  return TFileIdentity{info.dwVolumeSerialNumber,
                       (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

}  // namespace surfex
