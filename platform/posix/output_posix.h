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

// The directory part of `path` ("" for none; "/" for the root) and its last
// component.
std::pair<std::string_view, std::string_view> SplitLastComponent(std::string_view path);

// "pic.png" and a random number give "pic.surfex-XXXXXXXXXXXXX.png": a
// visible name for a finished PNG kept aside.
std::string KeptFileName(std::string_view fileName, std::uint64_t random);

// The end of the chain of symbolic links that starts at `path`, stopping at
// the first name inside the system's trees (IsInSystemTree), whose links
// stand for descriptors and devices and must not be followed by name.
struct TLinkEnd {
  std::string path;
  bool inSystemTree = false;
};
TLinkEnd FollowLinks(const std::string& path);

// A descriptor of this process, other than `except`, that is open for
// writing on the file `st` describes; -1 when there is none. On Linux every
// open descriptor is looked at, elsewhere the standard three.
int OwnWritableDescriptor(const struct stat& st, int except);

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

// Removes the files in directory `dir` whose names start with `prefix` and
// that no live process holds (HoldWhileWriting): new files that runs killed
// at the last step left behind. An empty file newer than a few seconds may
// not have been taken yet and stays.
void RemoveAbandoned(int dir, std::string_view prefix);

// Gives the new file `to` the owner, group, permission bits, ACL and
// extended attributes of the file `from`, described by `old`. False when any
// of them cannot be kept, for example when the process may not give the file
// away.
bool KeepAttributes(int from, const struct stat& old, int to);

// Copies `size` bytes of `from`, from its start, over the start of `to`, cuts
// `to` to that length and flushes it to disk. False with errno set on a
// failure.
bool CopyOver(int from, std::uint64_t size, int to);

// The system's directory for temporary files: TMPDIR when it names an
// absolute path, else /tmp.
std::string TemporaryDirectory();

}  // namespace surfex::posix
