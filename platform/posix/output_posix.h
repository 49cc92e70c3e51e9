#pragma once

// The POSIX file stream's ways to an output: where a name leads, new files
// that have no name until they are whole, keeping a replaced file's owner and
// attributes, and copying a finished file over an existing one. Private to
// posix/.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace surfex::posix {

// A descriptor owned by one object.
class TFd {
 public:
  TFd() = default;
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() { reset(); }
  TFd(TFd&& other) noexcept : fd_(other.release()) {}
  TFd& operator=(TFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;

  bool valid() const noexcept { return fd_ >= 0; }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// `path` relative to the current directory `cwd` when it lies inside it, so
// that it can be opened however deep that directory is; `path` itself when
// it does not. `cwd` "." stands for a directory that no longer has a name:
// "./pic.png" then gives "pic.png".
std::string RelativeToDirectory(std::string_view path, std::string_view cwd);

// Whether an absolute path lies in the trees whose names stand for the
// system's processes, descriptors and devices (/proc, /dev), rather than for
// files that can be replaced. /dev/shm holds ordinary files and is not one.
bool IsInSystemTree(std::string_view path);

// Where a symbolic link at `linkPath` holding `contents` leads: `contents`
// when absolute, else `contents` in the link's own directory.
std::string LinkDestination(std::string_view linkPath, std::string_view contents);

// "pic.png" and a random number give "pic.surfex-XXXXXXXXXXXXX.png": a
// visible name for a finished PNG kept aside. A long stem is cut, never
// inside a UTF-8 character, so that the name fits in 255 bytes.
std::string KeptFileName(std::string_view fileName, std::uint64_t random);

// Whether `name` is `prefix` followed by the 13 letters and digits that end
// every provisional name (ProvisionalFileName), and nothing else.
bool IsProvisionalName(std::string_view name, std::string_view prefix);

// The system's own rule for links in shared directories: a link in a sticky
// directory that others may write to (/tmp) is followed only by its owner
// or when the directory's owner owns it too, so that no user can plant a
// link there that leads another's run to a file of its choosing.
bool MayFollowLink(const struct stat& link, const struct stat& directory, uid_t follower);

// The end of the chain of symbolic links that starts at `path`, stopping at
// the first name inside the system's trees (IsInSystemTree), whose links
// stand for descriptors and devices and must not be followed by name.
// `error` is set where the system's open would refuse the chain: ELOOP past
// 40 links, EACCES for a link MayFollowLink refuses.
struct TLinkEnd {
  std::string path;
  bool inSystemTree = false;
  int error = 0;
};
TLinkEnd FollowLinks(const std::string& path);

// The descriptor of process `pid` that `path` names by its very name
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N, /proc/PID/fd/N, ...); -1 for any
// other path.
int DescriptorNamedBy(std::string_view path, long pid);

// A new file in directory `dir` that has no name yet, opened with `access`
// (O_WRONLY or O_RDWR); a killed process leaves nothing of it. -1 with errno
// set where the system or the file system cannot make such files (Linux's
// O_TMPFILE), and for the reasons a named file could not be made.
int OpenUnnamed(int dir, mode_t mode, int access);

// Gives the unnamed file `fd` the name `name` in `dir`. False with errno set
// when it cannot; EEXIST when the name is taken.
bool LinkUnnamed(int fd, int dir, const std::string& name);

// Marks the new file `fd` as being written until the process closes it or
// ends, however it ends (a lock on the file, which the system drops with the
// process), so that RemoveAbandoned can tell a killed run's file from a live
// one's. Taken before the file has a name where it can be.
void HoldWhileWriting(int fd);

// How many fixed hidden names a new file beside an output tries before a
// random one: ProvisionalFileName(leaf, k) for k below this. A later run
// then finds a killed run's file by these few names, without listing a
// directory that may hold a hundred thousand files.
inline constexpr unsigned kHiddenSlots = 4;

// Removes the file `name` in directory `dir` if a killed run left it: a
// regular file with no other link, owned by this user and held by no live
// process (HoldWhileWriting). An empty file newer than a few seconds may not
// have been taken yet and stays.
void RemoveIfAbandoned(int dir, const char* name);

// RemoveIfAbandoned on every file of `dir` named `prefix` and a random part
// (IsProvisionalName): a listing of the whole directory, for the runs that
// found every fixed name taken and so may have left a random one.
void RemoveAbandoned(int dir, std::string_view prefix);

// Whether directory `dir` takes new names but lets none be removed or
// renamed (an append-only directory).
bool IsAppendOnlyDirectory(int dir);

// Gives the new file `to` the owner, group, permission bits, ACL and
// extended attributes of the file `from`, described by `old`. False when any
// of them cannot be kept, for example when the process may not give the file
// away.
bool KeepAttributes(int from, const struct stat& old, int to);

// Copies `size` bytes of `from`, from its start, over `to`, cuts `to` to
// that length and flushes it to disk. Room is made before any old byte is
// written: the blocks are reserved where the file system can, and the part
// beyond the old end is written first, so that a full disk or a size limit
// leaves `to` as it was. `damaged` tells that a failure came after old bytes
// were written over (or at the flush).
struct TCopyResult {
  bool done = false;
  int error = 0;
  bool damaged = false;
};
TCopyResult CopyOver(int from, std::uint64_t size, int to);

// Copies the first `size` bytes of `from` into the new, empty file `to`.
// False with errno set.
bool CopyInto(int from, std::uint64_t size, int to);

// Waits until no other run is copying over the file `fd` is open on, then
// keeps others waiting until `fd` is closed (a lock of the open file, which
// locks of other kinds, such as a user's flock, do not meet).
void LockForCopy(int fd);

// The system's directory for temporary files: TMPDIR when it names an
// absolute path, else /tmp.
std::string TemporaryDirectory();

}  // namespace surfex::posix
