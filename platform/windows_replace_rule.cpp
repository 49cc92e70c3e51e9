#include "platform/windows_replace_rule.h"

#include <algorithm>

namespace surfex {

TReplaceWay ChooseReplaceWay(const TExistingOutput& existing) {
  // A new file would start without these: they belong to the file, not to
  // its name, and cannot be given to another file by its attributes.
  constexpr std::uint32_t kKeptOnlyInPlace = kAttributeCompressed | kAttributeEncrypted;
  if (existing.links > 1 || existing.namedStreams || (existing.attributes & kKeptOnlyInPlace) != 0) {
    return TReplaceWay::kInPlace;
  }
  return TReplaceWay::kRename;
}

std::uint32_t ReplacementAttributes(std::uint32_t old) {
  constexpr std::uint32_t kKept = kAttributeHidden | kAttributeSystem | kAttributeNotContentIndexed;
  return (old & kKept) | kAttributeArchive;
}

std::uint32_t InPlaceAttributes(std::uint32_t old) {
  constexpr std::uint32_t kSettable = kAttributeReadOnly | kAttributeHidden | kAttributeSystem | kAttributeArchive |
                                      kAttributeTemporary | kAttributeOffline | kAttributeNotContentIndexed;
  return (old & kSettable) | kAttributeArchive;
}

namespace {

// Copies bytes [from, to) of the finished file to the same offsets of the
// existing one.
bool CopyRange(TInPlaceCopier& copier, std::uint64_t from, std::uint64_t to, std::span<std::uint8_t> buffer) {
  while (from < to) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - from));
    const std::span<std::uint8_t> piece = buffer.first(size);
    if (!copier.ReadNew(from, piece) || !copier.WriteOld(from, piece)) return false;
    from += size;
  }
  return true;
}

}  // namespace

TInPlaceResult CopyOverRoomFirst(TInPlaceCopier& copier, std::uint64_t oldSize, std::uint64_t newSize,
                                 std::span<std::uint8_t> buffer) {
  if (newSize > oldSize && !CopyRange(copier, oldSize, newSize, buffer)) {
    return copier.Cut(oldSize) ? TInPlaceResult::kOldKept : TInPlaceResult::kDamaged;
  }
  if (!CopyRange(copier, 0, std::min(oldSize, newSize), buffer)) return TInPlaceResult::kDamaged;
  if (newSize < oldSize && !copier.Cut(newSize)) return TInPlaceResult::kDamaged;
  return copier.Flush() ? TInPlaceResult::kDone : TInPlaceResult::kDamaged;
}

}  // namespace surfex
