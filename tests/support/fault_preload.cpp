// Loaded into the converter with LD_PRELOAD by the save tests, to make the
// system fail where a test asks:
//   SURFEX_FAIL_ALLOCATIONS_FROM=N  every allocation from the Nth on fails,
//                                   as when memory runs out for good;
//   SURFEX_FAIL_PWRITE=N            every pwrite from the Nth on fails
//                                   with ENOSPC (the copy over a file
//                                   written in place);
//   SURFEX_REFUSE_FALLOCATE=1       fallocate is not supported;
//   SURFEX_REFUSE_TMPFILE=1         no file system makes unnamed files;
//   SURFEX_FAIL_RENAME=E            renameat fails with errno E;
//   SURFEX_RAISE_AT_PWRITE=N:S      signal S is raised just before the
//                                   Nth pwrite (SIGSTOP holds the run
//                                   there, SIGINT interrupts it);
//   SURFEX_RAISE_AFTER_FDATASYNC=N:S  likewise just after the Nth
//                                   fdatasync;
//   SURFEX_TRACE=PATH               each pwrite, ftruncate, fdatasync and
//                                   renameat is appended to PATH as a line:
//                                   the call and the inode of its file;
//   SURFEX_COUNT_ALLOCATIONS=PATH   the number of allocations made is
//                                   written to PATH when the process ends.
// glibc's own allocator does the work; this only counts and refuses.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<unsigned long> allocations{0};
std::atomic<bool> armed{false};

unsigned long FailFrom() {
  static const unsigned long from = [] {
    const char* text = std::getenv("SURFEX_FAIL_ALLOCATIONS_FROM");
    return text == nullptr ? 0ul : std::strtoul(text, nullptr, 10);
  }();
  return from;
}

bool Refuse() {
  if (!armed.load()) return false;
  const unsigned long n = allocations.fetch_add(1) + 1;
  const unsigned long from = FailFrom();
  if (from == 0 || n < from) return false;
  errno = ENOMEM;
  return true;
}

unsigned long NumberFrom(const char* name) {
  const char* text = std::getenv(name);
  return text == nullptr ? 0ul : std::strtoul(text, nullptr, 10);
}

// "N:S": signal S at the Nth call; at 0 for none.
struct TRaise {
  unsigned long at = 0;
  int signal = 0;
};

TRaise RaiseFrom(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return {};
  char* end = nullptr;
  TRaise hook;
  hook.at = std::strtoul(text, &end, 10);
  if (*end == ':') hook.signal = static_cast<int>(std::strtol(end + 1, nullptr, 10));
  return hook;
}

