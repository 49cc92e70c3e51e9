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

}  // namespace surfex
