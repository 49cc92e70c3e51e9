#pragma once

#include <cstdint>
#include <span>

// How the Windows file stream replaces an existing output, as pure functions,
// so that the choices are tested on every platform: whether the new file
// takes the old one's name or is copied over it, the attributes it ends up
// with, and the order of that copy.
namespace surfex {

inline constexpr std::uint32_t kAttributeReadOnly = 0x1;
inline constexpr std::uint32_t kAttributeHidden = 0x2;
inline constexpr std::uint32_t kAttributeSystem = 0x4;
inline constexpr std::uint32_t kAttributeArchive = 0x20;
inline constexpr std::uint32_t kAttributeTemporary = 0x100;
inline constexpr std::uint32_t kAttributeOffline = 0x1000;
inline constexpr std::uint32_t kAttributeCompressed = 0x800;
inline constexpr std::uint32_t kAttributeNotContentIndexed = 0x2000;
inline constexpr std::uint32_t kAttributeEncrypted = 0x4000;

// What the stream learns of the existing file the output's name leads to.
struct TExistingOutput {
  std::uint32_t attributes = 0;
  std::uint32_t links = 1;
  // Alternate data streams besides the file's unnamed one.
  bool namedStreams = false;
};

enum class TReplaceWay {
  // A new file beside the old one takes its name in one step.
  kRename,
  // The whole new file, made elsewhere, is copied over the old one, which
  // stays the same file: every other name sees the new image, and its named
  // streams, compression and encryption stay.
  kInPlace,
};

TReplaceWay ChooseReplaceWay(const TExistingOutput& existing);

// The attributes of a new file that takes the name of a file with `old`
// (0 for none): hidden, system and not-content-indexed stay; archive is set,
// so that backups see the new content.
std::uint32_t ReplacementAttributes(std::uint32_t old);

// The attributes to set on a file with `old` once it has been written in
// place: the same, with archive set. Only those a program may set are
// given; the system keeps the others (compressed, encrypted and the like).
std::uint32_t InPlaceAttributes(std::uint32_t old);

// The system's side of copying a finished file over an existing one. Each
// call does all it is asked or fails.
class TInPlaceCopier {
 public:
  virtual ~TInPlaceCopier() = default;
  // Reads buffer.size() bytes of the finished file from `offset`.
  virtual bool ReadNew(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
  // Writes `bytes` into the existing file at `offset`.
  virtual bool WriteOld(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  // Sets the existing file's length.
  virtual bool Cut(std::uint64_t length) = 0;
  // Flushes the existing file to disk.
  virtual bool Flush() = 0;
};

enum class TInPlaceResult {
  kDone,
  // The copy failed before any old byte was overwritten, and the file is
  // back at its old length: the old content is whole.
  kOldKept,
  // The copy failed after old bytes were overwritten, or the file could not
  // be cut back: neither the old nor the new content is whole.
  kDamaged,
};

// Copies the finished file of `newSize` bytes over the existing one of
// `oldSize`, room first: the part beyond the old end is written before any
// old byte, so that a full disk fails while the old content is whole; then
// the old bytes are overwritten, the file cut to the new length and flushed.
// `buffer` holds each piece on its way.
TInPlaceResult CopyOverRoomFirst(TInPlaceCopier& copier, std::uint64_t oldSize, std::uint64_t newSize,
                                 std::span<std::uint8_t> buffer);

}  // namespace surfex
