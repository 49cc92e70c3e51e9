#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/checked_memory.h"
#include "platform/command_line.h"
#include "platform/exceptions.h"
#include "platform/path_names.h"
#include "platform/posix/interruptions_posix.h"
#include "platform/system.h"

namespace surfex {

const std::string_view kPathDelimiters = "/";
const std::string_view kPathSeparator = "/";

std::string FirstCommandLineArgument(int argc, const char* const* argv) {
  return FirstArgument(argc, argv);
}

void IgnoreWriteSignals() noexcept {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

namespace {

// Every signal that can be caught and whose default action ends the process,
// but for those that report a fault of the program itself (SEGV, BUS, ...)
// and SIGPIPE and SIGXFSZ, which are ignored (IgnoreWriteSignals).
constexpr int kInterruptions[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGUSR1,
                                  SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF};

// The file an interruption removes. Its text lives in `removalStorage`,
// changed only while `removal` is null, so the handler reads a whole name.
std::atomic<const char*> removal{nullptr};
std::string removalStorage;
static_assert(std::atomic<const char*>::is_always_lock_free, "read by a signal handler");

// 0, or kHeld while interruptions are held, with the number of the first
// that came meanwhile in the bits below. One word, so that a signal either
// finds the hold and leaves its number, or finds none and acts.
constexpr int kHeld = 1 << 16;
std::atomic<int> held{0};
static_assert(std::atomic<int>::is_always_lock_free, "changed by a signal handler");

void RemoveAndEnd(int signal) {
  if (const char* path = removal.exchange(nullptr)) ::unlink(path);
  ::signal(signal, SIG_DFL);
  // Delivered once the handler returns (or at once outside it), now with the
  // default action.
  ::raise(signal);
}

extern "C" void RemoveAndRaise(int signal) {
  const int savedErrno = errno;
  int expected = kHeld;
  if (!held.compare_exchange_strong(expected, kHeld | signal) && expected == 0) {
    RemoveAndEnd(signal);
  }
  errno = savedErrno;
}

void InstallInterruptionHandlers() {
  for (const int signal : kInterruptions) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = RemoveAndRaise;
    sigemptyset(&action.sa_mask);
    for (const int other : kInterruptions) sigaddset(&action.sa_mask, other);
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace

void RemoveOnInterruption(std::string_view path) {
  static std::once_flag installed;
  std::call_once(installed, InstallInterruptionHandlers);
  removal.store(nullptr);
  removalStorage.assign(path);
  if (!path.empty()) removal.store(removalStorage.c_str());
}

namespace posix {

THeldInterruptions::THeldInterruptions() noexcept { held.store(kHeld); }

THeldInterruptions::~THeldInterruptions() {
  const int waiting = held.exchange(0) & (kHeld - 1);
  if (waiting != 0) RemoveAndEnd(waiting);
}

}  // namespace posix

bool FileExists(std::string_view path) {
  if (path.empty()) return false;
  const std::string name(path);
  struct stat target {};
  if (::stat(name.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return false;
  struct stat entry {};
  if (::lstat(name.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    ::close(fd);
  }
  return true;
}

std::string GetCurrentDir() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    // With the directory gone there is no place to name; "." lets the
    // creation of the output fail there instead of writing elsewhere.
    if (errno != ERANGE) return ".";
    buffer.resize(buffer.size() * 2);
  }
}

std::string ExpandFileName(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string full = GetCurrentDir();
  if (full == ".") {
    // The directory has no name any more: the name as the user gave it.
    while (path.size() > 2 && path.substr(0, 2) == "./") path.remove_prefix(2);
    return std::string(path);
  }
  if (full.empty() || full.back() != '/') full += '/';
  full += path;
  return full;
}

std::string NameAsOpened(std::string_view path) { return std::string(path); }

std::string SysErrorMessage(int errorCode) {
  char buffer[256];
  const char* text = ::strerror_r(errorCode, buffer, sizeof buffer);
  return TrimSysErrorText(text != nullptr ? text : "");
}

unsigned UsableProcessorCount() noexcept {
#ifdef __linux__
  // Linux tells the affinity a launcher set; elsewhere every processor counts.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

void AdviseLargeBuffer(void* start, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  // Only the whole large pages inside the buffer: advice must not reach the
  // neighbours' memory. The advice is made once, before the first touch; a
  // system with transparent huge pages off or unavailable ignores it.
  constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
  const auto first = reinterpret_cast<std::uintptr_t>(start);
  if (bytes < kLargePage || first > std::numeric_limits<std::uintptr_t>::max() - bytes) return;
  const std::uintptr_t begin = (first + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t end = (first + bytes) & ~(kLargePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)start;
  (void)bytes;
#endif
}

void ReleasePages(void* start, std::size_t bytes) noexcept {
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return;
  const TPageRange pages =
      WholePagesInside(reinterpret_cast<std::uintptr_t>(start), bytes, static_cast<std::uintptr_t>(pageSize));
  // Private anonymous memory, as every heap buffer of this size is: the
  // pages are freed now and read as zeros if touched again.
  if (!pages.Empty()) ::madvise(reinterpret_cast<void*>(pages.begin), pages.end - pages.begin, MADV_DONTNEED);
}

namespace {

// The value of `key` ("MemAvailable:") in /proc/meminfo's text, in bytes.
std::optional<std::uint64_t> MeminfoBytes(std::string_view text, std::string_view key) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key)) continue;
    std::uint64_t kib = 0;
    std::size_t i = key.size();
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t digits = i;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      if (kib > std::numeric_limits<std::uint64_t>::max() / 10240) return std::nullopt;
      kib = kib * 10 + static_cast<unsigned>(line[i] - '0');
    }
    if (i == digits) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t AvailableMemoryBytes() {
  // Linux's account of reclaimable memory; elsewhere the free pages alone.
  // Read with read(2): the file is a page or two, which a stream took a
  // hundred thousand instructions to parse.
  char text[8192];
  std::size_t size = 0;
  const int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    for (ssize_t n; size < sizeof text && (n = ::read(fd, text + size, sizeof text - size)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        size = 0;
        break;
      }
      size += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  const std::string_view meminfo(text, size);
  std::optional<std::uint64_t> available = MeminfoBytes(meminfo, "MemAvailable:");
  const std::uint64_t swapFree = MeminfoBytes(meminfo, "SwapFree:").value_or(0);
  if (!available) {
    const long pages = ::sysconf(_SC_AVPHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return std::numeric_limits<std::uint64_t>::max();
    available = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  }
  std::uint64_t limit =
      swapFree > std::numeric_limits<std::uint64_t>::max() - *available ? std::numeric_limits<std::uint64_t>::max()
                                                                      : *available + swapFree;
  struct rlimit as {};
  if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY &&
      static_cast<std::uint64_t>(as.rlim_cur) < limit) {
    limit = static_cast<std::uint64_t>(as.rlim_cur);
  }
  return limit;
}

std::optional<TModuleLocation> LocateCodeAddress(const void* address) noexcept {
  Dl_info info{};
  if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fbase == nullptr) {
    return std::nullopt;
  }
  const auto offset = reinterpret_cast<std::uintptr_t>(address) -
                      reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  // The main program is named by the name it was started under; the file on
  // disk is what the report means.
  Dl_info self{};
  if (::dladdr(reinterpret_cast<const void*>(&LocateCodeAddress), &self) != 0 &&
      self.dli_fbase == info.dli_fbase) {
    return TModuleLocation{ExecutableFileName(), offset};
  }
  if (info.dli_fname == nullptr || info.dli_fname[0] == '\0') return std::nullopt;
  // The loader keeps dli_fname for as long as the module stays loaded.
  return TModuleLocation{ExtractFileName(info.dli_fname, kPathDelimiters), offset};
}

std::string_view ExecutableFileName() {
  // Kept in fixed storage: the last-chance report asks for it when memory
  // may have run out.
  static char name[NAME_MAX + 1];
  static const std::size_t length = [] {
    char path[PATH_MAX];
    // Linux names the running program here; elsewhere the default name.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    std::string_view found = "surfex";
    if (n > 0 && static_cast<std::size_t>(n) < sizeof path) {
      found = ExtractFileName(std::string_view(path, static_cast<std::size_t>(n)), kPathDelimiters);
    }
    const std::size_t kept = std::min(found.size(), sizeof name - 1);
    std::memcpy(name, found.data(), kept);
    return kept;
  }();
  return {name, length};
}

void WriteStdErr(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<TFileIdentity> GetFileIdentity(std::string_view path) {
  const std::string name(path);
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return std::nullopt;
  return TFileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace surfex
