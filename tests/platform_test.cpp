#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "DDS/dds_reader.h"
#include "platform/checked_memory.h"
#include "platform/exceptions.h"
#include "platform/last_chance.h"
#include "platform/posix/output_posix.h"
#include "platform/streams.h"
#include "platform/system.h"
#include "test_support.h"

namespace surfex {
namespace {

using test::Bytes;
using test::TempDir;

// Runs `body` with standard error sent to a file; gives what was written.
std::string CaptureStdErr(const std::function<void()>& body) {
  TempDir dir;
  const auto path = dir / "stderr";
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  const test::Bytes bytes = test::ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

TEST(LastChanceHandlerTest, ReportsEscapedFailureAndGivesStatusOne) {
  EXPECT_EQ(RunWithLastChanceHandler([] { return 0; }), 0);
  const bool wasConsole = IsConsole;
  int status = -1;
  IsConsole = true;
  const std::string report = CaptureStdErr(
      [&] { status = RunWithLastChanceHandler([]() -> int { throw EOutOfMemory("Out of memory"); }); });
  IsConsole = false;
  const std::string silent = CaptureStdErr(
      [] { RunWithLastChanceHandler([]() -> int { throw EOutOfMemory("Out of memory"); }); });
  IsConsole = wasConsole;
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(std::regex_match(
      report, std::regex("Exception EOutOfMemory in module platform_test at [0-9A-F]{8}\\.\r\n"
                         "Out of memory\\.\r\n\r\n")))
      << report;
  EXPECT_EQ(silent, "") << "the report goes out only with the console flag set";
}

TEST(SysErrorMessageTest, TrimsTrailingStopsAndBlanks) {
  EXPECT_EQ(SysErrorMessage(ENOENT), "No such file or directory");
  EXPECT_EQ(TrimSysErrorText("Access is denied.\r\n"), "Access is denied");
  EXPECT_EQ(TrimSysErrorText("The file exists. \t.\n"), "The file exists");
  EXPECT_EQ(TrimSysErrorText("Version 1.2 of x.dll"), "Version 1.2 of x.dll");
  EXPECT_EQ(TrimSysErrorText(" . \r\n"), "");
  EXPECT_EQ(TrimSysErrorText(""), "");
}

TEST(FileExistsTest, CountsOnlyRegularFilesAndReadableLinks) {
  TempDir dir;
  test::WriteFileBytes(dir / "file.bmp", {1, 2, 3});
  std::filesystem::create_directory(dir / "sub.bmp");
  std::filesystem::create_symlink(dir / "file.bmp", dir / "link.bmp");
  std::filesystem::create_symlink(dir / "missing.bmp", dir / "dangling.bmp");
  std::filesystem::create_symlink(dir / "sub.bmp", dir / "dirlink.bmp");
  ASSERT_EQ(::mkfifo((dir / "fifo.bmp").c_str(), 0600), 0);

  EXPECT_TRUE(FileExists((dir / "file.bmp").string()));
  EXPECT_TRUE(FileExists((dir / "link.bmp").string()));
  EXPECT_FALSE(FileExists(""));
  EXPECT_FALSE(FileExists((dir / "missing.bmp").string()));
  EXPECT_FALSE(FileExists((dir / "sub.bmp").string()));
  EXPECT_FALSE(FileExists((dir / "dangling.bmp").string()));
  EXPECT_FALSE(FileExists((dir / "dirlink.bmp").string()));
  EXPECT_FALSE(FileExists((dir / "fifo.bmp").string()));
  EXPECT_FALSE(FileExists("/dev/null"));
  EXPECT_FALSE(FileExists((dir / "file.bmp" / "x").string()));
}

// With its directory gone, the run must not fall back to writing elsewhere:
// "." lets the creation of the output fail where the user ran it.
TEST(CurrentDirTest, RemovedDirectoryGivesARelativeDirectory) {
  const auto previous = std::filesystem::current_path();
  std::string gone;
  {
    TempDir dir;
    gone = dir.path().string();
    std::filesystem::current_path(dir.path());
    EXPECT_EQ(GetCurrentDir(), gone);
  }
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_EQ(GetCurrentDir(), ".");
  try {
    TFileStream stream(GetCurrentDir() + "/pic.png", std::nullopt);
    ADD_FAILURE() << "made a file in a directory that is gone";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"pic.png\". No such file or directory");
  }
  std::filesystem::current_path(previous);
}

class InterruptionTest : public testing::TestWithParam<int> {};

// Every signal whose default ends the process removes the file made known,
// then ends the process by that signal, so the shell still sees it.
TEST_P(InterruptionTest, RemovesTheKnownFileAndEndsByTheSignal) {
  const int signal = GetParam();
  TempDir dir;
  const auto path = dir / "pending";
  test::WriteFileBytes(path, {1});
  const pid_t pid = ::fork();
  if (pid == 0) {
    const struct rlimit noCore = {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // A known start whatever the test runner was started with; a handler
    // installed by an earlier test in this process stays.
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      ::signal(signal, SIG_DFL);
    }
    RemoveOnInterruption(path.string());
    ::raise(signal);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), signal);
  EXPECT_FALSE(std::filesystem::exists(path));
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptionTest,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                                         SIGXCPU, SIGVTALRM, SIGPROF),
                         [](const auto& param) { return std::string(sigabbrev_np(param.param)); });

