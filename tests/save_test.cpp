// What a save does to the file it replaces and to the places around it:
// owners, ACLs, extended attributes and links kept; outputs that must stay
// the same file written in place; standard output reached through a link
// written as a stream; nothing left behind by a killed run or by memory
// running out at any point.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <regex>
#include <thread>

#include "Surfex/driver.h"
#include "platform/system.h"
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

// 512x512 pixels of noise: a PNG of about 800 KB, long enough to be killed
// at many points and copied in many pieces.
Bytes LargeNoiseBmp(std::uint32_t seed = 777) {
  test::TBmpFields fields{.width = 512, .height = 512, .bitsPerPixel = 24};
  std::uint32_t state = seed;
  fields.data.resize(512 * 512 * 3);
  for (auto& byte : fields.data) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(state >> 23);
  }
  return test::BuildBmp(fields);
}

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
  bool Signalled(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
};

// Starts `setup` and then the converter's main sequence with `input` in a
// child process, standard error going to `errPath`.
pid_t StartInChild(const std::filesystem::path& cwd, const std::string& input,
                   const std::function<void()>& setup, const std::filesystem::path& errPath) {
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
  return pid;
}

ChildResult WaitForChild(pid_t pid, const std::filesystem::path& errPath) {
  ChildResult result;
  ::waitpid(pid, &result.status, 0);
  const Bytes err = test::ReadFileBytes(errPath);
  result.standardError.assign(err.begin(), err.end());
  return result;
}

ChildResult RunInChild(
    const std::filesystem::path& cwd, const std::string& input,
    const std::function<void()>& setup = [] {}) {
  TempDir capture;
  return WaitForChild(StartInChild(cwd, input, setup, capture / "stderr"), capture / "stderr");
}

