// What a save does to the file it replaces and to the places around it:
// owners, ACLs, extended attributes and links kept; outputs that must stay
// the same file written in place; standard output reached through a link
// written as a stream; nothing left behind by a killed run or by memory
// running out at any point.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "Surfex/driver.h"
#include "bmp_builder.h"
#include "test_support.h"

namespace surfex {
namespace {

using test::Bytes;
using test::TempDir;

const Bytes kOldOutput = {'o', 'l', 'd', ' ', 'p', 'n', 'g'};

std::vector<std::string> Listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::filesystem::path SmallBmp() { return test::TestDataDir() / "bmp" / "g" / "rgb24.bmp"; }

// What converting `input` alone, in an empty directory, gives.
Bytes ConvertedAlone(const std::filesystem::path& input) {
  TempDir cwd;
  const auto result = test::RunConverter({input.string()}, cwd.path());
  if (result.status != 0) throw std::runtime_error("reference conversion failed");
  return test::ReadFileBytes(cwd / (input.stem().string() + ".png"));
}

struct TStat {
  struct stat st {};
  explicit TStat(const std::filesystem::path& path) {
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
  }
};

// A conversion run in a child process of the test: `setup` runs in the child
// first (redirections, identity, environment), then the converter's main
// sequence with `input`. Gives the wait status and what went to standard
// error.
struct ChildResult {
  int status = -1;
  std::string standardError;
  bool Exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

ChildResult RunInChild(
    const std::filesystem::path& cwd, const std::string& input,
    const std::function<void()>& setup = [] {}) {
  TempDir capture;
  const auto errPath = capture / "stderr";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(err, STDERR_FILENO);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    setup();
    const char* argv[] = {"surfex", input.c_str(), nullptr};
    ::_exit(RunSurfex(2, argv));
  }
  ChildResult result;
  ::waitpid(pid, &result.status, 0);
  const Bytes err = test::ReadFileBytes(errPath);
  result.standardError.assign(err.begin(), err.end());
  return result;
}

// Runs the built converter with `environment` added to its own, standard
// error captured.
ChildResult RunWithEnvironment(const std::filesystem::path& cwd, const std::string& input,
                               const std::vector<std::string>& environment) {
  return RunInChild(cwd, input, [&] {
    for (const auto& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
    ::execl(SURFEX_EXECUTABLE, "surfex", input.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  });
}

bool IsRoot() { return ::geteuid() == 0; }

// Lets another user through a test directory (mkdtemp makes them 0700).
void OpenToAll(const std::filesystem::path& dir, mode_t mode = 0755) { ::chmod(dir.c_str(), mode); }

// A POSIX access ACL in the kernel's extended-attribute form: the owner,
// user `uid` and the group with the permissions given, mask rw, others
// nothing.
std::string AccessAcl(unsigned uid) {
  std::string acl;
  const auto put16 = [&](unsigned v) {
    acl += static_cast<char>(v & 0xFF);
    acl += static_cast<char>(v >> 8);
  };
  const auto put32 = [&](unsigned v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  const auto entry = [&](unsigned tag, unsigned perm, unsigned id) {
    put16(tag);
    put16(perm);
    put32(id);
  };
  put32(2);                    // version
  entry(0x01, 6, 0xFFFFFFFF);  // owner rw
  entry(0x02, 6, uid);         // user uid rw
  entry(0x04, 4, 0xFFFFFFFF);  // group r
  entry(0x10, 6, 0xFFFFFFFF);  // mask rw
  entry(0x20, 0, 0xFFFFFFFF);  // others none
  return acl;
}

std::optional<std::string> Attribute(const std::filesystem::path& path, const char* name) {
  char value[1024];
  const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  if (n < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(n));
}

// A replaced file keeps who owns it, who may use it and what is attached to
// it. Giving it to another owner needs root; without it the test keeps its
// own user and still checks the rest.
TEST(SaveTest, ReplacedFileKeepsOwnerGroupModeAclAndAttributes) {
  TempDir cwd;
  const auto output = cwd / "rgb24.png";
  test::WriteFileBytes(output, kOldOutput);
  ASSERT_EQ(::chmod(output.c_str(), 0640), 0);
  const std::string acl = AccessAcl(1);
  if (::setxattr(output.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0 ||
      ::setxattr(output.c_str(), "user.note", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "the temporary directory's file system takes no ACL or user attribute";
  }
  if (IsRoot()) {
    ASSERT_EQ(::chown(output.c_str(), 65534, 65534), 0);
  }
  const TStat before(output);

  const auto result = RunInChild(cwd.path(), SmallBmp().string());
  ASSERT_TRUE(result.Exited(0)) << result.status << result.standardError;

  const TStat after(output);
  EXPECT_EQ(test::ReadFileBytes(output), ConvertedAlone(SmallBmp()));
  EXPECT_NE(after.st.st_ino, before.st.st_ino) << "replaced, not written over";
  EXPECT_EQ(after.st.st_uid, before.st.st_uid);
  EXPECT_EQ(after.st.st_gid, before.st.st_gid);
  EXPECT_EQ(after.st.st_mode, before.st.st_mode);
  EXPECT_EQ(Attribute(output, "system.posix_acl_access"), acl);
  EXPECT_EQ(Attribute(output, "user.note"), "kept");
  EXPECT_EQ(Listing(cwd.path()), std::vector<std::string>{"rgb24.png"});
}

// A replaced file without an ACL does not gain one from its directory's
// default ACL, which the new file made there inherits.
TEST(SaveTest, ReplacedFileWithoutAclGainsNone) {
  TempDir cwd;
  const auto output = cwd / "rgb24.png";
  test::WriteFileBytes(output, kOldOutput);
  ASSERT_EQ(::chmod(output.c_str(), 0604), 0);
  // Every file made in the directory from now on inherits this ACL.
  const std::string inherited = AccessAcl(1);
  if (::setxattr(cwd.path().c_str(), "system.posix_acl_default", inherited.data(), inherited.size(),
                 0) != 0) {
    GTEST_SKIP() << "the temporary directory's file system takes no default ACL";
  }
  const auto result = RunInChild(cwd.path(), SmallBmp().string());
  ASSERT_TRUE(result.Exited(0)) << result.standardError;
  EXPECT_EQ(TStat(output).st.st_mode & 07777, 0604u);
  EXPECT_EQ(Attribute(output, "system.posix_acl_access"), std::nullopt);
}

// Every name of a hard-linked output sees the new image: it is the same file.
TEST(SaveTest, HardLinkedOutputIsWrittenInPlace) {
  TempDir cwd;
  TempDir temporary;
  const auto output = cwd / "rgb24.png";
  test::WriteFileBytes(output, Bytes(100000, 0x55));
  std::filesystem::create_hard_link(output, cwd / "other.png");
  const TStat before(output);
  const std::string tmpdir = temporary.path().string();
  const auto result =
      RunInChild(cwd.path(), SmallBmp().string(), [&] { ::setenv("TMPDIR", tmpdir.c_str(), 1); });
  ASSERT_TRUE(result.Exited(0)) << result.standardError;
  const Bytes expected = ConvertedAlone(SmallBmp());
  EXPECT_EQ(test::ReadFileBytes(output), expected);
  EXPECT_EQ(test::ReadFileBytes(cwd / "other.png"), expected);
  EXPECT_EQ(TStat(output).st.st_ino, before.st.st_ino);
  EXPECT_EQ(Listing(cwd.path()), (std::vector<std::string>{"other.png", "rgb24.png"}));
  EXPECT_TRUE(Listing(temporary.path()).empty()) << "the finished copy had no name";
}

// Where a new file cannot take the output's place, the existing file is
// written in place, as the user may: a writable file in a directory the user
// may not write to, someone else's writable file in a sticky directory.
struct InPlaceCase {
  const char* name;
  mode_t directoryMode;
  uid_t fileOwner;  // as root; otherwise the test's own user
  bool needsRoot;
};

void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.name; }

class InPlaceTest : public testing::TestWithParam<InPlaceCase> {};

TEST_P(InPlaceTest, ExistingFileIsWrittenInPlace) {
  const InPlaceCase& c = GetParam();
  if (c.needsRoot && !IsRoot()) GTEST_SKIP() << "needs root to make another user's file";
  TempDir cwd;
  TempDir temporary;
  TempDir inputs;
  const auto input = inputs / "rgb24.bmp";
  std::filesystem::copy_file(SmallBmp(), input);
  const auto output = cwd / "rgb24.png";
  test::WriteFileBytes(output, kOldOutput);
  ASSERT_EQ(::chmod(output.c_str(), 0666), 0);
  if (IsRoot()) {
    ASSERT_EQ(::chown(output.c_str(), c.fileOwner, c.fileOwner), 0);
  }
  OpenToAll(inputs.path());
  ::chmod(input.c_str(), 0644);
  OpenToAll(temporary.path(), 0777);
  OpenToAll(cwd.path(), c.directoryMode);
  const TStat before(output);

  const std::string tmpdir = temporary.path().string();
  const auto result = RunInChild(cwd.path(), input.string(), [&] {
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    // Root may write anywhere: the run is made as nobody.
    if (IsRoot() && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
  });
  OpenToAll(cwd.path(), 0755);
  ASSERT_TRUE(result.Exited(0)) << result.status << result.standardError;
  const TStat after(output);
  EXPECT_EQ(test::ReadFileBytes(output), ConvertedAlone(SmallBmp()));
  EXPECT_EQ(after.st.st_ino, before.st.st_ino);
  EXPECT_EQ(after.st.st_uid, before.st.st_uid);
  EXPECT_EQ(Listing(cwd.path()), std::vector<std::string>{"rgb24.png"});
  EXPECT_TRUE(Listing(temporary.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, InPlaceTest,
                         testing::Values(InPlaceCase{"ReadOnlyDirectory", 0555, 0, false},
                                         InPlaceCase{"OthersFileInStickyDirectory", 01777, 1,
                                                     true}),
                         [](const auto& param) { return std::string(param.param.name); });

// When the finished PNG cannot be copied over the existing file, the report
// says where the whole PNG is.
TEST(SaveTest, FailedCopyInPlaceSaysWhereTheWholePngIsKept) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "the sanitizer's allocator cannot be preloaded over";
  TempDir cwd;
  TempDir temporary;
  const auto output = cwd / "rgb24.png";
  test::WriteFileBytes(output, kOldOutput);
  std::filesystem::create_hard_link(output, cwd / "other.png");
  const auto result =
      RunWithEnvironment(cwd.path(), SmallBmp().string(),
                         {"LD_PRELOAD=" SURFEX_FAULT_PRELOAD, "SURFEX_FAIL_PWRITE=1",
                          "TMPDIR=" + temporary.path().string()});
  EXPECT_TRUE(result.Exited(1)) << result.status;
  const auto kept = Listing(temporary.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(std::regex_match(kept[0], std::regex("rgb24\\.surfex-[0-9a-z]{13}\\.png")))
      << kept[0];
  EXPECT_EQ(test::ReadFileBytes(temporary / kept[0]), ConvertedAlone(SmallBmp()));
  const std::regex report(
      "Exception EWriteError in module surfex at [0-9A-F]{8}\\.\r\n(.*)\r\n\r\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(result.standardError, match, report)) << result.standardError;
  EXPECT_EQ(match[1].str(), "Cannot write file \"" + output.string() +
                                "\". No space left on device. The whole PNG is kept in \"" +
                                (temporary / kept[0]).string() + "\".");
}

// An output name that leads to standard output is written through the
// descriptor: appended to a log opened for appending, into a deleted file
// without making a file named after it.
TEST(SaveTest, OutputLinkedToStandardOutputIsWrittenThroughIt) {
  TempDir cwd;
  std::filesystem::create_symlink("/dev/stdout", cwd / "rgb24.png");
  const Bytes expected = ConvertedAlone(SmallBmp());

  const Bytes earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r', '\n'};
  test::WriteFileBytes(cwd / "log.txt", earlier);
  const auto logPath = (cwd / "log.txt").string();
  const auto appended = RunInChild(cwd.path(), SmallBmp().string(), [&] {
    ::dup2(::open(logPath.c_str(), O_WRONLY | O_APPEND), STDOUT_FILENO);
  });
  EXPECT_TRUE(appended.Exited(0)) << appended.standardError;
  Bytes log = earlier;
  log.insert(log.end(), expected.begin(), expected.end());
  EXPECT_EQ(test::ReadFileBytes(cwd / "log.txt"), log);
  EXPECT_TRUE(std::filesystem::is_symlink(cwd / "rgb24.png"));

  const int gone = ::open((cwd / "gone.txt").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(gone, 0);
  ASSERT_EQ(::unlink((cwd / "gone.txt").c_str()), 0);
  const auto deleted =
      RunInChild(cwd.path(), SmallBmp().string(), [&] { ::dup2(gone, STDOUT_FILENO); });
  EXPECT_TRUE(deleted.Exited(0)) << deleted.standardError;
  Bytes written(expected.size() + 1);
  EXPECT_EQ(::pread(gone, written.data(), written.size(), 0),
            static_cast<ssize_t>(expected.size()));
  written.resize(expected.size());
  EXPECT_EQ(written, expected);
  ::close(gone);
  EXPECT_EQ(Listing(cwd.path()), (std::vector<std::string>{"log.txt", "rgb24.png"}));
}

// 512x512 pixels of noise: a run long enough to be killed at many points.
Bytes LargeNoiseBmp() {
  test::TBmpFields fields{.width = 512, .height = 512, .bitsPerPixel = 24};
  std::uint32_t state = 777;
  fields.data.resize(512 * 512 * 3);
  for (auto& byte : fields.data) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(state >> 23);
  }
  return test::BuildBmp(fields);
}

// Runs that are killed at moments spread over a whole run leave nothing, on
// the disk's file system and in memory (tmpfs); a good run then leaves only
// its output.
TEST(SaveTest, KilledRunsLeaveNothingBehind) {
  TempDir inputs;
  const auto input = inputs / "noise.bmp";
  test::WriteFileBytes(input, LargeNoiseBmp());
  std::vector<std::filesystem::path> places;
  TempDir onDisk;
  places.push_back(onDisk.path());
  std::optional<TempDir> inMemory;
  if (::access("/dev/shm", W_OK) == 0) {
    ::setenv("TMPDIR", "/dev/shm", 1);
    inMemory.emplace();
    ::unsetenv("TMPDIR");
    places.push_back(inMemory->path());
  } else {
    std::cout << "[ NOTE     ] no writable /dev/shm: only the disk's file system is tried\n";
  }
  for (const auto& cwd : places) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(test::RunConverter({input.string()}, cwd).status, 0);
    const auto whole = std::chrono::steady_clock::now() - start;
    for (int i = 0; i < 20; ++i) {
      test::WriteFileBytes(cwd / "noise.png", kOldOutput);
      const pid_t pid = ::fork();
      if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::execl(SURFEX_EXECUTABLE, "surfex", input.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      std::this_thread::sleep_for(whole * i / 20);
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    // A kill between the two steps of replacing (linking the new file under
    // a hidden name, renaming it over the old) leaves it; the next run
    // removes it.
    std::cout << "[ NOTE     ] " << Listing(cwd).size() - 1 << " hidden files after 20 kills in "
              << cwd << "\n";
    ASSERT_EQ(test::RunConverter({input.string()}, cwd).status, 0);
    EXPECT_EQ(Listing(cwd), std::vector<std::string>{"noise.png"}) << cwd;
    EXPECT_EQ(test::ReadFileBytes(cwd / "noise.png"), ConvertedAlone(input));
  }
}

// Hidden new files that killed runs left are taken away by the next run of
// the same output; one that a live run still holds, and other outputs', stay.
TEST(SaveTest, NextRunRemovesOnlyTheHiddenFilesOfKilledRuns) {
  TempDir cwd;
  const std::string killed = ".rgb24.png.surfex-0000000000000";
  const std::string live = ".rgb24.png.surfex-1111111111111";
  const std::string other = ".other.png.surfex-2222222222222";
  for (const auto& name : {killed, live, other}) test::WriteFileBytes(cwd / name, kOldOutput);
  const int held = ::open((cwd / live).c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_EQ(test::RunConverter({SmallBmp().string()}, cwd.path()).status, 0);
  ::close(held);
  EXPECT_EQ(Listing(cwd.path()), (std::vector<std::string>{other, live, "rgb24.png"}));
}

// Memory running out at any point of a run (every allocation from the Nth
// on refused) ends it with status 0 and a whole output (the signature alone
// when loading failed), or with status 1 and a whole report, the old output
// untouched; never with a crash, a cut report or a file left behind.
TEST(SaveTest, MemoryRunningOutAtAnyPointLeavesNoTrace) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "the sanitizer's allocator cannot be preloaded over";
  TempDir scratch;
  const auto countFile = scratch / "count";
  {
    TempDir cwd;
    const auto counted = RunWithEnvironment(
        cwd.path(), SmallBmp().string(),
        {"LD_PRELOAD=" SURFEX_FAULT_PRELOAD, "SURFEX_COUNT_ALLOCATIONS=" + countFile.string()});
    ASSERT_TRUE(counted.Exited(0)) << counted.status;
  }
  const Bytes countText = test::ReadFileBytes(countFile);
  const unsigned long total = std::stoul(std::string(countText.begin(), countText.end()));
  ASSERT_GT(total, 10u);
  ASSERT_LT(total, 5000u) << "too many runs for a test";
  const Bytes whole = ConvertedAlone(SmallBmp());
  const Bytes signature(whole.begin(), whole.begin() + 8);
  const std::regex report("Exception \\w+ in module surfex at [0-9A-F]{8}\\.\r\n[^\r\n]*\r\n\r\n");
  int failedRuns = 0;
  for (unsigned long from = 1; from <= total; ++from) {
    TempDir cwd;
    TempDir temporary;
    test::WriteFileBytes(cwd / "rgb24.png", kOldOutput);
    const auto result = RunWithEnvironment(
        cwd.path(), SmallBmp().string(),
        {"LD_PRELOAD=" SURFEX_FAULT_PRELOAD, "SURFEX_FAIL_ALLOCATIONS_FROM=" + std::to_string(from),
         "TMPDIR=" + temporary.path().string()});
    const Bytes output = test::ReadFileBytes(cwd / "rgb24.png");
    if (result.Exited(1)) {
      ++failedRuns;
      EXPECT_TRUE(std::regex_match(result.standardError, report))
          << from << ": " << result.standardError;
      EXPECT_EQ(output, kOldOutput) << from;
    } else {
      EXPECT_TRUE(result.Exited(0)) << "allocation " << from << " failing gave " << result.status;
      EXPECT_TRUE(output == whole || output == signature) << from;
    }
    EXPECT_EQ(Listing(cwd.path()), std::vector<std::string>{"rgb24.png"}) << from;
    EXPECT_TRUE(Listing(temporary.path()).empty()) << from;
  }
  EXPECT_GT(failedRuns, 0) << "no run reached the save";
}

// A current directory deeper than the system's longest path: the output is
// made relative to it, as `touch` would.
TEST(SaveTest, CurrentDirectoryDeeperThanTheLongestPathStillGetsItsOutput) {
  TempDir root;
  const std::string input = SmallBmp().string();
  const std::string rootPath = root.path().string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);
    if (::chdir(rootPath.c_str()) != 0) ::_exit(10);
    const std::string name(200, 'd');
    int depth = 0;
    for (std::size_t length = rootPath.size(); length <= PATH_MAX + 400;
         length += name.size() + 1) {
      if (::mkdir(name.c_str(), 0700) != 0 || ::chdir(name.c_str()) != 0) ::_exit(11);
      ++depth;
    }
    ::close(STDERR_FILENO);
    const char* argv[] = {"surfex", input.c_str(), nullptr};
    const int status = RunSurfex(2, argv);
    struct stat st {};
    const bool written = ::stat("rgb24.png", &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 8;
    ::unlink("rgb24.png");
    for (; depth > 0; --depth) {
      if (::chdir("..") != 0 || ::rmdir(name.c_str()) != 0) ::_exit(12);
    }
    ::_exit(status == 0 && written ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// With the current directory deleted, the report names the file as the user
// would: its name, in a directory that no longer has one.
TEST(SaveTest, DeletedCurrentDirectoryIsReportedByTheFileName) {
  TempDir root;
  const auto gone = root / "gone";
  std::filesystem::create_directory(gone);
  const std::string gonePath = gone.string();
  const auto result = RunInChild(gone, SmallBmp().string(), [&] { ::rmdir(gonePath.c_str()); });
  EXPECT_TRUE(result.Exited(1)) << result.status;
  const std::regex report(
      "Exception EFCreateError in module \\S+ at [0-9A-F]{8}\\.\r\n(.*)\r\n\r\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(result.standardError, match, report)) << result.standardError;
  EXPECT_EQ(match[1].str(), "Cannot create file \"rgb24.png\". No such file or directory.");
}

}  // namespace
}  // namespace surfex
