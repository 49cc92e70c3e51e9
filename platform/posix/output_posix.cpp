#include "platform/posix/output_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

namespace surfex::posix {

namespace {

// The random part that ends every provisional and kept name.
constexpr std::size_t kRandomLetters = 13;

}  // namespace

void TFd::reset() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::string RelativeToDirectory(std::string_view path, std::string_view cwd) {
  if (cwd == ".") {
    while (path.size() > 2 && path.substr(0, 2) == "./") path.remove_prefix(2);
    return std::string(path);
  }
  if (cwd.empty() || path.size() <= cwd.size() || path.substr(0, cwd.size()) != cwd) {
    return std::string(path);
  }
  if (cwd.back() != '/' && path[cwd.size()] != '/') return std::string(path);
  path.remove_prefix(cwd.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path.empty() ? std::string(".") : std::string(path);
}

bool IsInSystemTree(std::string_view path) {
  const auto within = [path](std::string_view root) {
    return path.substr(0, root.size()) == root &&
           (path.size() == root.size() || path[root.size()] == '/');
  };
  return (within("/proc") || within("/dev")) && !within("/dev/shm");
}

std::string LinkDestination(std::string_view linkPath, std::string_view contents) {
  const std::filesystem::path destination(contents);
  if (destination.is_absolute()) return std::string(contents);
  return (std::filesystem::path(linkPath).parent_path() / destination).string();
}

std::string KeptFileName(std::string_view fileName, std::uint64_t random) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  static constexpr std::string_view kMiddle = ".surfex-";
  static constexpr std::string_view kEnd = ".png";
  constexpr std::size_t kMaxName = 255;
  constexpr std::size_t kMaxStem = kMaxName - kMiddle.size() - kRandomLetters - kEnd.size();
  const std::size_t dot = fileName.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? fileName : fileName.substr(0, dot);
  if (stem.size() > kMaxStem) {
    std::size_t keep = kMaxStem;
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    stem = stem.substr(0, keep);
  }
  std::string name(stem);
  name += kMiddle;
  for (std::size_t i = 0; i < kRandomLetters; ++i) {
    name += kDigits[random % 36];
    random /= 36;
  }
  name += kEnd;
  return name;
}

bool IsProvisionalName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kRandomLetters || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

bool MayFollowLink(const struct stat& link, const struct stat& directory, uid_t follower) {
  const bool shared = (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == follower || link.st_uid == directory.st_uid;
}

TLinkEnd FollowLinks(const std::string& path) {
  // The system's open follows at most this many links.
  constexpr int kMaxLinks = 40;
  std::string current = path;
  for (int hops = 0;; ++hops) {
    if (!current.empty() && current.front() == '/' && IsInSystemTree(current)) {
      return {current, true};
    }
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {current, false};
    if (hops == kMaxLinks) return {path, false, ELOOP};
    const std::filesystem::path directory = std::filesystem::path(current).parent_path();
    struct stat dir {};
    const std::string directoryPath = directory.empty() ? "." : directory.string();
    if (::stat(directoryPath.c_str(), &dir) == 0 && !MayFollowLink(st, dir, ::geteuid())) {
      return {path, false, EACCES};
    }
    std::vector<char> buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
      return {path, false, n < 0 ? errno : EIO};
    }
    current =
        LinkDestination(current, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

int DescriptorNamedBy(std::string_view path, long pid) {
  if (path == "/dev/stdin") return STDIN_FILENO;
  if (path == "/dev/stdout") return STDOUT_FILENO;
  if (path == "/dev/stderr") return STDERR_FILENO;
  const std::string own = "/proc/" + std::to_string(pid) + "/fd/";
  for (const std::string_view directory : {std::string_view("/dev/fd/"),
                                           std::string_view("/proc/self/fd/"),
                                           std::string_view("/proc/thread-self/fd/"),
                                           std::string_view(own)}) {
    if (!path.starts_with(directory)) continue;
    const std::string_view number = path.substr(directory.size());
    int fd = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), fd);
    if (error != std::errc() || end != number.data() + number.size() || number.empty() ||
        number.front() == '+' || fd < 0) {
      return -1;
    }
    return fd;
  }
  return -1;
}

int OpenUnnamed(int dir, mode_t mode, int access) {
#ifdef O_TMPFILE
  return ::openat(dir, ".", O_TMPFILE | access | O_CLOEXEC, mode);
#else
  (void)dir;
  (void)mode;
  (void)access;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

bool LinkUnnamed(int fd, int dir, const std::string& name) {
  // Through the descriptor's name in /proc, which needs no privilege;
  // AT_EMPTY_PATH does the same where /proc is missing but needs one.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  const int error = errno;
  if (error == EEXIST) return false;
#ifdef AT_EMPTY_PATH
  if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
#endif
  errno = error;
  return false;
}

void HoldWhileWriting(int fd) { ::flock(fd, LOCK_EX | LOCK_NB); }

void RemoveIfAbandoned(int dir, const char* name) {
  const TFd file(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_uid != ::geteuid()) {
    return;
  }
  // A named new file exists for a moment before it is held.
  if (st.st_size == 0 && std::time(nullptr) - st.st_ctime < 5) return;
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return;
  struct stat named {};
  if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
      named.st_ino == st.st_ino) {
    ::unlinkat(dir, name, 0);
  }
}

void RemoveAbandoned(int dir, std::string_view prefix) {
  const int listingFd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listingFd < 0) return;
  DIR* listing = ::fdopendir(listingFd);
  if (listing == nullptr) {
    ::close(listingFd);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    if (IsProvisionalName(entry->d_name, prefix)) RemoveIfAbandoned(dir, entry->d_name);
  }
  ::closedir(listing);
}

bool IsAppendOnlyDirectory(int dir) {
#ifdef STATX_ATTR_APPEND
  struct statx st {};
  return ::statx(dir, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &st) == 0 &&
         (st.stx_attributes_mask & STATX_ATTR_APPEND) != 0 &&
         (st.stx_attributes & STATX_ATTR_APPEND) != 0;
#else
  (void)dir;
  return false;
#endif
}

namespace {

constexpr char kAccessAcl[] = "system.posix_acl_access";

// The value of attribute `name` of `fd`; false when it has none or it cannot
// be read.
bool ReadAttribute(int fd, const char* name, std::vector<char>& value) {
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t n = ::fgetxattr(fd, name, value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<std::size_t>(n));
      return true;
    }
    if (errno != ERANGE) return false;  // ERANGE: it grew meanwhile
  }
  return false;
}