// Started to ignore a hang-up (nohup), the process goes on through one and
// the file stays.
TEST(InterruptionTest, SignalIgnoredAtTheStartStaysIgnored) {
  TempDir dir;
  const auto path = dir / "pending";
  test::WriteFileBytes(path, {1});
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGHUP, SIG_IGN);
    RemoveOnInterruption(path.string());
    ::raise(SIGHUP);
    ::_exit(7);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  EXPECT_TRUE(std::filesystem::exists(path));
}

// The flush happens before the new file takes the name: when the seam sees
// it, the name still shows the old file, and afterwards the flushed file.
TEST(FileStreamTest, FlushesTheFinishedFileBeforeItTakesTheName) {
  TempDir dir;
  static std::filesystem::path target;
  static std::vector<std::pair<ino_t, Bytes>> flushes;
  target = dir / "pic.png";
  flushes.clear();
  const Bytes old = {'o', 'l', 'd'};
  const std::uint8_t fresh[] = {'n', 'e', 'w', '!'};
  SetFlushObserver([](std::intptr_t handle) {
    struct stat st {};
    ::fstat(static_cast<int>(handle), &st);
    flushes.emplace_back(st.st_ino, test::ReadFileBytes(target));
  });
  std::vector<ino_t> named;
  for (const bool linked : {false, true}) {
    test::WriteFileBytes(target, old);
    if (linked) std::filesystem::create_hard_link(target, dir / "other.png");
    TFileStream stream(target.string(), std::nullopt);
    stream.Write(fresh);
    stream.Close();
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    named.push_back(st.st_ino);
    EXPECT_EQ(test::ReadFileBytes(target), (Bytes{'n', 'e', 'w', '!'}));
  }
  SetFlushObserver(nullptr);
  ASSERT_EQ(flushes.size(), 2u) << "one flush per save, replaced or written in place";
  EXPECT_EQ(flushes[0].second, old) << "replaced: flushed before the rename";
  EXPECT_EQ(flushes[0].first, named[0]) << "replaced: the new file is the one flushed";
  EXPECT_EQ(flushes[1].first, named[1]) << "in place: the existing file itself is flushed";
}

struct RelativeCase {
  const char* path;
  const char* cwd;
  const char* relative;
};

class RelativeToDirectoryTest : public testing::TestWithParam<RelativeCase> {};

TEST_P(RelativeToDirectoryTest, OpensInsideTheCurrentDirectoryByARelativeName) {
  EXPECT_EQ(posix::RelativeToDirectory(GetParam().path, GetParam().cwd), GetParam().relative);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelativeToDirectoryTest,
    testing::Values(RelativeCase{"/work/pic.png", "/work", "pic.png"},
                    RelativeCase{"//pic.png", "/", "pic.png"},
                    RelativeCase{"/work/sub/pic.png", "/work", "sub/pic.png"},
                    RelativeCase{"/workshop/pic.png", "/work", "/workshop/pic.png"},
                    RelativeCase{"/other/pic.png", "/work", "/other/pic.png"},
                    RelativeCase{"./pic.png", ".", "pic.png"},
                    RelativeCase{"pic.png", "/work", "pic.png"}));