// The built converter, run with `environment` added to its own.
std::function<void()> Exec(const std::string& input, const std::vector<std::string>& environment) {
  return [input, environment] {
    for (const auto& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
    ::execl(SURFEX_EXECUTABLE, "surfex", input.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  };
}

// Runs the built converter with `environment` added to its own, standard
// error captured.
ChildResult RunWithEnvironment(const std::filesystem::path& cwd, const std::string& input,
                               const std::vector<std::string>& environment) {
  return RunInChild(cwd, input, Exec(input, environment));
}

bool IsRoot() { return ::geteuid() == 0; }

// Tables of cases name each case by its `name`, in test names and messages.
template <typename Case>
  requires requires(const Case& c) { std::string_view(c.name); }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

constexpr auto CaseName = [](const auto& info) { return std::string(info.param.name); };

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
                         CaseName);

// When the finished PNG cannot be copied over the existing file, the report
// says where the whole PNG is, and whether the existing file was changed: a
// failure before any old byte is written over leaves it as it was.
struct FailedCopyCase {
  const char* name;
  std::size_t oldSize;
  int failingWrite;  // the first pwrite that fails
  const char* outcome;
};


class FailedCopyTest : public testing::TestWithParam<FailedCopyCase> {};

TEST_P(FailedCopyTest, ReportSaysWhereTheWholePngIsKept) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "the sanitizer's allocator cannot be preloaded over";
  const FailedCopyCase& c = GetParam();
  TempDir cwd;
  TempDir temporary;
  TempDir inputs;
  const auto input = inputs / "noise.bmp";
  test::WriteFileBytes(input, LargeNoiseBmp());
  const auto output = cwd / "noise.png";
  const Bytes old(c.oldSize, 0x55);
  test::WriteFileBytes(output, old);
  std::filesystem::create_hard_link(output, cwd / "other.png");
  const auto result = RunWithEnvironment(
      cwd.path(), input.string(),
      {"LD_PRELOAD=" SURFEX_FAULT_PRELOAD, "SURFEX_FAIL_PWRITE=" + std::to_string(c.failingWrite),
       "TMPDIR=" + temporary.path().string()});
  EXPECT_TRUE(result.Exited(1)) << result.status;
  const auto kept = Listing(temporary.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(std::regex_match(kept[0], std::regex("noise\\.surfex-[0-9a-z]{13}\\.png"))) << kept[0];
  EXPECT_EQ(test::ReadFileBytes(temporary / kept[0]), ConvertedAlone(input));
  const std::regex report(
      "Exception EWriteError in module surfex at [0-9A-F]{8}\\.\r\n(.*)\r\n\r\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(result.standardError, match, report)) << result.standardError;
  EXPECT_EQ(match[1].str(), "Cannot write file \"" + output.string() +
                                "\". No space left on device. " + c.outcome +
                                (temporary / kept[0]).string() + "\".");
  if (std::string_view(c.outcome).starts_with("The whole")) {
    EXPECT_EQ(test::ReadFileBytes(output), old);
  }
  EXPECT_EQ(Listing(cwd.path()), (std::vector<std::string>{"noise.png", "other.png"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedCopyTest,
    testing::Values(
        // The new end is written first: the old bytes are never reached.
        FailedCopyCase{"OldFileKept", 1000, 1, "The whole PNG is kept in \""},
        FailedCopyCase{"OldFileWrittenOver", 2000000, 2,
                       "The file is damaged; the whole PNG is kept in \""}),
    CaseName);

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
// the same output, whether the output exists or not; nothing else is: a live
// run's file, other outputs', names that only start like a hidden file's, a
// file with another link, another user's file.
class SweepTest : public testing::TestWithParam<bool> {};

TEST_P(SweepTest, NextRunRemovesOnlyTheHiddenFilesOfKilledRuns) {
  TempDir cwd;
  const std::string killed = ".rgb24.png.surfex-0000000000000";
  std::vector<std::string> kept = {
      ".rgb24.png.surfex-1111111111111",  // live
      ".other.png.surfex-2222222222222",
      ".rgb24.png.surfex-notes",
      ".rgb24.png.surfex-backup-2024",
      ".rgb24.png.surfex-333333333333X",
      ".rgb24.png.surfex-4444444444444",  // linked
      "linked.png",
  };
  for (const auto& name : {killed, kept[0], kept[1], kept[2], kept[3], kept[4], kept[5]}) {
    test::WriteFileBytes(cwd / name, kOldOutput);
  }
  std::filesystem::create_hard_link(cwd / kept[5], cwd / "linked.png");
  if (IsRoot()) {
    const std::string others = ".rgb24.png.surfex-5555555555555";
    test::WriteFileBytes(cwd / others, kOldOutput);
    ASSERT_EQ(::chown((cwd / others).c_str(), 65534, 65534), 0);
    kept.push_back(others);
  }
  if (GetParam()) test::WriteFileBytes(cwd / "rgb24.png", kOldOutput);
  const int held = ::open((cwd / kept[0]).c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_EQ(test::RunConverter({SmallBmp().string()}, cwd.path()).status, 0);
  ::close(held);
  kept.push_back("rgb24.png");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(Listing(cwd.path()), kept);
}

INSTANTIATE_TEST_SUITE_P(OutputExists, SweepTest, testing::Bool());

// The first hidden names every run tries, in order: ".NAME.surfex-" and the
// slot's digit followed by twelve zeros.
std::string FixedHiddenName(const std::string& output, int slot) {
  return "." + output + ".surfex-" + std::to_string(slot) + std::string(12, '0');
}

// A run finds killed runs' files under the few fixed names every run tries
// first, without listing the directory (which may hold a hundred thousand
// files): a random name is looked for only by a run that found all the
// fixed ones taken, and so may have used one itself.
TEST(SaveTest, KilledRunsFilesAreLookedForByNameUnlessEveryFixedNameIsTaken) {
  const std::string randomName = ".rgb24.png.surfex-zzzzzzzzzzzzz";
  for (const bool crowded : {false, true}) {
    SCOPED_TRACE(crowded ? "every fixed name taken" : "a fixed name free");
    TempDir cwd;
    test::WriteFileBytes(cwd / "rgb24.png", kOldOutput);
    test::WriteFileBytes(cwd / randomName, kOldOutput);
    std::vector<std::string> kept = {"rgb24.png"};
    std::vector<int> held;
    for (int slot = 0; slot < (crowded ? 4 : 1); ++slot) {
      const std::string name = FixedHiddenName("rgb24.png", slot);
      test::WriteFileBytes(cwd / name, kOldOutput);
      if (crowded) {
        held.push_back(::open((cwd / name).c_str(), O_RDONLY));
        ASSERT_EQ(::flock(held.back(), LOCK_EX), 0);
        kept.push_back(name);
      }
    }
    if (!crowded) kept.push_back(randomName);
    ASSERT_EQ(test::RunConverter({SmallBmp().string()}, cwd.path()).status, 0);
    for (const int fd : held) ::close(fd);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(Listing(cwd.path()), kept);
    EXPECT_EQ(test::ReadFileBytes(cwd / "rgb24.png"), ConvertedAlone(SmallBmp()));
  }
}

// A run that writes in place removes nothing in the temporary directory,
// which other users share: not even a name of its own pattern.
TEST(SaveTest, InPlaceRunRemovesNothingInTheTemporaryDirectory) {
  TempDir cwd;
  TempDir temporary;
  const std::string leftover = ".rgb24.png.surfex-0000000000000";
  test::WriteFileBytes(temporary / leftover, kOldOutput);
  test::WriteFileBytes(cwd / "rgb24.png", kOldOutput);
  std::filesystem::create_hard_link(cwd / "rgb24.png", cwd / "other.png");
  const auto result = RunWithEnvironment(cwd.path(), SmallBmp().string(),
                                         {"TMPDIR=" + temporary.path().string()});
  ASSERT_TRUE(result.Exited(0)) << result.standardError;
  EXPECT_EQ(test::ReadFileBytes(cwd / "other.png"), ConvertedAlone(SmallBmp()));
  EXPECT_EQ(Listing(temporary.path()), std::vector<std::string>{leftover});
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

// Tests that load the fault preload into the converter cannot run it under
// the address sanitizer, whose run-time must come first.
#define SKIP_WITHOUT_PRELOAD()                                                         \
  if (test::kAddressSanitizer) GTEST_SKIP() << "the sanitizer's allocator cannot be " \
                                               "preloaded over"

// An existing output with a second hard link, so that it is written in place,
// and the input whose PNG replaces it.
struct LinkedOutput {
  TempDir cwd;
  TempDir temporary;
  TempDir inputs;
  std::filesystem::path input = inputs / "noise.bmp";
  std::filesystem::path output = cwd / "noise.png";
  Bytes old;

  explicit LinkedOutput(std::size_t oldSize = 300000, std::uint32_t seed = 777)
      : old(oldSize, 0x55) {
    test::WriteFileBytes(input, LargeNoiseBmp(seed));
    test::WriteFileBytes(output, old);
    std::filesystem::create_hard_link(output, cwd / "other.png");
  }
  std::string Tmpdir() const { return "TMPDIR=" + temporary.path().string(); }
  // Both names hold `bytes`, and nothing else is in the directory.
  void ExpectBothNames(const Bytes& bytes) const {
    EXPECT_EQ(test::ReadFileBytes(output), bytes);
    EXPECT_EQ(test::ReadFileBytes(cwd / "other.png"), bytes);
    EXPECT_EQ(Listing(cwd.path()), (std::vector<std::string>{"noise.png", "other.png"}));
  }
};

// Runs `body` in a child process in a mount namespace of its own, with a
// file system of `bytes` (tmpfs) mounted on `where` that no other process
// sees; gives the child's exit status, or -1. Needs root.
int InSmallFileSystem(const std::filesystem::path& where, std::size_t bytes,
                      const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);
    const std::string options = "size=" + std::to_string(bytes);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      ::_exit(125);
    }
    try {
      ::_exit(body());
    } catch (...) {
      ::_exit(124);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A full disk during the copy in place leaves the old file whole, whether
// the file system reserves room ahead or the part beyond the old end has to
// be written first, and also where the old file is longer than the PNG but
// has holes that writing over needs room for; the whole PNG is kept, under a
// name that fits however long the output's is.
struct FullDiskCase {
  const char* name;
  bool refuseFallocate;
  std::size_t stemLength;
  std::size_t sparseLength;  // the old file grown with a hole to this length
};


class FullDiskTest : public testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDiskTest, InPlaceCopyLeavesTheOldFileWhole) {
  SKIP_WITHOUT_PRELOAD();
  if (!IsRoot()) GTEST_SKIP() << "needs root to mount a small file system";
  const FullDiskCase& c = GetParam();
  TempDir disk;
  TempDir temporary;
  TempDir inputs;
  TempDir results;
  const std::string stem(c.stemLength, 'n');
  const auto input = inputs / (stem + ".bmp");
  test::WriteFileBytes(input, LargeNoiseBmp());
  Bytes old(100000, 0x55);
  if (c.sparseLength != 0) old.resize(c.sparseLength);
  const auto output = disk / (stem + ".png");
  const int status = InSmallFileSystem(disk.path(), 512 * 1024, [&] {
    test::WriteFileBytes(output, Bytes(old.begin(), old.begin() + 100000));
    if (::truncate(output.c_str(), static_cast<off_t>(old.size())) != 0) return 2;
    std::filesystem::create_hard_link(output, disk / "other.png");
    std::vector<std::string> environment = {"LD_PRELOAD=" SURFEX_FAULT_PRELOAD,
                                            "TMPDIR=" + temporary.path().string()};
    if (c.refuseFallocate) environment.push_back("SURFEX_REFUSE_FALLOCATE=1");
    const auto result = RunWithEnvironment(disk.path(), input.string(), environment);
    test::WriteFileBytes(results / "output", test::ReadFileBytes(output));
    test::WriteFileBytes(results / "other", test::ReadFileBytes(disk / "other.png"));
    test::WriteFileBytes(results / "stderr",
                         Bytes(result.standardError.begin(), result.standardError.end()));
    return result.Exited(1) ? 0 : 1;
  });
  ASSERT_NE(status, 125) << "cannot mount a small file system here";
  EXPECT_EQ(status, 0) << "the run did not fail with status 1";
  EXPECT_EQ(test::ReadFileBytes(results / "output"), old);
  EXPECT_EQ(test::ReadFileBytes(results / "other"), old);
  const auto kept = Listing(temporary.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_LE(kept[0].size(), 255u);
  EXPECT_EQ(test::ReadFileBytes(temporary / kept[0]), ConvertedAlone(input));
  const Bytes err = test::ReadFileBytes(results / "stderr");
  EXPECT_TRUE(std::string(err.begin(), err.end())
                  .ends_with("No space left on device. The whole PNG is kept in \"" +
                             (temporary / kept[0]).string() + "\".\r\n\r\n"))
      << std::string(err.begin(), err.end());
}

INSTANTIATE_TEST_SUITE_P(Cases, FullDiskTest,
                         testing::Values(FullDiskCase{"RoomReserved", false, 5, 0},
                                         FullDiskCase{"EndWrittenFirst", true, 5, 0},
                                         FullDiskCase{"HolesReserved", false, 5, 1000000},
                                         FullDiskCase{"LongName", false, 247, 0}),
                         CaseName);

// An interruption during the copy in place waits for the copy, the cut and
// the flush, then ends the run as it would have: the file is the whole PNG.
class InterruptedCopyTest : public testing::TestWithParam<int> {};

TEST_P(InterruptedCopyTest, WaitsUntilTheFileIsWhole) {
  SKIP_WITHOUT_PRELOAD();
  const LinkedOutput linked;
  const auto result = RunWithEnvironment(
      linked.cwd.path(), linked.input.string(),
      {"LD_PRELOAD=" SURFEX_FAULT_PRELOAD,
       "SURFEX_RAISE_AT_PWRITE=2:" + std::to_string(GetParam()), linked.Tmpdir()});
  EXPECT_TRUE(result.Signalled(GetParam())) << result.status << result.standardError;
  linked.ExpectBothNames(ConvertedAlone(linked.input));
  EXPECT_TRUE(Listing(linked.temporary.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedCopyTest, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& param) { return std::string(sigabbrev_np(param.param)); });

// Starts the built converter with the fault preload and `environment`, one
// entry of which stops it (SIGSTOP) at a known point, and waits until it has
// stopped there; gives its process, or -1 when it ended instead.
pid_t StartHeld(const std::filesystem::path& cwd, const std::string& input,
                std::vector<std::string> environment, const std::filesystem::path& errPath) {
  environment.push_back("LD_PRELOAD=" SURFEX_FAULT_PRELOAD);
  const pid_t pid = StartInChild(cwd, input, Exec(input, environment), errPath);
  int status = 0;
  if (::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) return -1;
  return pid;
}

const std::string kStop = std::to_string(SIGSTOP);

// Whether /proc/locks shows a process waiting for a lock on file `inode`.
bool SomeoneWaitsForLockOn(ino_t inode) {
  std::ifstream locks("/proc/locks");
  const std::string suffix = ":" + std::to_string(inode);
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") == std::string::npos) continue;
    std::istringstream fields(line);
    for (std::string field; fields >> field;) {
      if (field.ends_with(suffix)) return true;
    }
  }
  return false;
}

// A second run on an output that a first is copying over in place waits
// for it, so that the output is one run's PNG, never a mix. The first is
// held mid-copy (stopped at its third write), the second seen waiting.
TEST(SaveTest, InPlaceCopiesOfOneOutputTakeTurns) {
  SKIP_WITHOUT_PRELOAD();
  const LinkedOutput first;
  TempDir secondInputs;
  const auto secondInput = secondInputs / "noise.bmp";
  test::WriteFileBytes(secondInput, LargeNoiseBmp(4242));
  TempDir capture;
  const pid_t held = StartHeld(first.cwd.path(), first.input.string(),
                               {"SURFEX_RAISE_AT_PWRITE=3:" + kStop, first.Tmpdir()},
                               capture / "held");
  ASSERT_GT(held, 0);
  int status = 0;
  const pid_t second = StartInChild(first.cwd.path(), secondInput.string(),
                                    Exec(secondInput.string(), {first.Tmpdir()}),
                                    capture / "second");
  const ino_t inode = TStat(first.output).st.st_ino;
  bool waited = false;
  for (int polls = 0; polls < 6000 && !waited; ++polls) {
    if (::waitpid(second, &status, WNOHANG) == second) break;
    waited = SomeoneWaitsForLockOn(inode);
    if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(waited) << "the second run did not wait for the first";
  ::kill(held, SIGCONT);
  EXPECT_TRUE(WaitForChild(held, capture / "held").Exited(0));
  if (waited) {
    EXPECT_TRUE(WaitForChild(second, capture / "second").Exited(0));
  }
  first.ExpectBothNames(waited ? ConvertedAlone(secondInput) : ConvertedAlone(first.input));
}

// A descriptor on the output that the run inherited, whatever its offset and
// mode, does not take the save: the name is replaced and holds the PNG alone
// (a shell's `9>>pic.png` lock, `3<>pic.png`).
struct InheritedCase {
  const char* name;
  int fd;
  int flags;
  std::size_t oldSize;
};


class InheritedDescriptorTest : public testing::TestWithParam<InheritedCase> {};

TEST_P(InheritedDescriptorTest, OutputIsReplacedByName) {
  const InheritedCase& c = GetParam();
  TempDir cwd;
  const auto output = cwd / "rgb24.png";
  test::WriteFileBytes(output, Bytes(c.oldSize, 0x55));
  const std::string path = output.string();
  const auto result = RunInChild(cwd.path(), SmallBmp().string(), [&] {
    const int fd = ::open(path.c_str(), c.flags);
    if (fd < 0 || ::dup2(fd, c.fd) < 0) ::_exit(126);
    ::lseek(c.fd, 0, SEEK_END);
  });
  ASSERT_TRUE(result.Exited(0)) << result.status << result.standardError;
  EXPECT_EQ(test::ReadFileBytes(output), ConvertedAlone(SmallBmp()));
  EXPECT_EQ(Listing(cwd.path()), std::vector<std::string>{"rgb24.png"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InheritedDescriptorTest,
    testing::Values(InheritedCase{"Appending", 9, O_WRONLY | O_APPEND, 100},
                    InheritedCase{"ReadingAndWriting", 3, O_RDWR, 2000000}),
    CaseName);

// The replaced file's mode, group and capabilities are given to the new
// file after its last write, which the system clears them on. The set-ID
// bits are cleared only for a writer without the right to keep them: as
// root the run is made as nobody.
struct KeptModeCase {
  const char* name;
  mode_t mode;
  gid_t group;  // as root; 0 for the runner's own
  bool capability;
};


class KeptModeTest : public testing::TestWithParam<KeptModeCase> {};

// A file capability (version 2): CAP_NET_BIND_SERVICE permitted.
const std::string kCapability("\x00\x00\x00\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00",
                              20);

TEST_P(KeptModeTest, ReplacedFileKeepsItsModeGroupAndCapabilities) {
  const KeptModeCase& c = GetParam();
  if ((c.group != 0 || c.capability) && !IsRoot()) GTEST_SKIP() << "needs root";
  TempDir cwd;
  TempDir inputs;
  const auto input = inputs / "rgb24.bmp";
  std::filesystem::copy_file(SmallBmp(), input);
  const auto output = cwd / "rgb24.png";
  test::WriteFileBytes(output, kOldOutput);
  const bool asNobody = IsRoot() && c.group == 0 && !c.capability;
  if (asNobody) {
    ASSERT_EQ(::chown(output.c_str(), 65534, 65534), 0);
    OpenToAll(cwd.path(), 0777);
    OpenToAll(inputs.path());
    ::chmod(input.c_str(), 0644);
  } else if (c.group != 0) {
    ASSERT_EQ(::chown(output.c_str(), 0, c.group), 0);
  }
  ASSERT_EQ(::chmod(output.c_str(), c.mode), 0);
  if (c.capability) {
    ASSERT_EQ(::setxattr(output.c_str(), "security.capability", kCapability.data(),
                         kCapability.size(), 0),
              0);
  }
  const TStat before(output);
  const auto result = RunInChild(cwd.path(), input.string(), [&] {
    if (asNobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
  });
  OpenToAll(cwd.path(), 0755);
  ASSERT_TRUE(result.Exited(0)) << result.status << result.standardError;
  const TStat after(output);
  EXPECT_NE(after.st.st_ino, before.st.st_ino) << "replaced, not written over";
  EXPECT_EQ(after.st.st_mode, before.st.st_mode);
  EXPECT_EQ(after.st.st_uid, before.st.st_uid);
  EXPECT_EQ(after.st.st_gid, before.st.st_gid);
  if (c.capability) {
    EXPECT_EQ(Attribute(output, "security.capability"), kCapability);
  }
  EXPECT_EQ(test::ReadFileBytes(output), ConvertedAlone(SmallBmp()));
}

INSTANTIATE_TEST_SUITE_P(Cases, KeptModeTest,
                         testing::Values(KeptModeCase{"SetUserId", 04755, 0, false},
                                         KeptModeCase{"SetGroupIdWithoutExecute", 02664, 0, false},
                                         KeptModeCase{"Sticky", 01644, 0, false},
                                         KeptModeCase{"GroupAlone", 0640, 100, false},
                                         KeptModeCase{"Capability", 0755, 0, true}),
                         CaseName);

// What the user changes on the output during a run is what the run leaves:
// a new mode is kept, a new link sees the new image.
std::string gOutputPath;

void ChangeModeOnFirstWrite(std::uint64_t) {
  static bool done = false;
  if (!std::exchange(done, true) && ::chmod(gOutputPath.c_str(), 0600) != 0) ::_exit(125);
}

void LinkOnFirstWrite(std::uint64_t) {
  static bool done = false;
  if (!std::exchange(done, true) &&
      ::link(gOutputPath.c_str(), (gOutputPath + ".link").c_str()) != 0) {
    ::_exit(125);
  }
}

struct ChangedCase {
  const char* name;
  TWriteObserver change;
};


class ChangedDuringRunTest : public testing::TestWithParam<ChangedCase> {};

TEST_P(ChangedDuringRunTest, ChangeIsKept) {
  TempDir cwd;
  const auto output = cwd / "rgb24.png";
  test::WriteFileBytes(output, kOldOutput);
  ASSERT_EQ(::chmod(output.c_str(), 0644), 0);
  gOutputPath = output.string();
  const auto result = RunInChild(cwd.path(), SmallBmp().string(),
                                 [&] { SetWriteObserver(GetParam().change); });
  ASSERT_TRUE(result.Exited(0)) << result.status << result.standardError;
  const Bytes expected = ConvertedAlone(SmallBmp());
  EXPECT_EQ(test::ReadFileBytes(output), expected);
  if (GetParam().change == ChangeModeOnFirstWrite) {
    EXPECT_EQ(TStat(output).st.st_mode & 07777, 0600u);
  } else {
    EXPECT_EQ(test::ReadFileBytes(gOutputPath + ".link"), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangedDuringRunTest,
                         testing::Values(ChangedCase{"Mode", ChangeModeOnFirstWrite},
                                         ChangedCase{"Link", LinkOnFirstWrite}),
                         CaseName);

// Chains of links are followed as the system's open follows them: up to 40
// links, the file at the end replaced and every link kept; past that the run
// fails, changing nothing.
class LinkChainTest : public testing::TestWithParam<int> {};

TEST_P(LinkChainTest, FollowedAsTheSystemFollowsThem) {
  const int links = GetParam();
  TempDir cwd;
  TempDir elsewhere;
  const auto target = elsewhere / "real.png";
  test::WriteFileBytes(target, kOldOutput);
  // rgb24.png -> link2 -> ... -> link<links> -> real.png
  for (int i = links; i >= 1; --i) {
    const auto name = i == 1 ? cwd / "rgb24.png" : cwd / ("link" + std::to_string(i));
    const auto next = i == links ? target : cwd / ("link" + std::to_string(i + 1));
    std::filesystem::create_symlink(next, name);
  }
  const auto result = RunInChild(cwd.path(), SmallBmp().string());
  for (const auto& entry : std::filesystem::directory_iterator(cwd.path())) {
    EXPECT_TRUE(entry.is_symlink()) << entry.path();
  }
  EXPECT_EQ(Listing(cwd.path()).size(), static_cast<std::size_t>(links));
  if (links <= 40) {
    ASSERT_TRUE(result.Exited(0)) << result.status << result.standardError;
    EXPECT_EQ(test::ReadFileBytes(target), ConvertedAlone(SmallBmp()));
  } else {
    EXPECT_TRUE(result.Exited(1)) << result.status;
    EXPECT_NE(result.standardError.find("Too many levels of symbolic links"), std::string::npos)
        << result.standardError;
    EXPECT_EQ(test::ReadFileBytes(target), kOldOutput);
  }
  EXPECT_EQ(Listing(elsewhere.path()), std::vector<std::string>{"real.png"});
}

INSTANTIATE_TEST_SUITE_P(Lengths, LinkChainTest, testing::Values(1, 3, 40, 41));

// Links a run must not follow: another user's link in a sticky directory
// that everyone may write to (planted in /tmp to make root write where it
// points), and a link to a name under /dev that does not exist.
TEST(SaveTest, LinksThatMustNotBeFollowedChangeNothing) {
  TempDir shared;
  TempDir victim;
  OpenToAll(shared.path(), 01777);
  const auto planted = victim / "made.png";
  std::filesystem::create_symlink(planted, shared / "rgb24.png");
  if (IsRoot()) {
    ASSERT_EQ(::lchown((shared / "rgb24.png").c_str(), 65534, 65534), 0);
    const auto result = RunInChild(shared.path(), SmallBmp().string());
    EXPECT_TRUE(result.Exited(1)) << result.status;
    EXPECT_NE(result.standardError.find("Permission denied"), std::string::npos)
        << result.standardError;
    EXPECT_FALSE(std::filesystem::exists(planted));
    EXPECT_TRUE(std::filesystem::is_symlink(shared / "rgb24.png"));
  } else {
    std::cout << "[ NOTE     ] not root: the planted link is the runner's own\n";
  }

  TempDir cwd;
  const std::string missing = "/dev/surfex-missing-" + std::to_string(::getpid());
  std::filesystem::create_symlink(missing, cwd / "rgb24.png");
  const auto result = RunInChild(cwd.path(), SmallBmp().string());
  EXPECT_TRUE(result.Exited(1)) << result.status;
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_TRUE(std::filesystem::is_symlink(cwd / "rgb24.png"));
}

// Where the system refuses to rename over the output (an append-only
// directory, a file mounted on its own), the output is written in place and
// no name is left behind.
class RenameRefusedTest : public testing::TestWithParam<int> {};

TEST_P(RenameRefusedTest, OutputIsWrittenInPlace) {
  SKIP_WITHOUT_PRELOAD();
  TempDir cwd;
  const auto output = cwd / "rgb24.png";
  test::WriteFileBytes(output, kOldOutput);
  const TStat before(output);
  const auto result = RunWithEnvironment(
      cwd.path(), SmallBmp().string(),
      {"LD_PRELOAD=" SURFEX_FAULT_PRELOAD, "SURFEX_FAIL_RENAME=" + std::to_string(GetParam())});
  ASSERT_TRUE(result.Exited(0)) << result.status << result.standardError;
  EXPECT_EQ(test::ReadFileBytes(output), ConvertedAlone(SmallBmp()));
  EXPECT_EQ(TStat(output).st.st_ino, before.st.st_ino);
  EXPECT_EQ(Listing(cwd.path()), std::vector<std::string>{"rgb24.png"});
}

INSTANTIATE_TEST_SUITE_P(Errors, RenameRefusedTest, testing::Values(EPERM, EBUSY),
                         [](const auto& param) { return std::string(strerrorname_np(param.param)); });

TEST(SaveTest, AppendOnlyDirectoryGetsItsOutputInPlaceAndNoOtherName) {
  TempDir cwd;
  const auto output = cwd / "rgb24.png";
  test::WriteFileBytes(output, kOldOutput);
  const int dir = ::open(cwd.path().c_str(), O_RDONLY | O_DIRECTORY);
  int flags = 0;
  if (dir < 0 || ::ioctl(dir, FS_IOC_GETFLAGS, &flags) != 0) {
    GTEST_SKIP() << "the file system has no append-only directories";
  }
  const int appendOnly = flags | FS_APPEND_FL;
  if (::ioctl(dir, FS_IOC_SETFLAGS, &appendOnly) != 0) {
    ::close(dir);
    GTEST_SKIP() << "cannot make a directory append-only here (needs root on ext4 or xfs)";
  }
  const auto result = RunInChild(cwd.path(), SmallBmp().string());
  const auto listing = Listing(cwd.path());
  ::ioctl(dir, FS_IOC_SETFLAGS, &flags);
  ::close(dir);
  ASSERT_TRUE(result.Exited(0)) << result.status << result.standardError;
  EXPECT_EQ(test::ReadFileBytes(output), ConvertedAlone(SmallBmp()));
  EXPECT_EQ(listing, std::vector<std::string>{"rgb24.png"});
}

// A failure of the temporary file is reported as that file's, by its
// directory, not as the output's.
TEST(SaveTest, TemporaryFileFailuresNameTheTemporaryDirectory) {
  const LinkedOutput linked(1000);
  const auto notADirectory = linked.temporary / "file";
  test::WriteFileBytes(notADirectory, kOldOutput);
  const auto created = RunWithEnvironment(linked.cwd.path(), linked.input.string(),
                                          {"TMPDIR=" + notADirectory.string()});
  EXPECT_TRUE(created.Exited(1)) << created.status;
  EXPECT_NE(created.standardError.find("Cannot create a temporary file in \"" +
                                       notADirectory.string() + "\". Not a directory."),
            std::string::npos)
      << created.standardError;

  const auto written = RunInChild(linked.cwd.path(), linked.input.string(), [&] {
    ::setenv("TMPDIR", linked.temporary.path().c_str(), 1);
    const rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_IGN);
  });
  EXPECT_TRUE(written.Exited(1)) << written.status;
  EXPECT_NE(written.standardError.find("Cannot write a temporary file in \"" +
                                       linked.temporary.path().string() + "\". File too large."),
            std::string::npos)
      << written.standardError;
  linked.ExpectBothNames(linked.old);
}

// The new file is on disk before it takes the name, and a file written in
// place is flushed after its last write.
struct FlushCase {
  const char* name;
  bool inPlace;
};


class FlushTest : public testing::TestWithParam<FlushCase> {};

TEST_P(FlushTest, OutputIsFlushedBeforeItIsInPlace) {
  SKIP_WITHOUT_PRELOAD();
  const LinkedOutput linked(1000);
  if (!GetParam().inPlace) std::filesystem::remove(linked.cwd / "other.png");
  TempDir traces;
  const auto trace = traces / "trace";
  const auto result = RunWithEnvironment(
      linked.cwd.path(), linked.input.string(),
      {"LD_PRELOAD=" SURFEX_FAULT_PRELOAD, "SURFEX_TRACE=" + trace.string(), linked.Tmpdir()});
  ASSERT_TRUE(result.Exited(0)) << result.standardError;
  const std::string inode = std::to_string(TStat(linked.output).st.st_ino);
  const Bytes text = test::ReadFileBytes(trace);
  std::istringstream lines(std::string(text.begin(), text.end()));
  std::vector<std::string> calls;
  for (std::string line; std::getline(lines, line);) calls.push_back(line);
  const auto last = [&](const std::string& call) {
    const auto at = std::find(calls.rbegin(), calls.rend(), call);
    return at == calls.rend() ? -1 : static_cast<int>(calls.rend() - at) - 1;
  };
  const int flushed = last("fdatasync " + inode);
  ASSERT_GE(flushed, 0) << "the output was never flushed";
  if (GetParam().inPlace) {
    const int written = last("pwrite " + inode);
    ASSERT_GE(written, 0) << "the output was not written in place";
    EXPECT_GT(flushed, written);
  } else {
    const int renamed = last("renameat 0");
    ASSERT_GE(renamed, 0);
    EXPECT_LT(flushed, renamed);
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, FlushTest,
                         testing::Values(FlushCase{"Renamed", false}, FlushCase{"InPlace", true}),
                         CaseName);

// A live run's new file is held: another run of the same output, which takes
// away what killed runs left, leaves it. Here the new file is named for the
// whole run (no unnamed files), and the run is held after its flush.
TEST(SaveTest, LiveRunsNewFileIsNotTakenByAnotherRun) {
  SKIP_WITHOUT_PRELOAD();
  TempDir cwd;
  TempDir firstInputs;
  TempDir capture;
  const auto firstInput = firstInputs / "rgb24.bmp";
  test::WriteFileBytes(firstInput, LargeNoiseBmp());
  test::WriteFileBytes(cwd / "rgb24.png", kOldOutput);
  const pid_t held = StartHeld(cwd.path(), firstInput.string(),
                               {"SURFEX_REFUSE_TMPFILE=1", "SURFEX_RAISE_AFTER_FDATASYNC=1:" + kStop},
                               capture / "held");
  ASSERT_GT(held, 0);
  EXPECT_EQ(Listing(cwd.path()).size(), 2u) << "the held run's new file has a name";
  EXPECT_EQ(test::RunConverter({SmallBmp().string()}, cwd.path()).status, 0);
  ::kill(held, SIGCONT);
  const ChildResult first = WaitForChild(held, capture / "held");
  EXPECT_TRUE(first.Exited(0)) << first.status << first.standardError;
  EXPECT_EQ(test::ReadFileBytes(cwd / "rgb24.png"), ConvertedAlone(firstInput));
  EXPECT_EQ(Listing(cwd.path()), std::vector<std::string>{"rgb24.png"});
}

// Where no unnamed file can be made, the in-place way's temporary file is
// named only for a moment: a run stopped and killed during its copy leaves
// nothing in the temporary directory.
TEST(SaveTest, KilledInPlaceRunLeavesNothingWithoutUnnamedFiles) {
  SKIP_WITHOUT_PRELOAD();
  const LinkedOutput linked;
  TempDir capture;
  const pid_t pid = StartHeld(linked.cwd.path(), linked.input.string(),
                              {"SURFEX_REFUSE_TMPFILE=1", "SURFEX_RAISE_AT_PWRITE=1:" + kStop,
                               linked.Tmpdir()},
                              capture / "stderr");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Listing(linked.temporary.path()).empty());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(Listing(linked.temporary.path()).empty());
  linked.ExpectBothNames(linked.old);
}

// The report names the program by its file, not by the name it was started
// under (a link named like another program).
TEST(SaveTest, ReportNamesTheProgramByItsFile) {
  TempDir cwd;
  TempDir bin;
  std::filesystem::create_symlink(SURFEX_EXECUTABLE, bin / "convert");
  std::filesystem::copy_file(SmallBmp(), cwd / "rgb24.png");
  const std::string program = (bin / "convert").string();
  const auto result = RunInChild(cwd.path(), "rgb24.png", [&] {
    ::execl(program.c_str(), "convert", "rgb24.png", static_cast<char*>(nullptr));
    ::_exit(127);
  });
  EXPECT_TRUE(result.Exited(1)) << result.status;
  EXPECT_TRUE(result.standardError.starts_with("Exception EFCreateError in module surfex at "))
      << result.standardError;
}

}  // namespace
}  // namespace surfex
