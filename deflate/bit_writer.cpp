/*
 * Implements the bit writer's bulk operations: sizing the buffer, copying aligned bytes, splicing
 * in bit strings and handing output over. Finished bytes lie in buffer_ below size_, the
 * unfinished one in pending_. Room requests add 8 bytes because a put stores 8 at once, however
 * few bits it adds.
 */
#include "deflate/bit_writer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace surfex::deflate {

void TBitWriter::Grow(std::size_t room) {
  // Doubling keeps the total copying linear in the output size.
  capacity_ = std::max({2 * capacity_, size_ + room, std::size_t{4096}});
  buffer_.resize(capacity_);
}

void TBitWriter::Reserve(std::size_t bytes) {
  if (capacity_ - size_ >= bytes + 8) return;
  capacity_ = size_ + bytes + 8;
  buffer_.resize(capacity_);
}

void TBitWriter::AlignToByte() {
  // With 3 bits pending, 5 zeros complete the byte.
  if (pendingBits_ != 0) Put(0, 8 - pendingBits_);
}

void TBitWriter::PutAlignedBytes(std::span<const std::uint8_t> bytes) {
  if (pendingBits_ != 0) throw std::logic_error("TBitWriter: bytes written off a byte boundary");
  if (capacity_ - size_ < bytes.size() + 8) Grow(bytes.size() + 8);
  if (!bytes.empty()) std::memcpy(buffer_.data() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void TBitWriter::Append(const TBitString& bits) {
  const std::size_t wholeBytes = bits.bitCount / 8;
  const unsigned tailBits = static_cast<unsigned>(bits.bitCount % 8);
  const std::span<const std::uint8_t> whole(bits.bytes.data(), wholeBytes);
  if (pendingBits_ == 0) {
    PutAlignedBytes(whole);
  } else {
    TFastPut put = BeginFastPut(wholeBytes);
    std::size_t i = 0;
    // 7 bytes at a time, read as 8 while an 8th is there to read.
    for (; i + 8 <= wholeBytes; i += 7) {
      // Put requires the bits above count to be zero, hence the mask. For 15 whole bytes, rounds
      // start at 0 and 7, leaving byte 14 to the next loop.
      put.Put(LoadLittleEndian<std::uint64_t>(whole.data() + i) & 0x00FF'FFFF'FFFF'FFFFu, 56);
    }
    for (; i < wholeBytes; ++i) put.Put(whole[i], 8);
    EndFastPut(put);
  }
  if (tailBits != 0) Put(bits.bytes[wholeBytes] & ((1u << tailBits) - 1), tailBits);
}

void TBitWriter::MoveBytesTo(std::vector<std::uint8_t>& out) {
  out.insert(out.end(), buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size_));
  taken_ += size_;
  size_ = 0;
}

TBitString TBitWriter::Release() {
  TBitString bits;
  bits.bitCount = size_ * 8 + pendingBits_;
  // Pending bits imply an earlier put, whose 8-byte store left at least one byte free at size_.
  if (pendingBits_ != 0) buffer_[size_++] = static_cast<std::uint8_t>(pending_);
  buffer_.resize(size_);
  bits.bytes = std::move(buffer_);
  *this = TBitWriter();
  return bits;
}

}  // namespace surfex::deflate