void Trace(const char* call, int fd) {
  static const char* path = std::getenv("SURFEX_TRACE");
  if (path == nullptr) return;
  struct stat st {};
  unsigned long inode = 0;
  if (fd >= 0 && ::fstat(fd, &st) == 0) inode = static_cast<unsigned long>(st.st_ino);
  char line[64];
  const int length = std::snprintf(line, sizeof line, "%s %lu\n", call, inode);
  const int out = static_cast<int>(
      ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (out < 0) return;
  if (::write(out, line, static_cast<std::size_t>(length)) != length) {
    // The test finds the line missing and says so.
  }
  ::close(out);
}

// The functions the wrappers below stand in front of, looked up before the
// program starts (the lookup may allocate, which a test may be refusing).
struct TReal {
  ssize_t (*pwrite)(int, const void*, std::size_t, off_t);
  ssize_t (*pwrite64)(int, const void*, std::size_t, off64_t);
  int (*fdatasync)(int);
  int (*ftruncate)(int, off_t);
  int (*ftruncate64)(int, off64_t);
  int (*fallocate)(int, int, off_t, off_t);
  int (*fallocate64)(int, int, off64_t, off64_t);
  int (*renameat)(int, const char*, int, const char*);
  int (*openat)(int, const char*, int, ...);
  int (*openat64)(int, const char*, int, ...);
};
TReal real{};

template <typename Function>
void FindNext(Function& function, const char* name) {
  function = reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

void FindReal() {
  FindNext(real.pwrite, "pwrite");
  FindNext(real.pwrite64, "pwrite64");
  FindNext(real.fdatasync, "fdatasync");
  FindNext(real.ftruncate, "ftruncate");
  FindNext(real.ftruncate64, "ftruncate64");
  FindNext(real.fallocate, "fallocate");
  FindNext(real.fallocate64, "fallocate64");
  FindNext(real.renameat, "renameat");
  FindNext(real.openat, "openat");
  FindNext(real.openat64, "openat64");
}

// The checks before each pwrite: false, with errno set, for one that is to
// fail.
bool PwriteGoesAhead(int fd) {
  static const unsigned long failFrom = NumberFrom("SURFEX_FAIL_PWRITE");
  static const TRaise hook = RaiseFrom("SURFEX_RAISE_AT_PWRITE");
  static std::atomic<unsigned long> calls{0};
  const unsigned long n = calls.fetch_add(1) + 1;
  if (hook.at == n) ::raise(hook.signal);
  if (failFrom != 0 && n >= failFrom) {
    errno = ENOSPC;
    return false;
  }
  Trace("pwrite", fd);
  return true;
}

bool FallocateRefused() {
  static const bool refuse = std::getenv("SURFEX_REFUSE_FALLOCATE") != nullptr;
  if (refuse) errno = EOPNOTSUPP;
  return refuse;
}

bool UnnamedRefused(int flags) {
  static const bool refuse = std::getenv("SURFEX_REFUSE_TMPFILE") != nullptr;
  if (!refuse || (flags & O_TMPFILE) != O_TMPFILE) return false;
  errno = EOPNOTSUPP;
  return true;
}

// The mode argument of an open call, which only a call that may create a
// file passes.
#define SURFEX_OPEN_MODE(flags, mode)                                        \
  if (((flags) & O_CREAT) != 0 || ((flags) & O_TMPFILE) == O_TMPFILE) {      \
    va_list arguments;                                                      \
    va_start(arguments, flags);                                             \
    (mode) = static_cast<mode_t>(va_arg(arguments, unsigned));              \
    va_end(arguments);                                                      \
  }

// Run after the libraries' own start-up and before the program's: what is
// counted is the program's doing.
__attribute__((constructor)) void StartCounting() {
  FindReal();
  allocations.store(0);
  armed.store(true);
}

__attribute__((destructor)) void WriteCount() {
  const char* path = std::getenv("SURFEX_COUNT_ALLOCATIONS");
  if (path == nullptr) return;
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%lu\n", allocations.load());
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::write(fd, text, static_cast<std::size_t>(length)) != length) {
    // The test finds the count missing and says so.
  }
  ::close(fd);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return Refuse() ? nullptr : __libc_malloc(size); }

void* calloc(std::size_t count, std::size_t size) {
  return Refuse() ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) {
  return Refuse() ? nullptr : __libc_realloc(pointer, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  return Refuse() ? nullptr : __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return Refuse() ? nullptr : __libc_memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
  if (Refuse()) return ENOMEM;
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) return ENOMEM;
  *result = pointer;
  return 0;
}

ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset) {
  return PwriteGoesAhead(fd) ? real.pwrite(fd, buffer, count, offset) : -1;
}

ssize_t pwrite64(int fd, const void* buffer, std::size_t count, off64_t offset) {
  return PwriteGoesAhead(fd) ? real.pwrite64(fd, buffer, count, offset) : -1;
}

int fdatasync(int fd) {
  static const TRaise hook = RaiseFrom("SURFEX_RAISE_AFTER_FDATASYNC");
  static std::atomic<unsigned long> calls{0};
  const int result = real.fdatasync(fd);
  Trace("fdatasync", fd);
  if (hook.at == calls.fetch_add(1) + 1) ::raise(hook.signal);
  return result;
}

int ftruncate(int fd, off_t length) {
  Trace("ftruncate", fd);
  return real.ftruncate(fd, length);
}

int ftruncate64(int fd, off64_t length) {
  Trace("ftruncate", fd);
  return real.ftruncate64(fd, length);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  return FallocateRefused() ? -1 : real.fallocate(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
  return FallocateRefused() ? -1 : real.fallocate64(fd, mode, offset, length);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  static const unsigned long fail = NumberFrom("SURFEX_FAIL_RENAME");
  Trace("renameat", -1);
  if (fail != 0) {
    errno = static_cast<int>(fail);
    return -1;
  }
  return real.renameat(fromDir, from, toDir, to);
}

int openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  SURFEX_OPEN_MODE(flags, mode);
  return UnnamedRefused(flags) ? -1 : real.openat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  SURFEX_OPEN_MODE(flags, mode);
  return UnnamedRefused(flags) ? -1 : real.openat64(dir, path, flags, mode);
}

}  // extern "C"
