#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// Where a chain of symbolic links from `path` ends: the name of the file
// that writing through `path` reaches, which need not exist. `path` itself
// when it is not a link or the chain cannot be followed.
std::string LinkTarget(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::vector<char> buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return path;
    std::string link(buffer.data(), static_cast<std::size_t>(n));
    if (link.front() != '/') {
      const std::size_t slash = current.rfind('/');
      if (slash != std::string::npos) link = current.substr(0, slash + 1) + link;
    }
    current = std::move(link);
  }
  return path;
}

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

struct TFileStream::TState {
  std::string fileName;
  std::string target;
  std::string provisional;
  std::intptr_t handle = -1;
  std::uint64_t written = 0;
};

TFileStream::TFileStream(std::string_view fileName, const std::optional<TFileIdentity>& mustNotBe)
    : state_(std::make_unique<TState>()) {
  state_->fileName = fileName;
  // An existing file is opened first, without creating or truncating it, to
  // tell whether it is the input and whether it may be written at all;
  // non-blocking so that a FIFO without a reader fails instead of stalling.
  ScopedFd existing(::open(state_->fileName.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  std::optional<mode_t> replacedMode;
  if (existing.get() >= 0) {
    struct stat st {};
    if (::fstat(existing.get(), &st) != 0) {
      throw EFCreateError(
          QuotedFileMessage("Cannot create file", state_->fileName, SysErrorMessage(errno)));
    }
    const TFileIdentity identity{static_cast<std::uint64_t>(st.st_dev),
                                 static_cast<std::uint64_t>(st.st_ino)};
    if (mustNotBe && *mustNotBe == identity) {
      throw EFCreateError(
          QuotedFileMessage("Cannot create file", state_->fileName, "It is the input file"));
    }
    if (!S_ISREG(st.st_mode)) {
      // Nothing to replace in one step: written as it is.
      const int flags = ::fcntl(existing.get(), F_GETFL);
      if (flags >= 0) ::fcntl(existing.get(), F_SETFL, flags & ~O_NONBLOCK);
      state_->handle = existing.release();
      return;
    }
    replacedMode = st.st_mode & 0777;
  } else if (errno != ENOENT) {
    throw EFCreateError(
        QuotedFileMessage("Cannot create file", state_->fileName, SysErrorMessage(errno)));
  }

  const std::string target = LinkTarget(state_->fileName);
  std::string provisional;
  int fd = -1;
  do {
    provisional = ProvisionalPathBeside(target, ProvisionalRandom());
    // Made known before it exists, so that no interruption can leave it.
    RemoveOnInterruption(provisional);
    fd = ::open(provisional.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                replacedMode ? 0600 : 0666);
  } while (fd < 0 && errno == EEXIST);
  if (fd < 0) {
    const int error = errno;
    RemoveOnInterruption({});
    throw EFCreateError(QuotedFileMessage("Cannot create file", state_->fileName, SysErrorMessage(error)));
  }
  state_->handle = fd;
  state_->target = target;
  state_->provisional = std::move(provisional);
  if (replacedMode && ::fchmod(fd, *replacedMode) != 0) {
    const int error = errno;
    Discard();
    throw EFCreateError(QuotedFileMessage("Cannot create file", state_->fileName, SysErrorMessage(error)));
  }
}

TFileStream::~TFileStream() { Discard(); }

void TFileStream::Write(std::span<const std::uint8_t> bytes) {
  const int fd = static_cast<int>(state_->handle);
  const TWriteObserver observer = GetWriteObserver();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      throw EWriteError(QuotedFileMessage("Cannot write file", state_->fileName, SysErrorMessage(error)));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    state_->written += static_cast<std::uint64_t>(n);
    if (observer != nullptr) observer(state_->written);
  }
}

void TFileStream::Close() {
  if (state_->handle < 0) return;
  const int fd = static_cast<int>(std::exchange(state_->handle, -1));
  // On disk before it takes the name, so that a crash after the rename
  // cannot leave an empty or partial file there.
  if (!state_->provisional.empty() && ::fdatasync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    Discard();
    throw EWriteError(QuotedFileMessage("Cannot write file", state_->fileName, SysErrorMessage(error)));
  }
  if (::close(fd) != 0 && errno != EINTR) {
    const int error = errno;
    Discard();
    throw EWriteError(QuotedFileMessage("Cannot write file", state_->fileName, SysErrorMessage(error)));
  }
  if (state_->provisional.empty()) return;
  if (::rename(state_->provisional.c_str(), state_->target.c_str()) != 0) {
    const int error = errno;
    Discard();
    throw EFCreateError(QuotedFileMessage("Cannot create file", state_->fileName, SysErrorMessage(error)));
  }
  state_->provisional.clear();
  RemoveOnInterruption({});
}

void TFileStream::Discard() noexcept {
  if (state_->handle >= 0) ::close(static_cast<int>(std::exchange(state_->handle, -1)));
  if (state_->provisional.empty()) return;
  ::unlink(state_->provisional.c_str());
  state_->provisional.clear();
  RemoveOnInterruption({});
}

}  // namespace surfex
