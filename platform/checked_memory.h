#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

namespace surfex {

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

// Zero-filled byte buffer owned by one object.
using TByteBuffer = std::unique_ptr<std::uint8_t[], FreeDeleter>;

// a * b, or nothing when the product does not fit in 64 bits.
std::optional<std::uint64_t> CheckedMul(std::uint64_t a, std::uint64_t b);

// a + b, or nothing when the sum does not fit in 64 bits.
std::optional<std::uint64_t> CheckedAdd(std::uint64_t a, std::uint64_t b);

// A zero-filled buffer of `bytes` bytes. Raises EOutOfMemory ("Out of memory")
// when the size does not fit the address space or exceeds the memory the
// system can give now: on systems that overcommit, a buffer that is granted
// but cannot be backed would otherwise end the process when it is touched.
TByteBuffer AllocateZeroed(std::uint64_t bytes);

// The whole pages of `pageSize` bytes (a power of two) inside the range of
// `bytes` bytes at address `start`: [begin, end), empty where the range holds
// no whole page, its size is no power of two, or the range wraps.
struct TPageRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  bool Empty() const noexcept { return end <= begin; }
};
TPageRange WholePagesInside(std::uintptr_t start, std::size_t bytes, std::uintptr_t pageSize) noexcept;

}  // namespace surfex
