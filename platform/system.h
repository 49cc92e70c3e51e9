#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The operating-system services the program rests on. Each platform has its
// own implementation beside this header (posix/, win32/); everything above
// this seam is portable.
namespace surfex {

// Characters that separate directories in a path name on this platform.
extern const std::string_view kPathDelimiters;
// The separator put between the current directory and the output name.
extern const std::string_view kPathSeparator;

// The program's first argument, as the platform hands it over: taken from
// `argv` where the system has already cut the command line into arguments,
// and by the command-line rule (ParamStr) from the process's whole command
// line where it has not.
std::string FirstCommandLineArgument(int argc, const char* const* argv);

// Makes a write to a pipe or socket whose reader has gone, or past the
// file-size limit, fail with an error instead of ending the process, so it is
// reported like any failed write.
void IgnoreWriteSignals() noexcept;

// While `path` is set, an interruption removes that file and then ends the
// process as the interruption would have: on POSIX every signal that can be
// caught and whose default ends the process (INT, TERM, HUP, QUIT, USR1,
// USR2, ALRM, XCPU, VTALRM, PROF), on Windows Ctrl-C, Ctrl-Break and the
// console closing. An empty path withdraws it; the first call installs the
// handlers. One path at a time; an interruption that the process was started
// to ignore stays ignored.
void RemoveOnInterruption(std::string_view path);

// A test seam: when set, called by the file stream after each piece it has
// written, with the bytes written so far, so that a test can hold a save at a
// known point. The program never sets it.
using TWriteObserver = void (*)(std::uint64_t written);
void SetWriteObserver(TWriteObserver observer) noexcept;
TWriteObserver GetWriteObserver() noexcept;

// A test seam: when set, called by the file stream right after it has
// flushed a finished file to disk, with the system's handle of that file,
// before the file takes the output's name. The program never sets it.
using TFlushObserver = void (*)(std::intptr_t handle);
void SetFlushObserver(TFlushObserver observer) noexcept;
TFlushObserver GetFlushObserver() noexcept;

// Whether `path` names an existing file: an entry that resolves to a regular
// file. A symbolic link counts only when its target can be opened for
// reading. Directories, FIFOs, devices and sockets do not count.
bool FileExists(std::string_view path);

// The name of the file the system opens for `path`. Windows drops trailing
// dots and spaces from the last component ("tex.dds." opens "tex.dds"); POSIX
// takes every name as it is.
std::string NameAsOpened(std::string_view path);

// The current working directory, as the system reports it.
std::string GetCurrentDir();

// `path` made absolute against the current directory.
std::string ExpandFileName(std::string_view path);

// The system's text for an error code, without trailing spaces, control
// characters and full stops.
std::string SysErrorMessage(int errorCode);

// Processors this process may run on (its affinity, which a launcher such
// as taskset may have narrowed), at least 1.
unsigned UsableProcessorCount() noexcept;

// Bytes of memory the system can give this process now (physical memory that
// is free or reclaimable, plus free swap, bounded by the address-space limit).
std::uint64_t AvailableMemoryBytes();

// A hint for a large buffer not yet touched: back it with large pages where
// the system offers them on request, so that first touching it takes one
// fault per large page instead of one per small page. Nothing changes when
// the system declines or has no such pages.
void AdviseLargeBuffer(void* start, std::size_t bytes) noexcept;

// Gives the memory of the whole pages inside [start, start + bytes) back to
// the system: the caller will not read those bytes again, and their contents
// are lost (reading them afterwards gives unspecified bytes; writing makes
// them the process's again). The bytes of partial pages at either end are
// kept. Calls for ranges that do not overlap may run on several threads.
void ReleasePages(void* start, std::size_t bytes) noexcept;

// The module holding a code address: its file name without directory, and the
// address's offset from the module's load address. Nothing when the address
// does not lie in a module whose file name can be had. Allocates nothing once
// ExecutableFileName has been called: the name it gives lives as long as the
// process, so the last-chance handler can ask when memory has run out.
struct TModuleLocation {
  std::string_view fileName;
  std::uintptr_t offset;
};
std::optional<TModuleLocation> LocateCodeAddress(const void* address) noexcept;

// File name, without directory, of the running executable: worked out on the
// first call and kept, so that later calls allocate nothing.
std::string_view ExecutableFileName();

// Writes all of `text` (UTF-8) to standard error, in the encoding the system
// uses there, ignoring failures. Allocates nothing.
void WriteStdErr(std::string_view text) noexcept;

// Identity of an opened or named file, equal for two names of the same file.
struct TFileIdentity {
  std::uint64_t volume;
  std::uint64_t index;
  friend bool operator==(const TFileIdentity&, const TFileIdentity&) = default;
};
std::optional<TFileIdentity> GetFileIdentity(std::string_view path);

}  // namespace surfex
