#include "platform/posix/output_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace surfex::posix {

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
  if (!contents.empty() && contents.front() == '/') return std::string(contents);
  const auto [directory, name] = SplitLastComponent(linkPath);
  if (directory.empty()) return std::string(contents);
  std::string destination(directory);
  if (destination.back() != '/') destination += '/';
  destination += contents;
  return destination;
}

std::pair<std::string_view, std::string_view> SplitLastComponent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {{}, path};
  return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

std::string KeptFileName(std::string_view fileName, std::uint64_t random) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  const std::size_t dot = fileName.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? fileName : fileName.substr(0, dot);
  std::string name(stem);
  name += ".surfex-";
  for (int i = 0; i < 13; ++i) {
    name += kDigits[random % 36];
    random /= 36;
  }
  name += ".png";
  return name;
}

TLinkEnd FollowLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    if (!current.empty() && current.front() == '/' && IsInSystemTree(current)) {
      return {current, true};
    }
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {current, false};
    std::vector<char> buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {path, false};
    current =
        LinkDestination(current, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  // A loop: opening the name fails, and says why.
  return {path, false};
}

namespace {

bool IsWritableDescriptorOf(int fd, const struct stat& st) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return false;
  struct stat open {};
  return ::fstat(fd, &open) == 0 && open.st_dev == st.st_dev && open.st_ino == st.st_ino;
}

}  // namespace

int OwnWritableDescriptor(const struct stat& st, int except) {
  // Linux lists every open descriptor here; a later one (a shell's "3>")
  // counts as well as the standard three.
  if (DIR* listing = ::opendir("/proc/self/fd")) {
    int found = -1;
    while (const dirent* entry = ::readdir(listing)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd == except || fd == ::dirfd(listing)) continue;
      if (IsWritableDescriptorOf(static_cast<int>(fd), st)) {
        found = static_cast<int>(fd);
        break;
      }
    }
    ::closedir(listing);
    return found;
  }
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO}) {
    if (fd != except && IsWritableDescriptorOf(fd, st)) return fd;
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

void RemoveAbandoned(int dir, std::string_view prefix) {
  const int listingFd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listingFd < 0) return;
  DIR* listing = ::fdopendir(listingFd);
  if (listing == nullptr) {
    ::close(listingFd);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    const TFd file(::openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A named new file exists for a moment before it is held.
    if (st.st_size == 0 && std::time(nullptr) - st.st_ctime < 5) continue;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat named {};
    if (::fstatat(dir, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == st.st_dev && named.st_ino == st.st_ino) {
      ::unlinkat(dir, entry->d_name, 0);
    }
  }
  ::closedir(listing);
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

bool CopyOver(int from, std::uint64_t size, int to) {
  char buffer[1 << 16];
  std::uint64_t done = 0;
  while (done < size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, size - done));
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
    }
    done += static_cast<std::uint64_t>(got);
  }
  return ::ftruncate(to, static_cast<off_t>(size)) == 0 && ::fdatasync(to) == 0;
}

std::string TemporaryDirectory() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] == '/') return tmpdir;
  return "/tmp";
}

}  // namespace surfex::posix
