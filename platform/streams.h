#pragma once

#include <cstddef>
#include <cstdint>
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
  std::size_t Size() const noexcept { return size_; }

 private:
  TByteBuffer data_;
  std::size_t size_ = 0;
  std::size_t position_ = 0;
};

// A file opened for writing. Creating it truncates an existing file; it is
// closed when the object goes.
class TFileStream {
 public:
  // Creates `fileName` or truncates the existing file. Raises EFCreateError
  // ("Cannot create file "%s". %s") when it cannot. When `mustNotBe` names
  // the file that the name resolves to, nothing is changed and EFCreateError
  // says it is the input file.
  TFileStream(std::string_view fileName, const std::optional<TFileIdentity>& mustNotBe);
  ~TFileStream();
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  // Writes all bytes or raises EWriteError.
  void Write(std::span<const std::uint8_t> bytes);

  // Closes the file; raises EWriteError when the system reports that the
  // data could not be stored.
  void Close();

  // Closes the file, if still open, and removes it when it is a regular file.
  // Used to take back an incomplete output.
  void Discard() noexcept;

 private:
  std::string fileName_;
  std::intptr_t handle_;
};

}  // namespace surfex
