#include "platform/streams.h"

#include <algorithm>
#include <cstring>

#include "platform/stream_messages.h"
#include "platform/system.h"

namespace surfex {

std::string QuotedFileMessage(std::string_view what, std::string_view fileName,
                              std::string_view reason) {
  std::string text(what);
  text += " \"";
  text += ExpandFileName(fileName);
  text += "\". ";
  text += reason;
  return text;
}

std::size_t TMemoryStream::Read(std::span<std::uint8_t> buffer) {
  const std::size_t count = std::min(buffer.size(), size_ - position_);
  if (count != 0) std::memcpy(buffer.data(), data_.get() + position_, count);
  position_ += count;
  return count;
}

}  // namespace surfex