TEST(OutputRulesTest, SystemTreesLinksAndKeptNames) {
  EXPECT_TRUE(posix::IsInSystemTree("/dev/stdout"));
  EXPECT_TRUE(posix::IsInSystemTree("/proc/self/fd/1"));
  EXPECT_TRUE(posix::IsInSystemTree("/dev"));
  EXPECT_FALSE(posix::IsInSystemTree("/dev/shm/pic.png"));
  EXPECT_FALSE(posix::IsInSystemTree("/device/pic.png"));
  EXPECT_FALSE(posix::IsInSystemTree("/process"));
  EXPECT_EQ(posix::LinkDestination("out/pic.png", "../x.png"), "out/../x.png");
  EXPECT_EQ(posix::LinkDestination("pic.png", "x.png"), "x.png");
  EXPECT_EQ(posix::LinkDestination("/a/pic.png", "/dev/stdout"), "/dev/stdout");
  EXPECT_EQ(posix::LinkDestination("/pic.png", "x.png"), "/x.png");
  EXPECT_EQ(posix::KeptFileName("pic.png", 0), "pic.surfex-0000000000000.png");
  EXPECT_EQ(posix::KeptFileName("README", 35), "README.surfex-z000000000000.png");
  // A long stem is cut to fit 255 bytes, never inside a character.
  const std::string longest = posix::KeptFileName(std::string(251, 'n') + ".png", 0);
  EXPECT_EQ(longest, std::string(230, 'n') + ".surfex-0000000000000.png");
  const std::string wide = posix::KeptFileName(std::string(229, 'n') + "\xC3\xA9.png", 0);
  EXPECT_EQ(wide, std::string(229, 'n') + ".surfex-0000000000000.png");
}

TEST(OutputRulesTest, OnlyTheProvisionalPatternIsALeftover) {
  const std::string prefix = ".pic.png.surfex-";
  EXPECT_TRUE(posix::IsProvisionalName(".pic.png.surfex-0123456789xyz", prefix));
  EXPECT_FALSE(posix::IsProvisionalName(".pic.png.surfex-notes", prefix));
  EXPECT_FALSE(posix::IsProvisionalName(".pic.png.surfex-0123456789xyz0", prefix));
  EXPECT_FALSE(posix::IsProvisionalName(".pic.png.surfex-0123456789XYZ", prefix));
  EXPECT_FALSE(posix::IsProvisionalName(".pic.png.surfex-backup-20241", prefix));
  EXPECT_FALSE(posix::IsProvisionalName(".pic.pn.surfex-0123456789xyzw", prefix));
}

// Names that stand for a descriptor of the process by their very name; no
// other name does.
TEST(OutputRulesTest, DescriptorsNamedByTheirNames) {
  struct Case {
    const char* path;
    int fd;
  };
  for (const Case& c : {Case{"/dev/stdin", 0}, Case{"/dev/stdout", 1}, Case{"/dev/stderr", 2},
                        Case{"/dev/fd/9", 9}, Case{"/proc/self/fd/3", 3},
                        Case{"/proc/thread-self/fd/12", 12}, Case{"/proc/4321/fd/7", 7},
                        Case{"/proc/4322/fd/7", -1}, Case{"/proc/self/fd/", -1},
                        Case{"/proc/self/fd/+1", -1}, Case{"/proc/self/fd/1x", -1},
                        Case{"/proc/self/fd/99999999999", -1}, Case{"/dev/stdout2", -1},
                        Case{"/dev/tty", -1}, Case{"/home/u/dev/stdout", -1}}) {
    EXPECT_EQ(posix::DescriptorNamedBy(c.path, 4321), c.fd) << c.path;
  }
}

