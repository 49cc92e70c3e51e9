#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "platform/byte_order.h"
#include "platform/check.h"

namespace surfex::deflate {

// An allocator whose elements start uninitialised: a writer's buffer is
// overwritten wherever it is read, and clearing it first would make the
// kernel and then the writer touch every fresh page.
template <typename T>
struct TUninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = TUninitialisedAllocator<U>;
  };
  TUninitialisedAllocator() = default;
  template <typename U>
  TUninitialisedAllocator(const TUninitialisedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... TArgs>
  void construct(U* p, TArgs&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<TArgs>(args)...);
  }
};
using TByteString = std::vector<std::uint8_t, TUninitialisedAllocator<std::uint8_t>>;

// A string of bits in deflate order: bit i of the string is bit (i % 8) of
// bytes[i / 8]. Bits of the last byte beyond bitCount are zero.
struct TBitString {
  TByteString bytes;
  std::size_t bitCount = 0;
};

// Writes bits least significant first, as deflate packs them. Bits gather in
// a 64-bit accumulator; whole bytes go to a byte buffer that the owner takes
// out with MoveBytesTo at any time, while the last partial byte stays behind.
class TBitWriter {
 public:
  // The most bits one Put appends: with up to 7 bits pending, they fill the
  // 64-bit accumulator at most.
  static constexpr unsigned kMaxPutBits = 56;

  // Appends the low `count` bits of `value` (count <= kMaxPutBits; higher
  // bits of value must be zero).
  void Put(std::uint64_t value, unsigned count) {
    if (capacity_ - size_ < 8) Grow(8);
    TFastPut put{buffer_.data() + size_, pending_, pendingBits_};
    put.Put(value, count);
    EndFastPut(put);
  }

  // The writer's state in a value that a hot loop keeps in registers (the
  // writer's own members would be reloaded after every store, since bytes
  // written through a pointer may alias them). BeginFastPut makes room for
  // `maxBytes` whole bytes; the loop calls Put on the returned value, writes
  // no more than that, and hands it back with EndFastPut before using the
  // writer again.
  struct TFastPut {
    std::uint8_t* out;
    std::uint64_t pending;
    unsigned pendingBits;

    void Put(std::uint64_t value, unsigned count) {
      SURFEX_ASSERT(count <= kMaxPutBits && (value >> count) == 0);
      const std::uint64_t all = pending | (value << pendingBits);
      const unsigned bits = pendingBits + count;
      // All 8 bytes: those past the whole ones are rewritten by later Puts.
      StoreLittleEndian(out, all);
      const unsigned whole = bits / 8;  // at most 7, as bits < 64
      out += whole;
      pending = all >> (8 * whole);
      pendingBits = bits % 8;
    }
  };

  TFastPut BeginFastPut(std::size_t maxBytes) {
    if (capacity_ - size_ < maxBytes + 8) Grow(maxBytes + 8);
    return {buffer_.data() + size_, pending_, pendingBits_};
  }

  void EndFastPut(const TFastPut& put) {
    size_ = static_cast<std::size_t>(put.out - buffer_.data());
    pending_ = put.pending;
    pendingBits_ = put.pendingBits;
  }

  // Makes room for `bytes` more whole bytes, exactly: a writer whose output
  // size is known then touches no more memory than that.
  void Reserve(std::size_t bytes);

  // Pads with zero bits up to the next byte boundary.
  void AlignToByte();

  // Appends whole bytes; the writer must be at a byte boundary.
  void PutAlignedBytes(std::span<const std::uint8_t> bytes);

  // Appends a bit string at whatever bit position the writer is at.
  void Append(const TBitString& bits);

  // Bits written since construction or the last Release, taken-out bytes
  // included.
  std::size_t BitCount() const { return (taken_ + size_) * 8 + pendingBits_; }

  // Appends the whole bytes written so far to `out` and drops them here;
  // a partial last byte stays in the writer.
  void MoveBytesTo(std::vector<std::uint8_t>& out);

  // The whole bytes written so far, dropped here as MoveBytesTo drops them:
  // the span stays valid until the writer is next written to.
  std::span<const std::uint8_t> TakeBytes() noexcept {
    const std::span<const std::uint8_t> bytes(buffer_.data(), size_);
    taken_ += size_;
    size_ = 0;
    return bytes;
  }

  // Everything not yet taken out, the partial last byte included, as a bit
  // string; the writer starts over empty.
  TBitString Release();

 private:
  void Grow(std::size_t room);

  static_assert(kMaxPutBits + 7 <= 64, "pending bits and a Put fit in the accumulator");

  TByteString buffer_;
  std::size_t size_ = 0;      // whole bytes in buffer_
  std::size_t capacity_ = 0;  // buffer_.size(), kept apart for the hot path
  std::size_t taken_ = 0;     // bytes handed out by MoveBytesTo
  std::uint64_t pending_ = 0;
  unsigned pendingBits_ = 0;  // always below 8 between calls
};

}  // namespace surfex::deflate
