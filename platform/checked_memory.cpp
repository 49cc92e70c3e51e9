#include "platform/checked_memory.h"

#include <cstdint>
#include <limits>
#include <string>

#include "platform/exceptions.h"
#include "platform/system.h"

namespace surfex {
namespace {

constexpr std::uint64_t kLargeBufferBytes = std::uint64_t{4} << 20;

}  // namespace

std::optional<std::uint64_t> CheckedMul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<std::uint64_t> CheckedAdd(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

TPageRange WholePagesInside(std::uintptr_t start, std::size_t bytes, std::uintptr_t pageSize) noexcept {
  if (pageSize == 0 || (pageSize & (pageSize - 1)) != 0) return {};
  const std::uintptr_t mask = ~(pageSize - 1);
  // A range that wraps ends below its start, and so below any begin.
  const std::uintptr_t end = (start + bytes) & mask;
  if ((start & ~mask) == 0) return {start, end};
  // Rounded up past the top of the address space, begin wraps below start.
  const std::uintptr_t begin = (start & mask) + pageSize;
  return begin < start ? TPageRange{} : TPageRange{begin, end};
}

TByteBuffer AllocateZeroed(std::uint64_t bytes) {
  // The system is asked only for large buffers: asking reads a file, and
  // a system without a few megabytes to give cannot run the process anyway.
  if (bytes > std::numeric_limits<std::size_t>::max() ||
      bytes > std::numeric_limits<std::ptrdiff_t>::max() ||
      (bytes >= kLargeBufferBytes && bytes > AvailableMemoryBytes())) {
    throw EOutOfMemory(std::string(kOutOfMemoryText));
  }
  void* p = std::calloc(bytes == 0 ? 1 : static_cast<std::size_t>(bytes), 1);
  if (p == nullptr) throw EOutOfMemory(std::string(kOutOfMemoryText));
  // Images and files of several megabytes are written whole right after: a
  // page fault per 4 KiB costs more than the copying on some systems.
  if (bytes >= kLargeBufferBytes) AdviseLargeBuffer(p, static_cast<std::size_t>(bytes));
  return TByteBuffer(static_cast<std::uint8_t*>(p));
}

}  // namespace surfex