// The rule of protected links: only in a sticky directory that others may
// write to, and only for a link that neither the follower nor the
// directory's owner owns.
TEST(OutputRulesTest, LinksInSharedDirectoriesAreFollowedByTheirOwners) {
  struct stat link {};
  struct stat dir {};
  link.st_uid = 1000;
  dir.st_uid = 0;
  dir.st_mode = S_IFDIR | 01777;
  EXPECT_FALSE(posix::MayFollowLink(link, dir, 0));
  EXPECT_TRUE(posix::MayFollowLink(link, dir, 1000));
  dir.st_uid = 1000;
  EXPECT_TRUE(posix::MayFollowLink(link, dir, 0));
  dir.st_uid = 0;
  dir.st_mode = S_IFDIR | 0777;
  EXPECT_TRUE(posix::MayFollowLink(link, dir, 0));
  dir.st_mode = S_IFDIR | 01775;
  EXPECT_TRUE(posix::MayFollowLink(link, dir, 0));
}

TEST(MemoryStreamTest, LoadsWholeFileAndReadsFromStart) {
  TempDir dir;
  test::WriteFileBytes(dir / "data", {1, 2, 3, 4, 5});
  TMemoryStream stream;
  stream.LoadFromFile((dir / "data").string());
  std::uint8_t buffer[4] = {};
  EXPECT_EQ(stream.Read(buffer), 4u);
  EXPECT_EQ(buffer[3], 4);
  EXPECT_EQ(stream.Read(buffer), 1u);
  EXPECT_EQ(buffer[0], 5);
  EXPECT_EQ(stream.Read(buffer), 0u);
  EXPECT_THROW(stream.LoadFromFile((dir / "none").string()), EFOpenError);
  EXPECT_THROW(stream.LoadFromFile(dir.path().string()), EFOpenError);
}

TEST(FileStreamTest, RefusesToTruncateTheProtectedFile) {
  TempDir dir;
  const auto path = dir / "pic.png";
  test::WriteFileBytes(path, {9, 9, 9});
  const auto identity = GetFileIdentity(path.string());
  ASSERT_TRUE(identity);
  try {
    TFileStream stream(path.string(), identity);
    FAIL() << "no failure raised";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + path.string() + "\". It is the input file");
  }
  EXPECT_EQ(test::ReadFileBytes(path), (test::Bytes{9, 9, 9}));
  std::filesystem::create_hard_link(path, dir / "alias.png");
  EXPECT_THROW(TFileStream((dir / "alias.png").string(), identity), EFCreateError);
}

TEST(FileStreamTest, FailedWriteRaisesAndDiscardLeavesDevicesAlone) {
  TempDir dir;
  std::filesystem::create_symlink("/dev/full", dir / "full.png");
  TFileStream stream((dir / "full.png").string(), std::nullopt);
  const std::uint8_t bytes[3] = {1, 2, 3};
  EXPECT_THROW(stream.Write(bytes), EWriteError);
  stream.Discard();
  // Only a regular file is taken back: the name of a device stays.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "full.png"));
}

TEST(FileStreamTest, DiscardRemovesAnIncompleteRegularFile) {
  TempDir dir;
  TFileStream stream((dir / "part.png").string(), std::nullopt);
  const std::uint8_t bytes[3] = {1, 2, 3};
  stream.Write(bytes);
  stream.Discard();
  EXPECT_FALSE(std::filesystem::exists(dir / "part.png"));
}

TEST(FileStreamTest, PipeWhoseReaderHasGoneGivesAWriteError) {
  IgnoreWriteSignals();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  TFileStream stream("/proc/self/fd/" + std::to_string(fds[1]), std::nullopt);
  ::close(fds[0]);
  ::close(fds[1]);
  const std::uint8_t bytes[3] = {1, 2, 3};
  EXPECT_THROW(stream.Write(bytes), EWriteError);
}

TEST(FileStreamTest, FifoWithoutReaderFailsInsteadOfBlocking) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  EXPECT_THROW(TFileStream((dir / "pipe.png").string(), std::nullopt), EFCreateError);
}

