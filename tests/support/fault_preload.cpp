// Loaded into the converter with LD_PRELOAD by the save tests, to make the
// system fail where a test asks:
//   SURFEX_FAIL_ALLOCATIONS_FROM=N  every allocation from the Nth on fails,
//                                   as when memory runs out for good;
//   SURFEX_FAIL_PWRITE=1            every pwrite fails with ENOSPC (the
//                                   copy over a file written in place);
//   SURFEX_COUNT_ALLOCATIONS=PATH   the number of allocations made is
//                                   written to PATH when the process ends.
// glibc's own allocator does the work; this only counts and refuses.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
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
ssize_t __pwrite64(int fd, const void* buffer, std::size_t count, off64_t offset);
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

// Run after the libraries' own start-up and before the program's: what is
// counted is the program's doing.
__attribute__((constructor)) void StartCounting() {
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

// Both names come here: a program built with 64-bit file offsets calls
// pwrite64, and i386 passes the offset of pwrite in 32 bits.
ssize_t Pwrite(int fd, const void* buffer, std::size_t count, off64_t offset) {
  static const bool fail = std::getenv("SURFEX_FAIL_PWRITE") != nullptr;
  if (fail) {
    errno = ENOSPC;
    return -1;
  }
  return __pwrite64(fd, buffer, count, offset);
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
  return Pwrite(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, std::size_t count, off64_t offset) {
  return Pwrite(fd, buffer, count, offset);
}

}  // extern "C"