// The names of `fd`'s extended attributes, each ended by a NUL.
bool ListAttributes(int fd, std::vector<char>& names) {
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      // A file system without extended attributes: there is nothing to keep.
      if (errno == ENOTSUP) {
        names.clear();
        return true;
      }
      return false;
    }
    names.resize(static_cast<std::size_t>(size));
    const ssize_t n = ::flistxattr(fd, names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<std::size_t>(n));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  return false;
}

bool KeepExtendedAttributes(int from, int to) {
  std::vector<char> names;
  if (!ListAttributes(from, names)) return false;
  bool hadAcl = false;
  std::vector<char> value;
  std::vector<char> present;
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.data() + at;
    at += std::strlen(name) + 1;
    if (std::strcmp(name, kAccessAcl) == 0) hadAcl = true;
    if (!ReadAttribute(from, name, value)) {
      if (errno == ENODATA) continue;  // removed since it was listed
      return false;
    }
    // Attributes the new file got anyway (a security label) need no right
    // to set them.
    if (ReadAttribute(to, name, present) && present == value) continue;
    if (::fsetxattr(to, name, value.data(), value.size(), 0) != 0) return false;
  }
  // An ACL inherited from the directory's default that the old file did not
  // have would change who may read the file.
  if (!hadAcl && ::fremovexattr(to, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) {
    return false;
  }
  return true;
}

}  // namespace

bool KeepAttributes(int from, const struct stat& old, int to) {
  struct stat now {};
  if (::fstat(to, &now) != 0) return false;
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      ::fchown(to, old.st_uid, old.st_gid) != 0) {
    return false;
  }
  // After the owner, whose change clears the set-ID bits; before the ACL,
  // whose mask then sets the group bits as they were.
  if (::fchmod(to, old.st_mode & 07777) != 0) return false;
  return KeepExtendedAttributes(from, to);
}

namespace {

// Copies bytes [begin, end) of `from` to the same place in `to`; `written`
// counts the bytes that reached `to`. False with errno set.
bool CopyRange(int from, int to, std::uint64_t begin, std::uint64_t end, std::uint64_t& written) {
  char buffer[1 << 16];
  for (std::uint64_t done = begin; done < end;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, end - done));
    const ssize_t got = ::pread(from, buffer, want, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return false;
    }
    std::size_t put = 0;
    while (put < static_cast<std::size_t>(got)) {
      const ssize_t n = ::pwrite(to, buffer + put, static_cast<std::size_t>(got) - put,
                                 static_cast<off_t>(done + put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = ENOSPC;
        return false;
      }
      put += static_cast<std::size_t>(n);
      written += static_cast<std::uint64_t>(n);
    }
    done += static_cast<std::uint64_t>(got);
  }
  return true;
}

// Reserves the blocks of the whole new length, the file's length unchanged
// until it is written. False only where the file system refused for want of
// room; one that cannot reserve is left to the writes.
bool MakeRoom(int fd, std::uint64_t size) {
  if (size == 0) return true;
  int result = 0;
  do {
    result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  return result == 0 || (errno != ENOSPC && errno != EDQUOT && errno != EFBIG);
}

}  // namespace

TCopyResult CopyOver(int from, std::uint64_t size, int to) {
  struct stat st {};
  if (::fstat(to, &st) != 0) return {false, errno, false};
  const auto oldSize = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t written = 0;
  // Gives back what was added or reserved beyond the old end; the old bytes
  // are whole.
  const auto undo = [&] {
    const int error = errno;
    if (::ftruncate(to, static_cast<off_t>(oldSize)) != 0) {
      // The old bytes are whole either way; only the length may have grown.
    }
    return TCopyResult{false, error, false};
  };
  if (!MakeRoom(to, size)) return undo();
  if (size > oldSize && !CopyRange(from, to, oldSize, size, written)) return undo();
  written = 0;
  if (!CopyRange(from, to, 0, std::min(size, oldSize), written)) {
    if (written == 0) return undo();
    return {false, errno, true};
  }
  if ((size < oldSize && ::ftruncate(to, static_cast<off_t>(size)) != 0) || ::fdatasync(to) != 0) {
    return {false, errno, true};
  }
  return {true, 0, false};
}

bool CopyInto(int from, std::uint64_t size, int to) {
  std::uint64_t written = 0;
  return CopyRange(from, to, 0, size, written) && ::fdatasync(to) == 0;
}

void LockForCopy(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // A file system without such locks copies unlocked, as before.
  while (::fcntl(fd, F_OFD_SETLKW, &lock) != 0 && errno == EINTR) {
  }
}

std::string TemporaryDirectory() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] == '/') return tmpdir;
  return "/tmp";
}

}  // namespace surfex::posix