// The available memory is the kernel's MemAvailable plus SwapFree, read
// here through a stream; the two readings are moments apart, so they agree
// within a wide margin (other processes allocate meanwhile), which a
// mistaken unit or field would leave far behind.
TEST(CheckedMemoryTest, AvailableMemoryIsTheKernelsAccount) {
  std::ifstream meminfo("/proc/meminfo");
  if (!meminfo) GTEST_SKIP() << "no /proc/meminfo";
  std::uint64_t available = 0;
  std::uint64_t swapFree = 0;
  std::string key;
  std::string unit;
  std::uint64_t kib = 0;
  while (meminfo >> key >> kib) {
    std::getline(meminfo, unit);
    if (key == "MemAvailable:") available = kib << 10;
    if (key == "SwapFree:") swapFree = kib << 10;
  }
  if (available == 0) GTEST_SKIP() << "the kernel gives no MemAvailable";
  struct rlimit as {};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &as), 0);
  if (as.rlim_cur != RLIM_INFINITY) GTEST_SKIP() << "an address-space limit bounds the figure";
  const std::uint64_t expected = available + swapFree;
  const std::uint64_t measured = AvailableMemoryBytes();
  EXPECT_GT(measured, expected / 2);
  EXPECT_LT(measured, expected + expected / 2);
}

// More than the system can give must fail at once, even where the system
// would map it (as the allocator asks for large blocks) and only touching the
// pages would end the process. The margin above the available memory is the
// largest the system grants, so that memory freed meanwhile by other
// processes does not decide.
TEST(CheckedMemoryTest, MoreThanTheSystemCanGiveRaisesWhereTheAllocatorWouldGrantIt) {
  const std::uint64_t available = AvailableMemoryBytes();
  std::optional<std::uint64_t> request;
  for (std::uint64_t margin = std::uint64_t{1} << 30; margin >= (std::uint64_t{64} << 20) && !request;
       margin /= 2) {
    if (available + margin > std::numeric_limits<std::size_t>::max() / 2) break;
    const auto bytes = static_cast<std::size_t>(available + margin);
    void* mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) continue;
    ::munmap(mapping, bytes);
    request = available + margin;
  }
  if (!request) GTEST_SKIP() << "the system grants no block above the available memory";
  EXPECT_THROW(AllocateZeroed(*request), EOutOfMemory);
}

// Ranges of this process's mappings within [begin, end) whose flags include
// "hg" (large pages asked for), from /proc/self/smaps.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> LargePageAdvisedRanges(std::uintptr_t begin,
                                                                              std::uintptr_t end) {
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> advised;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  std::uintptr_t from = 0;
  std::uintptr_t to = 0;
  const std::regex range("^([0-9a-f]+)-([0-9a-f]+) .*");
  std::smatch m;
  while (std::getline(smaps, line)) {
    if (std::regex_match(line, m, range)) {
      from = static_cast<std::uintptr_t>(std::stoull(m[1], nullptr, 16));
      to = static_cast<std::uintptr_t>(std::stoull(m[2], nullptr, 16));
    } else if (line.rfind("VmFlags:", 0) == 0 && line.find(" hg") != std::string::npos &&
               from < end && to > begin) {
      advised.emplace_back(std::max(from, begin), std::min(to, end));
    }
  }
  return advised;
}

