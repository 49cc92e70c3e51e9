#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace surfex::deflate {

// A string of bits in deflate order: bit i of the string is bit (i % 8) of
// bytes[i / 8]. Bits of the last byte beyond bitCount are zero.
struct TBitString {
  std::vector<std::uint8_t> bytes;
  std::size_t bitCount = 0;
};

// Writes bits least significant first, as deflate packs them. Bits gather in
// a 64-bit accumulator; whole bytes go to a byte buffer that the owner takes
// out with MoveBytesTo at any time, while the last partial byte stays behind.
class TBitWriter {
 public:
  // Appends the low `count` bits of `value` (count <= 56; higher bits of
  // value must be zero).
  void Put(std::uint64_t value, unsigned count) {
    if (capacity_ - size_ < 8) Grow();
    pending_ |= value << pendingBits_;
    pendingBits_ += count;
    std::uint8_t* out = buffer_.data() + size_;
    for (unsigned i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(pending_ >> (8 * i));
    const unsigned whole = pendingBits_ / 8;
    size_ += whole;
    // Two shifts: a shift by 64 would be undefined.
    pending_ = (pending_ >> (4 * whole)) >> (4 * whole);
    pendingBits_ %= 8;
  }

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

  // Everything not yet taken out, the partial last byte included, as a bit
  // string; the writer starts over empty.
  TBitString Release();

 private:
  void Grow();

  std::vector<std::uint8_t> buffer_;
  std::size_t size_ = 0;      // whole bytes in buffer_
  std::size_t capacity_ = 0;  // buffer_.size(), kept apart for the hot path
  std::size_t taken_ = 0;     // bytes handed out by MoveBytesTo
  std::uint64_t pending_ = 0;
  unsigned pendingBits_ = 0;  // always below 8 between calls
};

}  // namespace surfex::deflate
