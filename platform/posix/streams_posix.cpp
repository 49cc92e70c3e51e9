#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/exceptions.h"
#include "platform/posix/interruptions_posix.h"
#include "platform/posix/output_posix.h"
#include "platform/stream_messages.h"
#include "platform/streams.h"
#include "platform/system.h"

namespace surfex {

void TMemoryStream::LoadFromFile(std::string_view fileName) {
  const std::string name(fileName);
  // Non-blocking so that a name that turned into a FIFO cannot stall the open.
  posix::TFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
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

namespace {

using posix::TFd;

// How the output is written.
enum class TWay {
  // Straight into what the name leads to: a device, a FIFO, or one of this
  // process's own descriptors (a link to /dev/stdout). Nothing to replace.
  kStream,
  // Into a new file in the output's directory, which takes the name once it
  // is whole and on disk.
  kReplace,
  // Into a new file in the temporary directory, copied over the existing
  // file once whole, so that the existing file stays the same file: its
  // other links, its owner, its directory that may not be written to.
  kInPlace,
};

constexpr std::string_view kInputFile = "It is the input file";

// The random part that ends every provisional name.
constexpr std::size_t kRandomLetters = 13;

TFileIdentity IdentityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::string JoinPath(std::string_view directory, std::string_view name) {
  return (std::filesystem::path(directory) / name).string();
}

// A directory, opened only to make and name files in it: no right to read it
// is needed.
int OpenDirectory(const std::string& path) {
#ifdef O_PATH
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
  return ::open(path.empty() ? "." : path.c_str(), kFlags);
}

// Failures to make a file beside an existing one that writing the existing
// one in place gets round.
bool InPlaceWouldServe(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// Failures to rename over an existing file that writing it in place gets
// round: an append-only directory, a file mounted on its own (a container's
// single-file volume).
bool RenameRefused(int error) { return error == EPERM || error == EBUSY; }

bool IsOpenForWriting(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

void NotifyFlushed(int fd) {
  if (const TFlushObserver observer = GetFlushObserver()) observer(fd);
}

}  // namespace

struct TFileStream::TState {
  std::string fileName;
  TWay way = TWay::kStream;
  // What Write writes to: the stream, or the new file.
  TFd file;
  // The existing file: written over (kInPlace), or replaced (kReplace).
  TFd existing;
  // The directory the new file is made in (the output's for kReplace, the
  // temporary one for kInPlace), as opened and as a path relative to the
  // current directory where possible; the output's name in it (kReplace).
  TFd directory;
  std::string directoryPath;
  std::string leaf;
  // A name the new file has in `directory` while it is not in place (where
  // unnamed files cannot be made, or for the step of replacing). Removed
  // unless it takes the output's.
  std::string named;
  // Whether every fixed hidden name was taken, so that a random one was
  // tried; the sweep then lists the directory.
  bool crowded = false;
  std::uint64_t written = 0;

  ~TState() { Abandon(); }

  void Abandon() noexcept {
    RemoveName();
    file.reset();
    existing.reset();
    directory.reset();
  }

  void RemoveName() noexcept {
    if (named.empty()) return;
    ::unlinkat(directory.get(), named.c_str(), 0);
    named.clear();
    RemoveOnInterruption({});
  }

  // A new file in `directory`: one without a name where the system can make
  // it, else one under a hidden name, made known to the interruption handler
  // first (and, with `unnamed`, removed again at once: the file is only ever
  // copied from). Either is held from the moment it exists
  // (HoldWhileWriting). Nothing is named where the name could not be
  // removed again (an append-only directory).
  int MakeNewFile(mode_t mode, bool unnamed) {
    if (!directory.valid()) return -1;
    int fd = posix::OpenUnnamed(directory.get(), mode, O_RDWR);
    // Where no unnamed file can be made, a named one can still serve (and
    // says better why not: a deleted directory refuses unnamed files as not
    // permitted, named ones as not there).
    if (fd < 0 && posix::IsAppendOnlyDirectory(directory.get())) {
      errno = EPERM;
      return -1;
    }
    for (unsigned attempt = 0; fd < 0; ++attempt) {
      std::string name = HiddenName(attempt, !unnamed);
      RemoveOnInterruption(JoinPath(directoryPath, name));
      fd = ::openat(directory.get(), name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOCTTY,
                    mode);
      if (fd >= 0) {
        named = std::move(name);
        break;
      }
      const int error = errno;
      RemoveOnInterruption({});
      errno = error;
      if (error != EEXIST) return -1;
    }
    posix::HoldWhileWriting(fd);
    if (unnamed) RemoveName();
    return fd;
  }

  // Prepares a new file that takes the name `target` once whole. False when
  // that would lose something of the existing file `old` (when it cannot be
  // made beside it, or cannot be given its owner and attributes, or could
  // not take the name); the file is then written in place. Raises when
  // there is no existing file to fall back on.
  bool OpenReplacing(const std::string& target, const struct stat* old) {
    const std::filesystem::path path(target);
    directoryPath = path.parent_path().string();
    leaf = path.filename().string();
    way = TWay::kReplace;
    directory = TFd(OpenDirectory(directoryPath));
    if (old && directory.valid() && posix::IsAppendOnlyDirectory(directory.get())) {
      directory.reset();
      return false;
    }
    const int fd = MakeNewFile(old ? 0600 : 0666, false);
    if (fd < 0) {
      const int error = errno;
      if (old && InPlaceWouldServe(error)) return false;
      throw CannotName(error);
    }
    file = TFd(fd);
    if (old && !posix::KeepAttributes(existing.get(), *old, fd)) {
      TFd keep = std::move(existing);
      Abandon();
      existing = std::move(keep);
      return false;
    }
    return true;
  }

  // Prepares a new file in the temporary directory, to be copied over
  // `existing` once whole.
  void OpenInPlace() {
    way = TWay::kInPlace;
    leaf = std::filesystem::path(fileName).filename().string();
    directoryPath = posix::TemporaryDirectory();
    directory = TFd(OpenDirectory(directoryPath));
    const int fd = MakeNewFile(0600, true);
    if (fd < 0) throw CannotCreateTemporary(errno);
    file = TFd(fd);
  }

  // Gives the whole new file the output's name. False, with nothing left
  // beside the output, when the system refuses to put it in place of the
  // existing file but writing that file in place would serve.
  bool TakeName() {
    if (named.empty() && !existing.valid() &&
        posix::LinkUnnamed(file.get(), directory.get(), leaf)) {
      RemoveAbandoned();
      return true;
    }
    if (named.empty()) {
      if (!existing.valid() && errno != EEXIST) throw CannotName(errno);
      // An existing file is replaced in one step: the new one is linked
      // under a hidden name first, then renamed over it.
      for (unsigned attempt = 0;; ++attempt) {
        std::string name = HiddenName(attempt, true);
        RemoveOnInterruption(JoinPath(directoryPath, name));
        if (posix::LinkUnnamed(file.get(), directory.get(), name)) {
          named = std::move(name);
          break;
        }
        const int error = errno;
        RemoveOnInterruption({});
        if (error != EEXIST) throw CannotName(error);
      }
    }
    if (::renameat(directory.get(), named.c_str(), directory.get(), leaf.c_str()) != 0) {
      const int error = errno;
      if (existing.valid() && RenameRefused(error)) {
        RemoveName();
        return false;
      }
      throw CannotName(error);
    }
    named.clear();
    RemoveOnInterruption({});
    // A run killed between those two steps left its new file under the
    // hidden name; the next run of the same output takes it away.
    RemoveAbandoned();
    return true;
  }

  // The hidden name to try at `attempt`: one of the fixed names first
  // where a killed run's file may be looked for (`beside` the output),
  // random ones after them.
  std::string HiddenName(unsigned attempt, bool beside) {
    if (beside && attempt < posix::kHiddenSlots) return ProvisionalFileName(leaf, attempt);
    if (beside) crowded = true;
    return ProvisionalFileName(leaf, ProvisionalRandom());
  }

  // Takes away what killed runs of this output left: under the fixed
  // hidden names, where this run found one of them free; else under any
  // hidden name, which needs a listing of the directory. The output is in
  // place by then: a sweep that cannot be done is not a failure.
  void RemoveAbandoned() noexcept {
    try {
      if (crowded) {
        posix::RemoveAbandoned(directory.get(), HiddenPrefix());
        return;
      }
      for (unsigned slot = 0; slot < posix::kHiddenSlots; ++slot) {
        posix::RemoveIfAbandoned(directory.get(), ProvisionalFileName(leaf, slot).c_str());
      }
    } catch (...) {
    }
  }

  // Gives the new file the owner, mode and attributes the existing file has
  // now: the user may have changed them during the run, and writing the new
  // file cleared its set-ID bits and capabilities. False when they cannot be
  // given or the file has gained another name meanwhile: it is then written
  // in place.
  bool KeepCurrentAttributes() {
    struct stat now {};
    if (::fstat(existing.get(), &now) != 0) return false;
    // Removed meanwhile: the name is taken as it would have been.
    if (now.st_nlink == 0) return true;
    return now.st_nlink == 1 &&
           posix::KeepAttributes(existing.get(), now, file.get());
  }

  // What every hidden name of this output starts with.
  std::string HiddenPrefix() const {
    std::string name = ProvisionalFileName(leaf, 0);
    name.resize(name.size() - kRandomLetters);
    return name;
  }

  // What the end of the output's links leads to now: a stream, made the
  // stream's `file`; an existing regular file, returned opened for writing
  // and described in `st`; or nothing (an invalid descriptor). Raises when
  // it may not be written.
  TFd Probe(const posix::TLinkEnd& end, const std::optional<TFileIdentity>& mustNotBe,
            struct stat& st) {
    if (end.error != 0) throw CannotName(end.error);
    // Only a name that stands for a descriptor is written through it: a file
    // reached by its own name is replaced by name, whatever descriptors on
    // it the run inherited.
    const int own = end.inSystemTree ? posix::DescriptorNamedBy(end.path, ::getpid()) : -1;
    if (own >= 0 && IsOpenForWriting(own) && ::fstat(own, &st) == 0) {
      if (mustNotBe && *mustNotBe == IdentityOf(st)) throw CannotCreate(fileName, kInputFile);
      file = TFd(::fcntl(own, F_DUPFD_CLOEXEC, 0));
      if (!file.valid()) throw CannotName(errno);
      return {};
    }
    if (::stat(end.path.c_str(), &st) == 0 && mustNotBe && *mustNotBe == IdentityOf(st)) {
      throw CannotCreate(fileName, kInputFile);
    }
    // Opened without creating or truncating it, to tell whether it may be
    // written at all; non-blocking so that a FIFO without a reader fails
    // instead of stalling. The end of the links is no link (but in the
    // system's trees, whose links the system resolves).
    const int noFollow = end.inSystemTree ? 0 : O_NOFOLLOW;
    TFd probe(::open(end.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | noFollow));
    if (!probe.valid()) {
      if (errno != ENOENT) throw CannotName(errno);
      return {};
    }
    if (::fstat(probe.get(), &st) != 0) throw CannotName(errno);
    if (mustNotBe && *mustNotBe == IdentityOf(st)) throw CannotCreate(fileName, kInputFile);
    if (S_ISREG(st.st_mode)) return probe;
    const int flags = ::fcntl(probe.get(), F_GETFL);
    if (flags >= 0) ::fcntl(probe.get(), F_SETFL, flags & ~O_NONBLOCK);
    file = std::move(probe);
    return {};
  }

  // Prepares the new file for the regular file `existingFile` (described in
  // `st`) that the name leads to, or for none.
  void Create(const posix::TLinkEnd& end, TFd existingFile, const struct stat& st) {
    if (!existingFile.valid()) {
      // Names in the system's trees are written as they are, never made.
      if (end.inSystemTree) throw CannotName(ENOENT);
      OpenReplacing(end.path, nullptr);
      return;
    }
    existing = std::move(existingFile);
    // A file with other names keeps them all: every name sees the new image.
    if (end.inSystemTree || st.st_nlink > 1 || !OpenReplacing(end.path, &st)) OpenInPlace();
  }

  EFCreateError CannotName(int error) const {
    return CannotCreate(fileName, SysErrorMessage(error));
  }

  EFCreateError CannotCreateTemporary(int error) const {
    return EFCreateError("Cannot create a temporary file in \"" + ExpandFileName(directoryPath) +
                         "\". " + SysErrorMessage(error));
  }

  EWriteError CannotWrite(int error) const {
    return EWriteError(QuotedFileMessage("Cannot write file", fileName, SysErrorMessage(error)));
  }

  // A failed write of the new file.
  EWriteError CannotWriteNew(int error) const {
    // The in-place way writes its new file in the temporary directory.
    if (way == TWay::kInPlace) {
      return EWriteError("Cannot write a temporary file in \"" + ExpandFileName(directoryPath) +
                         "\". " + SysErrorMessage(error));
    }
    return CannotWrite(error);
  }

  // Copies the whole new file over the existing one, which stays the same
  // file. One run copies at a time, and interruptions wait until the copy,
  // the cut and the flush are done: only a kill or a power loss can leave
  // the file part old, part new. On a failure the new file is kept under a
  // visible name beside where it was made, and the report says where and
  // whether the existing file was changed.
  void WriteInPlace() {
    posix::LockForCopy(existing.get());
    posix::THeldInterruptions held;
    const posix::TCopyResult copy = posix::CopyOver(file.get(), written, existing.get());
    if (!copy.done) {
      std::string message =
          QuotedFileMessage("Cannot write file", fileName, SysErrorMessage(copy.error));
      const std::string kept = KeepAside();
      if (copy.damaged) {
        message += kept.empty() ? ". The file is damaged" : ". The file is damaged; the whole PNG is kept in \"" + kept + "\"";
      } else if (!kept.empty()) {
        message += ". The whole PNG is kept in \"" + kept + "\"";
      }
      throw EWriteError(message);
    }
    NotifyFlushed(existing.get());
    if (::close(existing.release()) != 0 && errno != EINTR) throw CannotWrite(errno);
  }

  // The new file under a visible name (KeptFileName) in its directory;
  // empty when it cannot be kept.
  std::string KeepAside() noexcept {
    try {
      for (int tries = 0; tries < 100; ++tries) {
        const std::string name = posix::KeptFileName(leaf, ProvisionalRandom());
        // A file that has a (hidden) name already gets a visible one beside
        // it; an unnamed one gets its first, or a copy where it was named
        // and removed at once.
        bool linked = named.empty()
                          ? posix::LinkUnnamed(file.get(), directory.get(), name)
                          : ::linkat(directory.get(), named.c_str(), directory.get(), name.c_str(), 0) == 0;
        if (!linked && errno == ENOENT && named.empty()) linked = CopyAside(name);
        if (linked) return JoinPath(directoryPath, name);
        if (errno != EEXIST) break;
      }
    } catch (...) {
      // Nothing more can be kept.
    }
    return {};
  }

  bool CopyAside(const std::string& name) {
    TFd copy(::openat(directory.get(), name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
    if (!copy.valid()) return false;
    if (posix::CopyInto(file.get(), written, copy.get())) return true;
    const int error = errno;
    ::unlinkat(directory.get(), name.c_str(), 0);
    errno = error == EEXIST ? EIO : error;
    return false;
  }
};

TFileStream::TFileStream(std::string_view fileName, const std::optional<TFileIdentity>& mustNotBe)
    : state_(std::make_unique<TState>()) {
  TState& s = *state_;
  s.fileName = fileName;
  // Installed before any file exists.
  RemoveOnInterruption({});
  const posix::TLinkEnd end =
      posix::FollowLinks(posix::RelativeToDirectory(fileName, GetCurrentDir()));
  struct stat st {};
  TFd existing = s.Probe(end, mustNotBe, st);
  if (!s.file.valid()) s.Create(end, std::move(existing), st);
}

TFileStream::~TFileStream() = default;

void TFileStream::Write(std::span<const std::uint8_t> bytes) {
  TState& s = *state_;
  const TWriteObserver observer = GetWriteObserver();
  while (!bytes.empty()) {
    const ssize_t n = ::write(s.file.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw s.CannotWriteNew(n < 0 ? errno : ENOSPC);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    s.written += static_cast<std::uint64_t>(n);
    if (observer != nullptr) observer(s.written);
  }
}

void TFileStream::Close() {
  TState& s = *state_;
  if (!s.file.valid()) return;
  switch (s.way) {
    case TWay::kStream:
      if (::close(s.file.release()) != 0 && errno != EINTR) throw s.CannotWrite(errno);
      return;
    case TWay::kReplace:
      if (s.existing.valid() && !s.KeepCurrentAttributes()) {
        s.WriteInPlace();
        break;
      }
      // On disk before it takes the name, so that a crash after the rename
      // cannot leave an empty or partial file there.
      if (::fdatasync(s.file.get()) != 0) throw s.CannotWrite(errno);
      NotifyFlushed(s.file.get());
      if (!s.TakeName()) s.WriteInPlace();
      break;
    case TWay::kInPlace:
      s.WriteInPlace();
      break;
  }
  s.Abandon();
}

void TFileStream::Discard() noexcept { state_->Abandon(); }

}  // namespace surfex