// The advice must reach only whole large pages inside the buffer: the
// memory on either side may belong to other allocations.
TEST(AdviseLargeBufferTest, AdvisesOnlyTheWholeLargePagesInsideTheBuffer) {
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  constexpr std::size_t kMapped = 12 * kLarge;
  void* mapping = ::mmap(nullptr, kMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  const auto mapped = reinterpret_cast<std::uintptr_t>(mapping);
  const std::uintptr_t base = (mapped + kLarge - 1) & ~(kLarge - 1);
  auto* const start = reinterpret_cast<std::uint8_t*>(base);

  // A probe: whole large pages advised directly, to learn whether this
  // system marks them at all.
  if (::madvise(start + 8 * kLarge, kLarge, MADV_HUGEPAGE) != 0 ||
      LargePageAdvisedRanges(base + 8 * kLarge, base + 9 * kLarge).empty()) {
    ::munmap(mapping, kMapped);
    GTEST_SKIP() << "this system does not take large-page advice";
  }

  // Misaligned at both ends: the pages at [2, 6) large pages from base.
  AdviseLargeBuffer(start + kLarge + 7, 5 * kLarge + 3);
  // Smaller than a large page, and a large page's size straddling two.
  AdviseLargeBuffer(start + 6 * kLarge + 100, kLarge / 2);
  AdviseLargeBuffer(start + 6 * kLarge + kLarge / 2, kLarge);
  const auto advised = LargePageAdvisedRanges(base, base + 8 * kLarge);
  ::munmap(mapping, kMapped);
  ASSERT_EQ(advised.size(), 1u);
  EXPECT_EQ(advised[0].first, base + 2 * kLarge);
  EXPECT_EQ(advised[0].second, base + 6 * kLarge);
}

// The allocator asks for large pages for every large buffer.
TEST(AdviseLargeBufferTest, LargeAllocationsAreAdvised) {
  constexpr std::uint64_t kBytes = std::uint64_t{16} << 20;
  const TByteBuffer buffer = AllocateZeroed(kBytes);
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.get());
  const auto advised = LargePageAdvisedRanges(begin, begin + kBytes);
  if (advised.empty()) {
    // Either the system takes no such advice, or the allocator gave none.
    void* probe = ::mmap(nullptr, 8u << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const auto at = (reinterpret_cast<std::uintptr_t>(probe) + (2u << 20) - 1) & ~std::uintptr_t{(2u << 20) - 1};
    const bool takesAdvice = ::madvise(reinterpret_cast<void*>(at), 2u << 20, MADV_HUGEPAGE) == 0 &&
                             !LargePageAdvisedRanges(at, at + (2u << 20)).empty();
    ::munmap(probe, 8u << 20);
    if (!takesAdvice) GTEST_SKIP() << "this system does not take large-page advice";
  }
  EXPECT_FALSE(advised.empty()) << "a 16 MiB buffer from the allocator was not advised";
}

// As root every file can be read, so the question is asked by a child that
// has dropped to the unprivileged user nobody.
TEST(FileExistsTest, LinkToAFileTheUserCannotReadDoesNotCount) {
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  test::WriteFileBytes(dir / "secret.bmp", {1});
  test::WriteFileBytes(dir / "open.bmp", {1});
  std::filesystem::permissions(dir / "secret.bmp", std::filesystem::perms::none);
  std::filesystem::permissions(dir / "open.bmp", std::filesystem::perms(0644));
  std::filesystem::create_symlink(dir / "secret.bmp", dir / "secret-link.bmp");
  std::filesystem::create_symlink(dir / "open.bmp", dir / "open-link.bmp");
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(100);
    }
    const int seen = (FileExists((dir / "secret-link.bmp").string()) ? 1 : 0) |
                     (FileExists((dir / "open-link.bmp").string()) ? 2 : 0) |
                     (FileExists((dir / "secret.bmp").string()) ? 4 : 0);
    ::_exit(seen);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 100) << "could not drop to the user nobody";
  // Only the readable link and the file itself (whose name is enough) count.
  EXPECT_EQ(WEXITSTATUS(status), 2 | 4);
}

// A process narrowed to some processors (taskset, a container's cpuset)
// counts only those.
TEST(UsableProcessorCountTest, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned narrowed = UsableProcessorCount();
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(narrowed, 1u);
  EXPECT_EQ(UsableProcessorCount(), static_cast<unsigned>(CPU_COUNT(&saved)));
}

// The pages a release may give back, worked out by hand for 4 KiB pages.
TEST(ReleasePagesTest, WholePagesInsideARange) {
  constexpr std::uintptr_t kMax = std::numeric_limits<std::uintptr_t>::max();
  const struct {
    std::uintptr_t start;
    std::size_t bytes;
    std::uintptr_t page;
    std::uintptr_t begin, end;  // equal: none
  } cases[] = {
      {0x10000, 0x3000, 0x1000, 0x10000, 0x13000},     // whole pages
      {0x10064, 0x3000, 0x1000, 0x11000, 0x13000},     // partial at both edges
      {0x10064, 0x1000, 0x1000, 0, 0},                 // straddles two pages
      {0x10000, 0xFFF, 0x1000, 0, 0},                  // less than a page
      {0x10000, 0x3000, 0x1800, 0, 0},                 // no power of two
      {kMax - 0x10, 0x20, 0x1000, 0, 0},               // wraps
      {kMax - 0xFFE, 0xFFE, 0x1000, 0, 0},             // the top page, partly
  };
  for (const auto& c : cases) {
    const TPageRange r = WholePagesInside(c.start, c.bytes, c.page);
    if (c.begin == c.end) {
      EXPECT_TRUE(r.Empty()) << std::hex << c.start << " " << c.bytes;
    } else {
      EXPECT_EQ(r.begin, c.begin) << std::hex << c.start;
      EXPECT_EQ(r.end, c.end) << std::hex << c.start;
    }
  }
}

