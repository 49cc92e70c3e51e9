#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/checked_memory.h"
#include "platform/system.h"

namespace surfex {

// A whole file held in one contiguous block of memory, read from the start.
class TMemoryStream {
 public:
  // Reads the whole file, replacing what the stream held. Raises EFOpenError
  // when the file cannot be opened, EReadError when reading fails and
  // EOutOfMemory when the file does not fit in memory.
  void LoadFromFile(std::string_view fileName);

  // Copies up to buffer.size() bytes from the position; returns how many.
  std::size_t Read(std::span<std::uint8_t> buffer);

  std::span<const std::uint8_t> Bytes() const noexcept { return {data_.get(), size_}; }

  // Gives the memory of `part`, bytes of Bytes() that will not be read again,
  // back to the system where it holds whole pages; reading them afterwards
  // gives unspecified bytes. Parts that do not overlap may be given on
  // several threads at once.
  void DiscardBytes(std::span<const std::uint8_t> part) noexcept;
  std::size_t Size() const noexcept { return size_; }

 private:
  TByteBuffer data_;
  std::size_t size_ = 0;
  std::size_t position_ = 0;
};

// A file being written, in one of three ways, so that the name leads to the
// old file or to the whole new one and never to a part:
// - replaced: a new file beside the named one (without a name until it is
//   whole, where the system can make such files), given the old file's
//   owner and attributes, flushed, then put in its place in one step;
// - written in place, where the named file must stay the same file (other
//   hard links, attributes a new file cannot be given, a directory that
//   refuses new names or renames): the whole new file is made in the
//   temporary directory first, then copied over it once there is room;
// - written as a stream: a FIFO, a device, or a name that stands for one of
//   the process's own descriptors.
class TFileStream {
 public:
  // Opens the stream. Raises EFCreateError ("Cannot create file "%s". %s")
  // when the file cannot be written or the new one cannot be made. When
  // `mustNotBe` names the file that the name resolves to, nothing is changed
  // and EFCreateError says it is the input file.
  TFileStream(std::string_view fileName, const std::optional<TFileIdentity>& mustNotBe);
  ~TFileStream();
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  // Writes all bytes or raises EWriteError.
  void Write(std::span<const std::uint8_t> bytes);

  // Flushes the new file to disk, closes it and puts it in place of the
  // named file (or copies it over the named file). Raises EWriteError when
  // the system reports that the data could not be stored, and EFCreateError
  // when the new file cannot take the name; the new file is then removed,
  // unless the report says where it is kept.
  void Close();

  // Closes the file, if still open, and removes the new file. The named file
  // is never removed.
  void Discard() noexcept;

 private:
  // Each platform keeps its own state here: how the output is being written
  // and the handles that go with it. Made before any file exists, so that the
  // stream owns every file it makes from the moment it is made.
  struct TState;
  std::unique_ptr<TState> state_;
};

}  // namespace surfex
