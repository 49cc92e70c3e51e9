#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <regex>
#include <thread>

#include "Surfex/driver.h"
#include "bmp_builder.h"
#include "platform/exceptions.h"
#include "platform/system.h"
#include "test_support.h"

namespace surfex {
namespace {

using test::Bytes;
using test::RunConverter;
using test::TempDir;

const Bytes kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

std::filesystem::path Sample(const std::string& name) { return test::TestDataDir() / "dds" / name; }

const std::string kDXT1 = "dxt1-rgb-4bbp-noalpha_MipMaps-1";

std::vector<std::string> Listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The whole report: two CR LF lines, then an empty line.
void ExpectReport(const std::string& text, const std::string& className, const std::string& message) {
  const std::regex form("Exception " + className +
                        " in module surfex at [0-9A-F]{8}\\.\r\n(.*)\r\n\r\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match, form)) << text;
  EXPECT_EQ(match[1].str(), message);
}

TEST(DriverTest, NothingHappensWithoutAUsableArgument) {
  TempDir cwd;
  std::filesystem::create_directory(cwd / "folder.bmp");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {""}, {"missing.bmp"}, {"folder.bmp"}, {"/dev/null"}}) {
    const auto result = RunConverter(args, cwd.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(result.standardOutput, "");
  }
  EXPECT_EQ(Listing(cwd.path()), std::vector<std::string>{"folder.bmp"});
}

TEST(DriverTest, ConvertsIntoTheCurrentDirectoryUnderTheBaseName) {
  TempDir cwd;
  std::filesystem::create_directory(cwd / "in.dir");
  std::filesystem::copy_file(Sample(kDXT1 + ".dds"), cwd / "in.dir" / "my tex.v2.DDS");
  // Only the first non-empty argument counts.
  const auto result = RunConverter({"", "in.dir/my tex.v2.DDS", "ignored.bmp", "x"}, cwd.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(Listing(cwd.path()), (std::vector<std::string>{"in.dir", "my tex.v2.png"}));
  const auto png = test::DecodePng(test::ReadFileBytes(cwd / "my tex.v2.png"));
  const auto reference = test::DecodePng(test::ReadFileBytes(Sample(kDXT1 + ".png")));
  EXPECT_EQ(png.width, 256u);
  EXPECT_EQ(png.rgb, reference.rgb);
  EXPECT_EQ(png.filterTypes, std::vector<std::uint8_t>(256, 1));
}

TEST(DriverTest, UnloadableFilesGiveTheSignatureAlone) {
  TempDir cwd;
  test::WriteFileBytes(cwd / "notes.txt", Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
  test::WriteFileBytes(cwd / "empty.bmp", {});
  std::filesystem::copy_file(Sample("bc1.dds"), cwd / "bc1.dds");
  std::filesystem::copy_file(Sample("dxt3-argb-8bbp-explicitalpha_MipMaps-1.dds"), cwd / "dxt3.dds");
  test::WriteFileBytes(cwd / ".bmp", Bytes{'B', 'M'});
  for (const char* name : {"notes.txt", "empty.bmp", "bc1.dds", "dxt3.dds", ".bmp"}) {
    const auto result = RunConverter({name}, cwd.path());
    EXPECT_EQ(result.status, 0) << name;
    EXPECT_EQ(result.standardError, "") << name;
  }
  for (const char* name : {"notes.png", "empty.png", "bc1.png", "dxt3.png", ".png"}) {
    EXPECT_EQ(test::ReadFileBytes(cwd / name), kSignature) << name;
  }
}

TEST(DriverTest, ReplacesALongerExistingOutputWhole) {
  TempDir cwd;
  test::WriteFileBytes(cwd / "notes.txt", Bytes{'x'});
  test::WriteFileBytes(cwd / "notes.png", Bytes(100000, 0x55));
  EXPECT_EQ(RunConverter({"notes.txt"}, cwd.path()).status, 0);
  EXPECT_EQ(test::ReadFileBytes(cwd / "notes.png"), kSignature);
}

TEST(DriverTest, OutputThatCannotBeCreatedEndsWithTheReport) {
  TempDir cwd;
  test::WriteFileBytes(cwd / "notes.txt", Bytes{'x'});
  std::filesystem::create_directory(cwd / "notes.png");
  const auto result = RunConverter({"notes.txt"}, cwd.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.standardOutput, "");
  ExpectReport(result.standardError, "EFCreateError",
               "Cannot create file \"" + (cwd / "notes.png").string() + "\". Is a directory.");
}

TEST(DriverTest, InputThatWouldBeItsOwnOutputIsLeftUntouched) {
  TempDir cwd;
  std::filesystem::create_directory(cwd / "sub");
  test::WriteFileBytes(cwd / "pic.png", Bytes{1, 2, 3, 4, 5});
  std::filesystem::create_hard_link(cwd / "pic.png", cwd / "sub" / "pic.bmp");
  for (const char* input : {"pic.png", "./pic.png", "sub/pic.bmp"}) {
    const auto result = RunConverter({input}, cwd.path());
    EXPECT_EQ(result.status, 1) << input;
    ExpectReport(result.standardError, "EFCreateError",
                 "Cannot create file \"" + (cwd / "pic.png").string() + "\". It is the input file.");
    EXPECT_EQ(test::ReadFileBytes(cwd / "pic.png"), (Bytes{1, 2, 3, 4, 5})) << input;
  }
}

// Stands for a good PNG from an earlier run that a new run replaces.
const Bytes kOldOutput = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 'o', 'l', 'd'};

TEST(DriverTest, FailedWriteLeavesTheOldOutputAndNoNewFile) {
  TempDir cwd;
  std::filesystem::copy_file(Sample(kDXT1 + ".dds"), cwd / "tex.dds");
  test::WriteFileBytes(cwd / "tex.png", kOldOutput);
  const auto result = RunConverter({"tex.dds"}, cwd.path(), {.fileSize = 1000});
  EXPECT_EQ(result.status, 1);
  ExpectReport(result.standardError, "EWriteError",
               "Cannot write file \"" + (cwd / "tex.png").string() + "\". File too large.");
  EXPECT_EQ(Listing(cwd.path()), (std::vector<std::string>{"tex.dds", "tex.png"}));
  EXPECT_EQ(test::ReadFileBytes(cwd / "tex.png"), kOldOutput);
}

struct BmpCase {
  const char* bmp;        // under tests/data/bmp
  const char* reference;  // the corpus's own rendering, under tests/data/bmp/ref
};

void PrintTo(const BmpCase& c, std::ostream* os) { *os << c.bmp; }

class BmpConversionTest : public testing::TestWithParam<BmpCase> {};

// Each kind of bitmap file through the whole program: the output is a
// truecolour PNG of Sub-filtered rows whose colours are the file's.
TEST_P(BmpConversionTest, OutputHoldsTheImageOfTheFile) {
  TempDir cwd;
  const auto input = test::TestDataDir() / "bmp" / GetParam().bmp;
  const auto result = RunConverter({input.string()}, cwd.path());
  ASSERT_EQ(result.status, 0);
  const std::string name = input.stem().string() + ".png";
  const test::Bytes file = test::ReadFileBytes(cwd / name);
  const auto chunks = test::SplitPngChunks(file);
  ASSERT_EQ(chunks.front().type, "IHDR");
  EXPECT_EQ(chunks.front().data[9], 2) << "truecolour without alpha";
  const auto png = test::DecodePng(file);
  const auto reference = test::DecodePng(
      test::ReadFileBytes(test::TestDataDir() / "bmp" / "ref" / GetParam().reference));
  ASSERT_EQ(png.width, reference.width);
  ASSERT_EQ(png.height, reference.height);
  EXPECT_EQ(png.rgb, reference.rgb);
  EXPECT_EQ(png.filterTypes, std::vector<std::uint8_t>(png.height, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BmpConversionTest,
    testing::Values(BmpCase{"g/pal1.bmp", "pal1.png"}, BmpCase{"g/pal4.bmp", "pal4.png"},
                    BmpCase{"g/pal4rle.bmp", "pal4.png"}, BmpCase{"g/pal8.bmp", "pal8.png"},
                    BmpCase{"g/pal8os2.bmp", "pal8.png"}, BmpCase{"g/pal8rle.bmp", "pal8.png"},
                    BmpCase{"g/pal8topdown.bmp", "pal8.png"}, BmpCase{"g/pal8v5.bmp", "pal8.png"},
                    BmpCase{"g/pal8w125.bmp", "pal8w125.png"}, BmpCase{"g/rgb24.bmp", "rgb24.png"},
                    BmpCase{"g/rgb32.bmp", "rgb24.png"}, BmpCase{"g/rgb32bf.bmp", "rgb24.png"},
                    BmpCase{"q/pal8rletrns.bmp", "pal8rletrns-b.png"}));

// An 8-bit file declaring 8000x8000 pixels with no pixel data: its image of
// 64 MB can be had, the 256 MB of its 32-bit copy cannot.
TEST(DriverTest, ConversionThatRunsOutOfMemoryEndsWithTheReport) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap cannot hold the sanitizer's shadow memory";
  TempDir cwd;
  test::WriteFileBytes(cwd / "big.bmp", test::BuildBmp({.width = 8000, .height = 8000, .bitsPerPixel = 8,
                                                        .table = std::vector<std::uint32_t>(256, 0x123456)}));
  const auto result = RunConverter({"big.bmp"}, cwd.path(), {.addressSpace = 200u << 20});
  EXPECT_EQ(result.status, 1);
  ExpectReport(result.standardError, "EOutOfMemory", "Out of memory.");
  EXPECT_EQ(Listing(cwd.path()), std::vector<std::string>{"big.bmp"});
}

// The same kind of file at 24 bits: its image of 192 MB is made while
// loading, where every failure counts as the file's, so the run gives the
// signature alone and status 0, not the report.
TEST(DriverTest, MemoryRunningOutWhileLoadingGivesTheSignatureAlone) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap cannot hold the sanitizer's shadow memory";
  TempDir cwd;
  test::WriteFileBytes(cwd / "big.bmp", test::BuildBmp({.width = 8000, .height = 8000, .bitsPerPixel = 24}));
  const auto result = RunConverter({"big.bmp"}, cwd.path(), {.addressSpace = 150u << 20});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(test::ReadFileBytes(cwd / "big.png"), kSignature);
}

// A DDS file of the given size whose header is otherwise valid DXT1, without
// block data.
Bytes ZeroSizedDDS(std::uint32_t width, std::uint32_t height) {
  Bytes file(128, 0);
  const char magic[] = "DDS ";
  std::copy(magic, magic + 4, file.begin());
  auto put32 = [&file](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(4, 124);
  put32(12, height);
  put32(16, width);
  put32(76, 32);
  const char fourCC[] = "DXT1";
  std::copy(fourCC, fourCC + 4, file.begin() + 84);
  return file;
}

// An 8192x8192 DXT1 file (32 MiB) decodes to 192 MiB of colours: with the
// file and the colours once, the conversion fits in 280 MiB of address
// space; 32-bit pixels (256 MiB), or a copy of the colours for the save,
// would not.
TEST(DriverTest, SaveHoldsThePixelsOnce) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap cannot hold the sanitizer's shadow memory";
  TempDir cwd;
  Bytes file = ZeroSizedDDS(8192, 8192);
  file.resize(file.size() + std::size_t{2048} * 2048 * 8);
  test::WriteFileBytes(cwd / "large.dds", file);
  const auto result = RunConverter({"large.dds"}, cwd.path(), {.addressSpace = 280u << 20});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.standardError, "");
  const Bytes png = test::ReadFileBytes(cwd / "large.png");
  ASSERT_GT(png.size(), 33u);
  // IHDR's width and height, big-endian.
  EXPECT_EQ(Bytes(png.begin() + 16, png.begin() + 24), (Bytes{0, 0, 0x20, 0, 0, 0, 0x20, 0}));
}

class ZeroSizedDDSTest : public testing::TestWithParam<std::pair<std::uint32_t, std::uint32_t>> {};

TEST_P(ZeroSizedDDSTest, GivesTheSignatureAloneAndStatusZero) {
  TempDir cwd;
  test::WriteFileBytes(cwd / "flat.dds", ZeroSizedDDS(GetParam().first, GetParam().second));
  const auto result = RunConverter({"flat.dds"}, cwd.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(test::ReadFileBytes(cwd / "flat.png"), kSignature);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ZeroSizedDDSTest,
                         testing::Values(std::pair<std::uint32_t, std::uint32_t>{0, 4},
                                         std::pair<std::uint32_t, std::uint32_t>{4, 0},
                                         std::pair<std::uint32_t, std::uint32_t>{0, 0}),
                         [](const auto& param) {
                           return std::to_string(param.param.first) + "x" +
                                  std::to_string(param.param.second);
                         });

// The input is known by the file a name leads to, not by the name: links,
// or a chain of them, that end at the output file leave it as it was, and so
// does an output name that is itself a link to the input.
TEST(DriverTest, InputReachedThroughSymbolicLinksToTheOutputIsLeftUntouched) {
  TempDir cwd;
  std::filesystem::create_directory(cwd / "sub");
  test::WriteFileBytes(cwd / "pic.png", Bytes{1, 2, 3, 4, 5});
  std::filesystem::create_symlink("../pic.png", cwd / "sub" / "pic.bmp");
  std::filesystem::create_symlink("../pic.png", cwd / "sub" / "hop");
  std::filesystem::create_symlink("hop", cwd / "sub" / "pic.dds");
  for (const char* input : {"sub/pic.bmp", "sub/pic.dds"}) {
    const auto result = RunConverter({input}, cwd.path());
    EXPECT_EQ(result.status, 1) << input;
    ExpectReport(result.standardError, "EFCreateError",
                 "Cannot create file \"" + (cwd / "pic.png").string() + "\". It is the input file.");
    EXPECT_EQ(test::ReadFileBytes(cwd / "pic.png"), (Bytes{1, 2, 3, 4, 5})) << input;
  }
  test::WriteFileBytes(cwd / "sub" / "out.bmp", Bytes{6, 7, 8});
  std::filesystem::create_symlink("sub/out.bmp", cwd / "out.png");
  const auto result = RunConverter({"sub/out.bmp"}, cwd.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(test::ReadFileBytes(cwd / "sub" / "out.bmp"), (Bytes{6, 7, 8}));
}

// 256x256 pixels of noise: a PNG several times larger than a pipe holds.
Bytes NoiseBmp() {
  test::TBmpFields fields{.width = 256, .height = 256, .bitsPerPixel = 24};
  std::uint32_t state = 12345;
  for (int i = 0; i < 256 * 256 * 3; ++i) {
    state = state * 1103515245u + 12345u;
    fields.data.push_back(static_cast<std::uint8_t>(state >> 23));
  }
  return test::BuildBmp(fields);
}

TEST(DriverTest, OutputFifoWhoseReaderLeavesEarlyGivesTheWriteReport) {
  TempDir cwd;
  test::WriteFileBytes(cwd / "noise.bmp", NoiseBmp());
  const auto fifo = cwd / "noise.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int readEnd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(readEnd, 0);
  // The reader takes the first bytes the converter writes, then goes away
  // while the rest is still to come.
  const pid_t reader = ::fork();
  if (reader == 0) {
    std::uint8_t buffer[8];
    for (int tries = 0; tries < 20000; ++tries) {
      const ssize_t n = ::read(readEnd, buffer, sizeof buffer);
      if (n > 0) ::_exit(0);
      ::usleep(500);
    }
    ::_exit(1);
  }
  ::close(readEnd);
  const auto result = RunConverter({"noise.bmp"}, cwd.path());
  int readerStatus = 0;
  ::waitpid(reader, &readerStatus, 0);
  ASSERT_TRUE(WIFEXITED(readerStatus) && WEXITSTATUS(readerStatus) == 0) << "the reader saw no data";
  EXPECT_EQ(result.status, 1);
  ExpectReport(result.standardError, "EWriteError",
               "Cannot write file \"" + fifo.string() + "\". Broken pipe.");
  EXPECT_EQ(Listing(cwd.path()), (std::vector<std::string>{"noise.bmp", "noise.png"}));
}

class UmaskTest : public testing::TestWithParam<std::pair<mode_t, unsigned>> {};

TEST_P(UmaskTest, OutputIsCreatedWithMode0666LessTheUmask) {
  TempDir cwd;
  test::WriteFileBytes(cwd / "notes.txt", Bytes{'x'});
  const mode_t previous = ::umask(GetParam().first);
  const auto result = RunConverter({"notes.txt"}, cwd.path());
  ::umask(previous);
  EXPECT_EQ(result.status, 0);
  struct stat st {};
  ASSERT_EQ(::stat((cwd / "notes.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Masks, UmaskTest,
                         testing::Values(std::pair<mode_t, unsigned>{0, 0666},
                                         std::pair<mode_t, unsigned>{027, 0640}),
                         [](const auto& param) {
                           char name[16];
                           std::snprintf(name, sizeof name, "umask%03o", static_cast<unsigned>(param.param.first));
                           return std::string(name);
                         });

// The converter run in a child process of the test, held by the write seam
// once `pauseAt` bytes of its output are written, until the test resumes it,
// makes it fail there, or kills it.
class PausedRun {
 public:
  PausedRun(const std::filesystem::path& cwd, const std::string& input, std::uint64_t pauseAt) {
    int toTest[2];
    int toChild[2];
    if (::pipe(toTest) != 0 || ::pipe(toChild) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(toTest[0]);
      ::close(toChild[1]);
      child = {toTest[1], toChild[0], pauseAt};
      // A known start whatever the test runner was started with; a child that
      // is never released does not outlive the test.
      for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(signal, SIG_DFL);
      const struct rlimit noCore = {0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      ::alarm(60);
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      SetWriteObserver(Hold);
      const char* argv[] = {"surfex", input.c_str(), nullptr};
      ::_exit(RunSurfex(2, argv));
    }
    ::close(toTest[1]);
    ::close(toChild[0]);
    fromChild_ = toTest[0];
    toChild_ = toChild[1];
  }
  ~PausedRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    ::close(fromChild_);
    ::close(toChild_);
  }

  // Whether the child reached the pause (rather than ending first).
  bool WaitUntilHeld() {
    char c = 0;
    return ::read(fromChild_, &c, 1) == 1;
  }
  void Resume() { Tell('g'); }
  void FailWrite() { Tell('f'); }
  void Kill(int signal) { ::kill(pid_, signal); }
  // The files the child holds open that have no name: Linux shows them in
  // /proc as "DIR/#INODE (deleted)".
  std::vector<std::filesystem::path> UnnamedFiles() const {
    std::vector<std::filesystem::path> files;
    const auto fds = std::filesystem::path("/proc") / std::to_string(pid_) / "fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
      std::error_code ec;
      const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
      const std::string deleted = " (deleted)";
      if (target.size() > deleted.size() && target.ends_with(deleted)) {
        files.emplace_back(target.substr(0, target.size() - deleted.size()));
      }
    }
    return files;
  }
  // The child's wait status.
  int Wait() {
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    return status;
  }

 private:
  struct Child {
    int toTest;
    int fromTest;
    std::uint64_t pauseAt;
  };
  static inline Child child{-1, -1, 0};

  static void Hold(std::uint64_t written) {
    if (written < child.pauseAt || child.toTest < 0) return;
    const char held = 'h';
    if (::write(child.toTest, &held, 1) != 1) ::_exit(126);
    child.toTest = -1;
    char order = 0;
    if (::read(child.fromTest, &order, 1) != 1) ::_exit(126);
    if (order == 'f') throw EWriteError("Cannot write file. No space left on device");
  }
  void Tell(char order) {
    if (::write(toChild_, &order, 1) != 1) throw std::runtime_error("child gone");
  }

  pid_t pid_ = -1;
  int fromChild_ = -1;
  int toChild_ = -1;
};

// What converting `input` alone gives.
Bytes ConvertedAlone(const std::filesystem::path& input) {
  TempDir cwd;
  const auto result = RunConverter({input.string()}, cwd.path());
  if (result.status != 0) throw std::runtime_error("reference conversion failed");
  return test::ReadFileBytes(cwd / (input.stem().string() + ".png"));
}

class InterruptedSaveTest : public testing::TestWithParam<int> {};

// An interruption in the middle of the save: the old output stays byte for
// byte, nothing new is left in the directory (the new file has no name until
// it is whole, so even SIGKILL leaves nothing), and the process ends by the
// signal, as the shell must see it.
TEST_P(InterruptedSaveTest, LeavesTheOldOutputAndNothingElse) {
  const int signal = GetParam();
  TempDir cwd;
  test::WriteFileBytes(cwd / "noise.bmp", NoiseBmp());
  test::WriteFileBytes(cwd / "noise.png", kOldOutput);
  PausedRun run(cwd.path(), "noise.bmp", 1000);
  ASSERT_TRUE(run.WaitUntilHeld());
  EXPECT_EQ(test::ReadFileBytes(cwd / "noise.png"), kOldOutput);
  EXPECT_EQ(Listing(cwd.path()), (std::vector<std::string>{"noise.bmp", "noise.png"}));
  const auto pending = run.UnnamedFiles();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].parent_path(), cwd.path()) << "made beside the output";
  run.Kill(signal);
  const int status = run.Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), signal);
  EXPECT_EQ(test::ReadFileBytes(cwd / "noise.png"), kOldOutput);
  EXPECT_EQ(Listing(cwd.path()), (std::vector<std::string>{"noise.bmp", "noise.png"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedSaveTest,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL),
                         [](const auto& param) { return std::string(sigabbrev_np(param.param)); });

TEST(DriverTest, CompletedSaveReplacesTheOutputWhole) {
  TempDir cwd;
  test::WriteFileBytes(cwd / "noise.bmp", NoiseBmp());
  test::WriteFileBytes(cwd / "noise.png", kOldOutput);
  PausedRun run(cwd.path(), "noise.bmp", 1000);
  ASSERT_TRUE(run.WaitUntilHeld());
  run.Resume();
  const int status = run.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(test::ReadFileBytes(cwd / "noise.png"), ConvertedAlone(cwd / "noise.bmp"));
  EXPECT_EQ(Listing(cwd.path()), (std::vector<std::string>{"noise.bmp", "noise.png"}));
}

// Two runs whose inputs share a base name, writing into one directory at
// the same time: the output is the whole PNG of one of them.
TEST(DriverTest, RunsWritingTheSameOutputAtOnceLeaveOneWholePng) {
  TempDir cwd;
  std::filesystem::create_directory(cwd / "A");
  std::filesystem::create_directory(cwd / "B");
  test::WriteFileBytes(cwd / "A" / "pic.bmp", NoiseBmp());
  std::filesystem::copy_file(test::TestDataDir() / "bmp" / "g" / "rgb24.bmp", cwd / "B" / "pic.bmp");
  const Bytes fromA = ConvertedAlone(cwd / "A" / "pic.bmp");
  const Bytes fromB = ConvertedAlone(cwd / "B" / "pic.bmp");
  ASSERT_NE(fromA, fromB);
  PausedRun first(cwd.path(), "A/pic.bmp", 1000);
  ASSERT_TRUE(first.WaitUntilHeld());
  PausedRun second(cwd.path(), "B/pic.bmp", 1000);
  ASSERT_TRUE(second.WaitUntilHeld());
  first.Resume();
  const int firstStatus = first.Wait();
  second.Resume();
  const int secondStatus = second.Wait();
  EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0) << firstStatus;
  EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 0) << secondStatus;
  const Bytes output = test::ReadFileBytes(cwd / "pic.png");
  EXPECT_TRUE(output == fromA || output == fromB);
  EXPECT_EQ(Listing(cwd.path()), (std::vector<std::string>{"A", "B", "pic.png"}));
}

// A run that fails after another run of the same name has finished takes
// back only its own new file.
TEST(DriverTest, FailingRunLeavesAnotherRunsFinishedOutput) {
  TempDir cwd;
  std::filesystem::create_directory(cwd / "A");
  test::WriteFileBytes(cwd / "A" / "pic.bmp", NoiseBmp());
  std::filesystem::copy_file(test::TestDataDir() / "bmp" / "g" / "rgb24.bmp", cwd / "pic.bmp");
  PausedRun failing(cwd.path(), "A/pic.bmp", 1000);
  ASSERT_TRUE(failing.WaitUntilHeld());
  ASSERT_EQ(RunConverter({"pic.bmp"}, cwd.path()).status, 0);
  const Bytes finished = test::ReadFileBytes(cwd / "pic.png");
  failing.FailWrite();
  const int status = failing.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(test::ReadFileBytes(cwd / "pic.png"), finished);
  EXPECT_EQ(Listing(cwd.path()), (std::vector<std::string>{"A", "pic.bmp", "pic.png"}));
}

// An output name that is a symbolic link keeps the link; its target is what
// gets replaced, by a new file made beside the target, and a failed write
// leaves both as they were.
TEST(DriverTest, SymbolicLinkOutputKeepsTheLinkAndReplacesItsTarget) {
  TempDir cwd;
  std::filesystem::create_directory(cwd / "elsewhere");
  test::WriteFileBytes(cwd / "noise.bmp", NoiseBmp());
  test::WriteFileBytes(cwd / "elsewhere" / "kept.png", kOldOutput);
  std::filesystem::create_symlink("elsewhere/kept.png", cwd / "noise.png");

  const auto failed = RunConverter({"noise.bmp"}, cwd.path(), {.fileSize = 1000});
  EXPECT_EQ(failed.status, 1);
  ASSERT_TRUE(std::filesystem::is_symlink(cwd / "noise.png"));
  EXPECT_EQ(test::ReadFileBytes(cwd / "elsewhere" / "kept.png"), kOldOutput);
  EXPECT_EQ(Listing(cwd / "elsewhere"), std::vector<std::string>{"kept.png"});

  {
    PausedRun run(cwd.path(), "noise.bmp", 1000);
    ASSERT_TRUE(run.WaitUntilHeld());
    const auto pending = run.UnnamedFiles();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].parent_path(), cwd / "elsewhere") << "made beside the link's target";
    run.Resume();
    const int status = run.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ASSERT_TRUE(std::filesystem::is_symlink(cwd / "noise.png"));
  EXPECT_EQ(std::filesystem::read_symlink(cwd / "noise.png"), "elsewhere/kept.png");
  EXPECT_EQ(test::ReadFileBytes(cwd / "elsewhere" / "kept.png"), ConvertedAlone(cwd / "noise.bmp"));
  EXPECT_EQ(Listing(cwd / "elsewhere"), std::vector<std::string>{"kept.png"});
  EXPECT_EQ(Listing(cwd.path()), (std::vector<std::string>{"elsewhere", "noise.bmp", "noise.png"}));
}

// An existing FIFO is written as it is: its reader gets the whole PNG.
TEST(DriverTest, OutputFifoGetsTheWholePng) {
  TempDir cwd;
  test::WriteFileBytes(cwd / "noise.bmp", NoiseBmp());
  const auto fifo = cwd / "noise.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int readEnd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(readEnd, 0);
  ::fcntl(readEnd, F_SETFL, ::fcntl(readEnd, F_GETFL) & ~O_NONBLOCK);
  Bytes received;
  std::thread reader([&] {
    std::uint8_t buffer[65536];
    ssize_t n = 0;
    // The end comes when the converter closes its end; until it opens it,
    // reads give nothing.
    for (int idle = 0; idle < 20000; ++idle) {
      while ((n = ::read(readEnd, buffer, sizeof buffer)) > 0) {
        received.insert(received.end(), buffer, buffer + n);
        idle = 0;
      }
      if (!received.empty()) break;
      ::usleep(500);
    }
  });
  const auto result = RunConverter({"noise.bmp"}, cwd.path());
  reader.join();
  ::close(readEnd);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(received, ConvertedAlone(cwd / "noise.bmp"));
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(Listing(cwd.path()), (std::vector<std::string>{"noise.bmp", "noise.png"}));
}

// A replaced output keeps its permission bits, whatever the umask.
TEST(DriverTest, ReplacedOutputKeepsItsPermissions) {
  TempDir cwd;
  test::WriteFileBytes(cwd / "notes.txt", Bytes{'x'});
  test::WriteFileBytes(cwd / "notes.png", kOldOutput);
  ASSERT_EQ(::chmod((cwd / "notes.png").c_str(), 0604), 0);
  const mode_t previous = ::umask(077);
  const auto result = RunConverter({"notes.txt"}, cwd.path());
  ::umask(previous);
  EXPECT_EQ(result.status, 0);
  struct stat st {};
  ASSERT_EQ(::stat((cwd / "notes.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(test::ReadFileBytes(cwd / "notes.png"), kSignature);
}

}  // namespace
}  // namespace surfex
