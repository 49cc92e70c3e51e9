#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/exceptions.h"
#include "platform/stream_messages.h"
#include "platform/streams.h"

namespace surfex {
namespace {

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

void TMemoryStream::LoadFromFile(std::string_view fileName) {
  const std::string name(fileName);
  // Non-blocking so that a name that turned into a FIFO cannot stall the open.
  ScopedFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    throw EFOpenError(QuotedFileMessage("Cannot open file", fileName, SysErrorMessage(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    throw EFOpenError(QuotedFileMessage("Cannot open file", fileName, SysErrorMessage(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    throw EFOpenError(QuotedFileMessage("Cannot open file", fileName, "Not a regular file"));
  }
  const std::uint64_t expected = static_cast<std::uint64_t>(st.st_size);
  TByteBuffer data = AllocateZeroed(expected);
  std::size_t filled = 0;
  const std::size_t capacity = static_cast<std::size_t>(expected);
  while (filled < capacity) {
    const ssize_t n = ::read(fd.get(), data.get() + filled, capacity - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EReadError("Stream read error");
    }
    if (n == 0) break;  // the file shrank since it was measured
    filled += static_cast<std::size_t>(n);
  }
  data_ = std::move(data);
  size_ = filled;
  position_ = 0;
}

TFileStream::TFileStream(std::string_view fileName, const std::optional<TFileIdentity>& mustNotBe)
    : fileName_(fileName), handle_(-1) {
  // Opened without truncation first, so that nothing is lost when the name
  // turns out to be the input file; non-blocking so that a FIFO without a
  // reader fails instead of stalling.
  ScopedFd fd(::open(fileName_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                     0666));
  if (fd.get() < 0) {
    throw EFCreateError(
        QuotedFileMessage("Cannot create file", fileName_, SysErrorMessage(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    throw EFCreateError(
        QuotedFileMessage("Cannot create file", fileName_, SysErrorMessage(errno)));
  }
  const TFileIdentity identity{static_cast<std::uint64_t>(st.st_dev),
                               static_cast<std::uint64_t>(st.st_ino)};
  if (mustNotBe && *mustNotBe == identity) {
    throw EFCreateError(QuotedFileMessage("Cannot create file", fileName_, "It is the input file"));
  }
  if (S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) {
    throw EFCreateError(
        QuotedFileMessage("Cannot create file", fileName_, SysErrorMessage(errno)));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  handle_ = fd.release();
}

TFileStream::~TFileStream() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void TFileStream::Write(std::span<const std::uint8_t> bytes) {
  const int fd = static_cast<int>(handle_);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      throw EWriteError(QuotedFileMessage("Cannot write file", fileName_, SysErrorMessage(error)));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

void TFileStream::Close() {
  if (handle_ < 0) return;
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  if (::close(fd) != 0 && errno != EINTR) {
    throw EWriteError(QuotedFileMessage("Cannot write file", fileName_, SysErrorMessage(errno)));
  }
}

void TFileStream::Discard() noexcept {
  struct stat st {};
  bool regular = false;
  if (handle_ >= 0) {
    regular = ::fstat(static_cast<int>(handle_), &st) == 0 && S_ISREG(st.st_mode);
    ::close(static_cast<int>(std::exchange(handle_, -1)));
  } else {
    regular = ::stat(fileName_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  if (regular) ::unlink(fileName_.c_str());
}

}  // namespace surfex
