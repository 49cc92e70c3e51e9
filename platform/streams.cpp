#include "platform/streams.h"

#include <algorithm>
#include <cstring>

namespace surfex {

std::size_t TMemoryStream::Read(std::span<std::uint8_t> buffer) {
  const std::size_t count = std::min(buffer.size(), size_ - position_);
  if (count != 0) std::memcpy(buffer.data(), data_.get() + position_, count);
  position_ += count;
  return count;
}

}  // namespace surfex