// A range that begins and ends inside pages: the whole pages between are
// no longer resident, the bytes of the partial pages at its edges are kept.
TEST(ReleasePagesTest, WholePagesInsideGoBackAndTheEdgesAreKept) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t bytes = 64 * page;
  TByteBuffer buffer = AllocateZeroed(bytes);
  std::memset(buffer.get(), 0x5A, bytes);
  std::uint8_t* const start = buffer.get() + 100;
  const std::size_t length = bytes - 200;
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t begin = (address + page - 1) / page * page;
  const std::uintptr_t end = (address + length) / page * page;
  ASSERT_GT(end, begin + 8 * page);
  ReleasePages(start, length);
  std::vector<unsigned char> resident((end - begin) / page);
  ASSERT_EQ(::mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()), 0);
  EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; }), 0);
  const std::uint8_t* const first = buffer.get();
  const std::uint8_t* const last = buffer.get() + bytes;
  EXPECT_TRUE(std::all_of(first, reinterpret_cast<const std::uint8_t*>(begin), [](std::uint8_t b) { return b == 0x5A; }));
  EXPECT_TRUE(std::all_of(reinterpret_cast<const std::uint8_t*>(end), last, [](std::uint8_t b) { return b == 0x5A; }));
}

// What the loader gives back is the stream's own memory, part by part.
TEST(ReleasePagesTest, MemoryStreamGivesBackThePartsItIsTold) {
  TempDir dir;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  test::WriteFileBytes(dir / "data", test::Bytes(32 * page, 0x77));
  TMemoryStream stream;
  stream.LoadFromFile((dir / "data").string());
  const std::span<const std::uint8_t> bytes = stream.Bytes();
  ASSERT_EQ(bytes.size(), 32 * page);
  stream.DiscardBytes(bytes.subspan(0, 16 * page));
  stream.DiscardBytes(bytes.subspan(16 * page));
  const auto address = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t begin = (address + page - 1) / page * page;
  const std::uintptr_t end = (address + bytes.size()) / page * page;
  std::vector<unsigned char> resident((end - begin) / page);
  ASSERT_EQ(::mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()), 0);
  // Only the page the two parts share may stay.
  EXPECT_LE(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; }), 1);
}

// Resident bytes of this process now, from /proc/self/statm.
std::uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The loader gives the file's memory back as the decode passes it: an
// 8192x4096 DXT5 file (32 MiB) and its 128 MiB of pixels are never resident
// whole together, which would take the file's size above the pixels'.
TEST(ReleasePagesTest, DDSLoaderDoesNotHoldTheFileAndThePixelsTogether) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory counts in the resident size";
  TempDir dir;
  constexpr std::uint32_t kWidth = 8192;
  constexpr std::uint32_t kHeight = 4096;
  const std::uint64_t fileBytes = std::uint64_t{kWidth} * kHeight;
  const std::uint64_t pixelBytes = fileBytes * 4;
  {
    Bytes file(128 + fileBytes, 0);
    const std::uint32_t fields[][2] = {{0, 0x20534444}, {4, 124}, {12, kHeight}, {16, kWidth},
                                       {76, 32}, {84, 0x35545844}};
    for (const auto& [at, value] : fields) std::memcpy(file.data() + at, &value, 4);
    test::WriteFileBytes(dir / "large.dds", file);
  }
  const std::uint64_t before = ResidentBytes();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TAlphaKind kind = akPartial;
    const auto bitmap = LoadDDSFile((dir / "large.dds").string(), kind);
    ::_exit(bitmap && bitmap->Width() == static_cast<std::int32_t>(kWidth) ? 0 : 3);
  }
  int status = 0;
  struct rusage usage {};
  ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::uint64_t peak = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  EXPECT_LT(peak, before + pixelBytes + fileBytes / 2)
      << "peak " << peak / 1024 << " KiB, resident before " << before / 1024 << " KiB";
}

}  // namespace
}  // namespace surfex
