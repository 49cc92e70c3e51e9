#include "platform/streams.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>

#include "platform/path_names.h"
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

EFCreateError CannotCreate(std::string_view fileName, std::string_view reason) {
  return EFCreateError(QuotedFileMessage("Cannot create file", fileName, reason));
}

namespace {

std::atomic<TWriteObserver> writeObserver{nullptr};
std::atomic<TFlushObserver> flushObserver{nullptr};

constexpr std::size_t kMaxProvisionalBytes = 240;

}  // namespace

void SetWriteObserver(TWriteObserver observer) noexcept { writeObserver.store(observer); }

TWriteObserver GetWriteObserver() noexcept { return writeObserver.load(); }

void SetFlushObserver(TFlushObserver observer) noexcept { flushObserver.store(observer); }

TFlushObserver GetFlushObserver() noexcept { return flushObserver.load(); }

std::string ProvisionalFileName(std::string_view fileName, std::uint64_t random) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix = ".surfex-";
  for (int i = 0; i < 13; ++i) {
    suffix += kDigits[random % 36];
    random /= 36;
  }
  std::size_t keep = std::min(fileName.size(), kMaxProvisionalBytes - 1 - suffix.size());
  while (keep < fileName.size() && keep > 0 &&
         (static_cast<unsigned char>(fileName[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  std::string name;
  name.reserve(1 + keep + suffix.size());
  name += '.';
  name += fileName.substr(0, keep);
  name += suffix;
  return name;
}

std::string ProvisionalPathBeside(std::string_view target, std::uint64_t random) {
  const std::string_view name = ExtractFileName(target, kPathDelimiters);
  return std::string(target.substr(0, target.size() - name.size())) + ProvisionalFileName(name, random);
}

std::uint64_t ProvisionalRandom() {
  std::uint64_t value = static_cast<std::uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
  try {
    std::random_device device;
    value ^= (std::uint64_t{device()} << 32) ^ device();
  } catch (...) {
    // The clock and the count still keep names apart; creation is exclusive.
  }
  return value;
}

void TMemoryStream::DiscardBytes(std::span<const std::uint8_t> part) noexcept {
  if (part.empty()) return;
  // Through the stream's own pointer: the bytes are the stream's to change.
  const auto offset = static_cast<std::size_t>(part.data() - data_.get());
  ReleasePages(data_.get() + offset, part.size());
}

std::size_t TMemoryStream::Read(std::span<std::uint8_t> buffer) {
  const std::size_t count = std::min(buffer.size(), size_ - position_);
  if (count != 0) std::memcpy(buffer.data(), data_.get() + position_, count);
  position_ += count;
  return count;
}

}  // namespace surfex
