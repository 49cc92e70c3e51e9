#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <regex>
#include <thread>
#include <utility>

#include "Surfex/driver.h"
#include "bmp_builder.h"
#include "platform/exceptions.h"
#include "platform/system.h"
#include "platform/win32/interruptions_win32.h"
#include "win32/win32_test_support.h"

namespace surfex {
namespace {

using test::Bytes;
using test::TempDir;
using test::Utf8;

const Bytes kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

std::filesystem::path Program() { return SURFEX_EXECUTABLE; }

std::vector<std::wstring> Listing(const std::filesystem::path& dir) {
  std::vector<std::wstring> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    names.push_back(std::filesystem::relative(e.path(), dir).wstring());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The whole report: two CR LF lines naming the executable's file, then an
// empty line.
void ExpectReport(const std::string& text, const std::string& className, const std::string& message) {
  const std::regex form("Exception " + className + " in module Surfex\\.exe at [0-9A-F]{8}\\.\r\n(.*)\r\n\r\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match, form)) << text;
  EXPECT_EQ(match[1].str(), message);
}

struct LineCase {
  const char* name;
  const wchar_t* arguments;  // what follows the program name on the command line
  std::vector<std::wstring> inputs;  // files made in the working directory first
  std::vector<std::wstring> outputs;  // the PNG files expected afterwards
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class CommandLineRuleTest : public testing::TestWithParam<LineCase> {};

// Raw command lines, as another program would pass them: which file is
// converted shows how the line was cut.
TEST_P(CommandLineRuleTest, TakesTheFirstArgumentByTheRule) {
  const LineCase& c = GetParam();
  TempDir cwd;
  std::filesystem::create_directory(cwd / "sub");
  std::vector<std::wstring> expected = {L"sub"};
  for (const auto& input : c.inputs) {
    test::WriteFileBytes(cwd.path() / input, Bytes{'x'});
    expected.push_back(std::filesystem::path(input).make_preferred().wstring());
  }
  for (const auto& output : c.outputs) expected.push_back(output);
  std::sort(expected.begin(), expected.end());
  const auto result = test::RunCommandLine(Program(), std::wstring(L"Surfex.exe") + c.arguments, cwd.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(Listing(cwd.path()), expected);
  for (const auto& output : c.outputs) EXPECT_EQ(test::ReadFileBytes(cwd.path() / output), kSignature);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineRuleTest,
    testing::Values(
        LineCase{"NoArgument", L"", {L"Surfex"}, {}},
        LineCase{"OnlyBlanks", L" \t  ", {L"Surfex"}, {}},
        LineCase{"Plain", L" pic.txt", {L"pic.txt"}, {L"pic.png"}},
        LineCase{"QuotedWithSpace", L" \"my pic.txt\"", {L"my pic.txt"}, {L"my pic.png"}},
        LineCase{"QuotesOnlyGroup", L" a\"b c\"d", {L"ab cd"}, {L"ab cd.png"}},
        LineCase{"LeadingEmptyPairSkipped", L" \"\" pic.txt", {L"pic.txt"}, {L"pic.png"}},
        LineCase{"EmptyPairsRepeated", L"\t\"\"\"\" \"\"  pic.txt", {L"pic.txt"}, {L"pic.png"}},
        LineCase{"BackslashBeforeQuoteIsOrdinary", L" sub\\\"my pic.txt\"", {L"sub/my pic.txt"},
                 {L"my pic.png"}},
        LineCase{"FurtherArgumentsIgnored", L" one.txt two.txt three.txt", {L"one.txt", L"two.txt", L"three.txt"},
                 {L"one.png"}},
        LineCase{"UnterminatedQuote", L" \"open end.txt", {L"open end.txt"}, {L"open end.png"}},
        LineCase{"ControlCharactersAreBlanks", L"\x01pic.txt\x1Fother.txt", {L"pic.txt", L"other.txt"},
                 {L"pic.png"}}));

// The program name is itself the line's first parameter, taken by the same
// rule, whatever file the process was started from.
TEST(Win32DriverTest, ProgramNameIsTheFirstParameterOfTheLine) {
  TempDir cwd;
  for (const char* name : {"pic.txt", "other.txt", "third.txt"}) test::WriteFileBytes(cwd / name, Bytes{'x'});
  EXPECT_EQ(test::RunCommandLine(Program(), L"   \t ", cwd.path()).status, 0);
  EXPECT_EQ(test::RunCommandLine(Program(), L"", cwd.path()).status, 0);
  EXPECT_FALSE(std::filesystem::exists(cwd / "pic.png"));
  // Blanks and empty pairs before the first parameter are skipped too.
  const auto result = test::RunCommandLine(Program(), L"\"\"  pic.txt other.txt third.txt", cwd.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(std::filesystem::exists(cwd / "pic.png"));
  EXPECT_EQ(test::ReadFileBytes(cwd / "other.png"), kSignature);
  EXPECT_FALSE(std::filesystem::exists(cwd / "third.png"));
}

TEST(Win32DriverTest, QuotedProgramNameWithSpaces) {
  TempDir cwd;
  test::WriteFileBytes(cwd / "pic.txt", Bytes{'x'});
  const auto result =
      test::RunCommandLine(Program(), L"\"C:\\Program Files\\Surfex\\Surfex.exe\" pic.txt other.txt", cwd.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(test::ReadFileBytes(cwd / "pic.png"), kSignature);
}

struct PathCase {
  const char* name;
  std::wstring argument;   // relative to the working directory unless absolute
  std::wstring input;      // where the file is made
  std::wstring output;     // where the PNG is expected
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class OutputPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(OutputPathTest, WritesIntoTheWorkingDirectory) {
  const PathCase& c = GetParam();
  TempDir cwd;
  std::filesystem::create_directories(cwd.path() / L"img");
  std::filesystem::create_directories(cwd.path() / L"my.dir");
  std::filesystem::create_directories(cwd.path() / L"sub");
  test::WriteFileBytes(cwd.path() / c.input, Bytes{'x'});
  // "C:" stands for the working directory on its own drive.
  std::wstring argument = c.argument;
  const std::wstring here = cwd.path().wstring();
  if (argument.rfind(L"<abs>", 0) == 0) {
    argument = here + argument.substr(5);
    if (argument.find(L'/') != std::wstring::npos) std::replace(argument.begin(), argument.end(), L'\\', L'/');
  }
  if (argument.rfind(L"<drive>", 0) == 0) argument = here.substr(0, 2) + argument.substr(7);
  const auto result = test::RunCommandLine(Program(), L"Surfex.exe \"" + argument + L"\"", cwd.path());
  EXPECT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(test::ReadFileBytes(cwd.path() / c.output), kSignature);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutputPathTest,
    testing::Values(PathCase{"AbsoluteWithTwoDots", L"<abs>\\img\\photo.final.bmp", L"img/photo.final.bmp",
                             L"photo.final.png"},
                    PathCase{"NoExtension", L"README", L"README", L"README.png"},
                    PathCase{"OnlyAnExtension", L"<abs>\\img\\.bmp", L"img/.bmp", L".png"},
                    PathCase{"DotInTheDirectory", L"<abs>\\my.dir\\file", L"my.dir/file", L"file.png"},
                    PathCase{"DriveRelative", L"<drive>pic.bmp", L"pic.bmp", L"pic.png"},
                    PathCase{"ForwardSlashSeparates", L"sub/pic.bmp", L"sub/pic.bmp", L"pic.png"},
                    PathCase{"AbsoluteWithForwardSlashes", L"<abs>/img/photo.bmp", L"img/photo.bmp", L"photo.png"},
                    PathCase{"TrailingDot", L"<abs>\\img\\name.", L"img/name", L"name.png"},
                    // The system opens rock.dds for both; the name rule follows it.
                    PathCase{"DotAfterTheName", L"<abs>\\img\\rock.dds\\.", L"img/rock.dds", L"rock.png"},
                    PathCase{"FolderAndDotDotAfterTheName", L"img\\rock.dds\\x\\..", L"img/rock.dds",
                             L"rock.png"},
                    PathCase{"OutsideTheCodePages", L"img\\\u56FE\u50CF-\u0416.bmp", L"img/\u56FE\u50CF-\u0416.bmp",
                             L"\u56FE\u50CF-\u0416.png"}));

// The name goes as UTF-16 all the way: a real image under a name no ANSI or
// OEM code page holds converts, and its output carries the same letters.
TEST(Win32DriverTest, ConvertsAFileNamedOutsideTheCodePages) {
  TempDir cwd;
  const std::wstring name = L"\u56FE\u50CF-\u0416-\U0001F600";
  std::filesystem::copy_file(test::TestDataDir() / "bmp" / "g" / "rgb24.bmp", cwd.path() / (name + L".bmp"));
  const auto result = test::RunProcess(Program(), {Utf8(name + L".bmp")}, cwd.path());
  ASSERT_EQ(result.status, 0) << result.standardError;
  const auto png = test::DecodePng(test::ReadFileBytes(cwd.path() / (name + L".png")));
  const auto reference = test::DecodePng(test::ReadFileBytes(test::TestDataDir() / "bmp" / "ref" / "rgb24.png"));
  EXPECT_EQ(png.rgb, reference.rgb);
}

// With a drive root as the working directory the output path holds two
// separators in a row, which the file system takes as one.
TEST(Win32DriverTest, DriveRootAsTheWorkingDirectory) {
  TempDir dir;
  const std::wstring stem = L"surfex-root-" + std::to_wstring(::GetCurrentProcessId());
  const std::filesystem::path root = L"C:\\";
  test::WriteFileBytes(dir.path() / (stem + L".txt"), Bytes{'x'});
  const auto result = test::RunProcess(Program(), {Utf8(dir.path() / (stem + L".txt"))}, root);
  EXPECT_EQ(result.status, 0) << result.standardError;
  const auto output = root / (stem + L".png");
  EXPECT_EQ(test::ReadFileBytes(output), kSignature);
  std::filesystem::remove(output);
}

TEST(Win32DriverTest, NothingHappensWithoutAnExistingFile) {
  TempDir cwd;
  std::filesystem::create_directory(cwd / "folder.bmp");
  for (const std::wstring arguments : {L"folder.bmp", L"missing.bmp", L"nowhere\\x.bmp", L"a<b>.bmp", L"\"\""}) {
    const auto result = test::RunCommandLine(Program(), L"Surfex.exe " + arguments, cwd.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.standardError, "");
  }
  EXPECT_EQ(Listing(cwd.path()), std::vector<std::wstring>{L"folder.bmp"});
}

// A file another process holds with no sharing exists, but cannot be read.
TEST(Win32DriverTest, InputHeldExclusivelyGivesTheSignatureAlone) {
  TempDir cwd;
  std::filesystem::copy_file(test::TestDataDir() / "bmp" / "g" / "rgb24.bmp", cwd / "held.bmp");
  test::ExclusiveOpen held(cwd / "held.bmp");
  ASSERT_TRUE(held.ok());
  const auto result = test::RunProcess(Program(), {"held.bmp"}, cwd.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(test::ReadFileBytes(cwd / "held.png"), kSignature);
}

TEST(Win32DriverTest, OutputThatCannotBeCreatedEndsWithTheReport) {
  TempDir cwd;
  test::WriteFileBytes(cwd / "notes.txt", Bytes{'x'});
  std::filesystem::create_directory(cwd / "notes.png");
  const auto result = test::RunProcess(Program(), {"notes.txt"}, cwd.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.standardOutput, "");
  ExpectReport(result.standardError, "EFCreateError",
               "Cannot create file \"" + Utf8(cwd / "notes.png") + "\". " + test::SystemText(ERROR_ACCESS_DENIED) +
                   ".");
}

// Redirected, the report is in the OEM code page, and a character the code
// page lacks is "?", never a look-alike. By the code page tables: e with an
// acute accent is 82 (hex) in 437 and 850; o with a stroke is 9B in 850 and
// missing from 437; Cyrillic Zhe is in neither.
TEST(Win32DriverTest, ReportIsWrittenInTheOemCodePage) {
  const UINT codePage = ::GetOEMCP();
  if (codePage != 437 && codePage != 850) GTEST_SKIP() << "OEM code page " << codePage;
  TempDir cwd;
  const std::wstring stem = L"caf\u00E9-\u00F8-\u0416";
  test::WriteFileBytes(cwd.path() / (stem + L".txt"), Bytes{'x'});
  std::filesystem::create_directory(cwd.path() / (stem + L".png"));
  const auto result = test::RunProcess(Program(), {Utf8(stem + L".txt")}, cwd.path());
  EXPECT_EQ(result.status, 1);
  const std::string shown = codePage == 437 ? "caf\x82-?-?.png" : "caf\x82-\x9B-?.png";
  EXPECT_NE(result.standardError.find(Utf8(cwd.path()) + "\\" + shown + "\". "), std::string::npos)
      << result.standardError;
}

TEST(Win32DriverTest, OutputHeldByAnotherProcessStaysAsItWas) {
  TempDir cwd;
  test::WriteFileBytes(cwd / "notes.txt", Bytes{'x'});
  test::WriteFileBytes(cwd / "notes.png", Bytes{1, 2, 3});
  test::RunResult result;
  {
    test::ExclusiveOpen held(cwd / "notes.png");
    ASSERT_TRUE(held.ok());
    result = test::RunProcess(Program(), {"notes.txt"}, cwd.path());
  }
  EXPECT_EQ(result.status, 1);
  ExpectReport(result.standardError, "EFCreateError",
               "Cannot create file \"" + Utf8(cwd / "notes.png") + "\". " +
                   test::SystemText(ERROR_SHARING_VIOLATION) + ".");
  EXPECT_EQ(test::ReadFileBytes(cwd / "notes.png"), (Bytes{1, 2, 3}));
}

TEST(Win32DriverTest, InputThatWouldBeItsOwnOutputIsLeftUntouched) {
  TempDir cwd;
  std::filesystem::create_directory(cwd / "sub");
  test::WriteFileBytes(cwd / "pic.png", Bytes{1, 2, 3, 4, 5});
  ASSERT_TRUE(::CreateHardLinkW((cwd / "sub" / "pic.bmp").c_str(), (cwd / "pic.png").c_str(), nullptr));
  // Names differing only in letter case are the same file.
  for (const std::string input : {"pic.png", ".\\pic.png", "sub\\pic.bmp", "PIC.PNG"}) {
    const auto result = test::RunProcess(Program(), {input}, cwd.path());
    EXPECT_EQ(result.status, 1) << input;
    const std::string output = input == "PIC.PNG" ? "PIC.png" : "pic.png";
    ExpectReport(result.standardError, "EFCreateError",
                 "Cannot create file \"" + Utf8(cwd / output) + "\". It is the input file.");
    EXPECT_EQ(test::ReadFileBytes(cwd / "pic.png"), (Bytes{1, 2, 3, 4, 5})) << input;
  }
}

// The pixels of a DDS fixture, from the reference PNG beside it.
Bytes ReferencePixels(const char* fixture) {
  return test::DecodePng(test::ReadFileBytes(test::TestDataDir() / "dds" / (std::string(fixture) + ".png"))).rgb;
}

constexpr const char* kTexture = "dxt1-rgb-4bbp-noalpha_MipMaps-1";

// Windows itself takes "/" as a separator: the output lands in the working
// directory whichever separator was typed, and a file of the output's name
// beside the input is left alone.
TEST(Win32DriverTest, ForwardSlashesEndTheDirectoryPart) {
  TempDir root;
  std::filesystem::create_directory(root / "in");
  std::filesystem::create_directory(root / "out");
  std::filesystem::copy_file(test::TestDataDir() / "dds" / (std::string(kTexture) + ".dds"), root / "in" / "keep.dds");
  test::WriteFileBytes(root / "in" / "keep.png", Bytes{7, 7, 7});
  std::string absolute = Utf8(root / "in" / "keep.dds");
  std::replace(absolute.begin(), absolute.end(), '\\', '/');
  for (const std::string& argument : {std::string("../in/keep.dds"), absolute}) {
    const auto result = test::RunProcess(Program(), {argument}, root / "out");
    ASSERT_EQ(result.status, 0) << argument << ": " << result.standardError;
    EXPECT_EQ(test::DecodePng(test::ReadFileBytes(root / "out" / "keep.png")).rgb, ReferencePixels(kTexture));
    EXPECT_EQ(test::ReadFileBytes(root / "in" / "keep.png"), (Bytes{7, 7, 7})) << argument;
    std::filesystem::remove(root / "out" / "keep.png");
  }
}

// Creates `path` (absolute) with the extended-length prefix, which takes a
// reserved device name as an ordinary file name.
void WriteLiteralFile(const std::filesystem::path& path, const Bytes& bytes) {
  const HANDLE file = ::CreateFileW((L"\\\\?\\" + path.wstring()).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << Utf8(path);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  ::CloseHandle(file);
}

std::optional<Bytes> ReadLiteralFile(const std::filesystem::path& path) {
  const HANDLE file = ::CreateFileW((L"\\\\?\\" + path.wstring()).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  Bytes bytes;
  std::uint8_t buffer[65536];
  DWORD n = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  ::CloseHandle(file);
  return bytes;
}

// A texture named like a device is still a file: its PNG goes into a disk
// file of the name the rule gives, never into the device.
TEST(Win32DriverTest, ReservedDeviceNamesAreOrdinaryFiles) {
  const Bytes texture = test::ReadFileBytes(test::TestDataDir() / "dds" / (std::string(kTexture) + ".dds"));
  for (const std::wstring name : {L"NUL", L"CON", L"AUX", L"COM1", L"PRN", L"LPT1"}) {
    TempDir root;
    std::filesystem::create_directory(root / "in");
    std::filesystem::create_directory(root / "out");
    const std::filesystem::path input = root.path() / L"in" / (name + L".dds");
    WriteLiteralFile(input, texture);
    const auto result = test::RunProcess(Program(), {"\\\\?\\" + Utf8(input)}, root / "out");
    EXPECT_EQ(result.status, 0) << Utf8(name) << ": " << result.standardError;
    EXPECT_EQ(result.standardError, "") << Utf8(name);
    const auto png = ReadLiteralFile(root.path() / L"out" / (name + L".png"));
    ASSERT_TRUE(png) << Utf8(name) << ".png is no file";
    EXPECT_EQ(test::DecodePng(*png).rgb, ReferencePixels(kTexture)) << Utf8(name);
    ::DeleteFileW((L"\\\\?\\" + input.wstring()).c_str());
    ::DeleteFileW((L"\\\\?\\" + (root.path() / L"out" / (name + L".png")).wstring()).c_str());
  }
}

// Windows drops trailing dots and spaces when it opens a name: the loader
// and the output name follow the file it opens.
TEST(Win32DriverTest, TrailingDotsAndSpacesAreDropped) {
  for (const std::wstring typed : {L"tex.dds.", L"tex.dds ", L"tex.dds . ."}) {
    TempDir cwd;
    std::filesystem::copy_file(test::TestDataDir() / "dds" / (std::string(kTexture) + ".dds"), cwd / "tex.dds");
    const auto result = test::RunCommandLine(Program(), L"Surfex.exe \"" + typed + L"\"", cwd.path());
    ASSERT_EQ(result.status, 0) << result.standardError;
    EXPECT_EQ(Listing(cwd.path()), (std::vector<std::wstring>{L"tex.dds", L"tex.png"})) << Utf8(typed);
    EXPECT_EQ(test::DecodePng(test::ReadFileBytes(cwd / "tex.png")).rgb, ReferencePixels(kTexture)) << Utf8(typed);
  }
}

// Folders nested past the 260-character limit of the plain names.
TEST(Win32DriverTest, ConvertsThroughLongPaths) {
  TempDir root;
  std::wstring deep = root.path().wstring();
  while (deep.size() < 400) deep += L"\\a-folder-of-thirty-characters";
  ASSERT_TRUE(std::filesystem::create_directories(L"\\\\?\\" + deep));
  const Bytes texture = test::ReadFileBytes(test::TestDataDir() / "dds" / (std::string(kTexture) + ".dds"));
  WriteLiteralFile(deep + L"\\tex.dds", texture);
  const auto result = test::RunProcess(Program(), {Utf8(deep + L"\\tex.dds")}, root.path());
  ASSERT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(test::DecodePng(test::ReadFileBytes(root / "tex.png")).rgb, ReferencePixels(kTexture));
  // The plain names the clean-up would use are too long: take the chain down
  // from its deepest folder.
  ::DeleteFileW((L"\\\\?\\" + deep + L"\\tex.dds").c_str());
  for (; deep.size() > root.path().wstring().size(); deep.resize(deep.rfind(L'\\'))) {
    ::RemoveDirectoryW((L"\\\\?\\" + deep).c_str());
  }
}

// The executable may use the whole 4 GiB a 32-bit process gets on 64-bit
// Windows: the PE header's large-address-aware flag (hex 0020).
TEST(Win32DriverTest, ExecutableIsLargeAddressAware) {
  if (sizeof(void*) != 4) GTEST_SKIP() << "a 64-bit program has the whole address space anyway";
  const Bytes exe = test::ReadFileBytes(Program());
  ASSERT_GT(exe.size(), 0x40u);
  const std::size_t pe = exe[0x3C] | exe[0x3D] << 8 | exe[0x3E] << 16 | std::size_t{exe[0x3F]} << 24;
  ASSERT_LT(pe + 24, exe.size());
  ASSERT_EQ(Bytes(exe.begin() + static_cast<long>(pe), exe.begin() + static_cast<long>(pe) + 4),
            (Bytes{'P', 'E', 0, 0}));
  const unsigned characteristics = exe[pe + 22] | exe[pe + 23] << 8;
  EXPECT_NE(characteristics & 0x0020u, 0u);
}

// Stands for a good PNG from an earlier run that a new run replaces.
const Bytes kOldOutput = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 'o', 'l', 'd'};

// Names the events of a held save, in the child's environment.
constexpr wchar_t kHeldSaveVariable[] = L"SURFEX_TEST_HELD_SAVE";
// Set in the child's environment when it is held at the flush seam: "1", or
// "break" when a Ctrl-Break comes there too.
constexpr wchar_t kHeldAtFlushVariable[] = L"SURFEX_TEST_HELD_AT_FLUSH";

// Where a held save stops: once 1000 bytes of the new file are written, or
// once the whole new file is flushed, before it takes the output's place;
// there a Ctrl-Break may come as well.
enum class HoldPoint { kWriting, kFlushed, kFlushedAndBroken };

// 256x256 pixels of noise: a PNG of several hundred kilobytes.
Bytes NoiseBmp() {
  test::TBmpFields fields{.width = 256, .height = 256, .bitsPerPixel = 24};
  std::uint32_t state = 12345;
  for (int i = 0; i < 256 * 256 * 3; ++i) {
    state = state * 1103515245u + 12345u;
    fields.data.push_back(static_cast<std::uint8_t>(state >> 23));
  }
  return test::BuildBmp(fields);
}

class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle = nullptr) : handle_(handle) {}
  ~OwnedHandle() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// The converter run in a child process (this test program started again to
// run it in-process), held by a seam at `point`, until the test resumes it,
// makes it fail there, or ends it.
class HeldSave {
 public:
  HeldSave(const std::filesystem::path& cwd, const std::wstring& input, HoldPoint point = HoldPoint::kWriting) {
    tag_ = L"surfex-held-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(++count);
    held_ = std::make_unique<OwnedHandle>(::CreateEventW(nullptr, TRUE, FALSE, (tag_ + L"-held").c_str()));
    go_ = std::make_unique<OwnedHandle>(::CreateEventW(nullptr, TRUE, FALSE, (tag_ + L"-go").c_str()));
    fail_ = std::make_unique<OwnedHandle>(::CreateEventW(nullptr, TRUE, FALSE, (tag_ + L"-fail").c_str()));
    interrupted_ =
        std::make_unique<OwnedHandle>(::CreateEventW(nullptr, TRUE, FALSE, (tag_ + L"-interrupted").c_str()));
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" \"" + input +
                        L"\" --gtest_filter=Win32HeldSaveChild.*";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ::SetEnvironmentVariableW(kHeldSaveVariable, tag_.c_str());
    if (point != HoldPoint::kWriting) {
      ::SetEnvironmentVariableW(kHeldAtFlushVariable, point == HoldPoint::kFlushed ? L"1" : L"break");
    }
    const std::wstring directory = cwd.wstring();
    const BOOL started = ::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE,
                                          CREATE_NEW_PROCESS_GROUP, nullptr, directory.c_str(),
                                          &startup, &process);
    ::SetEnvironmentVariableW(kHeldSaveVariable, nullptr);
    ::SetEnvironmentVariableW(kHeldAtFlushVariable, nullptr);
    if (!started) throw std::runtime_error("CreateProcessW failed");
    ::CloseHandle(process.hThread);
    process_ = std::make_unique<OwnedHandle>(process.hProcess);
    processId_ = process.dwProcessId;
  }
  ~HeldSave() {
    if (::WaitForSingleObject(process_->get(), 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(process_->get(), 999);
      ::WaitForSingleObject(process_->get(), INFINITE);
    }
  }

  // Whether the child reached the hold (rather than ending first).
  bool WaitUntilHeld() {
    const HANDLE either[2] = {held_->get(), process_->get()};
    return ::WaitForMultipleObjects(2, either, FALSE, 60000) == WAIT_OBJECT_0;
  }
  void Resume() { ::SetEvent(go_->get()); }
  void FailWrite() { ::SetEvent(fail_->get()); }
  void Terminate() { ::TerminateProcess(process_->get(), 9); }
  bool Break() { return ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, processId_) != 0; }
  // Whether the Ctrl-Break of kFlushedAndBroken has come to the child.
  bool WaitUntilInterrupted() { return ::WaitForSingleObject(interrupted_->get(), 60000) == WAIT_OBJECT_0; }
  // The child's exit code; 999 when it did not end within a minute.
  DWORD Wait() {
    if (::WaitForSingleObject(process_->get(), 60000) != WAIT_OBJECT_0) {
      ::TerminateProcess(process_->get(), 999);
      ::WaitForSingleObject(process_->get(), INFINITE);
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process_->get(), &code);
    return code;
  }

 private:
  static inline unsigned count = 0;
  std::wstring tag_;
  std::unique_ptr<OwnedHandle> held_, go_, fail_, interrupted_, process_;
  DWORD processId_ = 0;
};

struct ChildEvents {
  HANDLE held = nullptr;
  HANDLE go = nullptr;
  HANDLE fail = nullptr;
  HANDLE interrupted = nullptr;
};
ChildEvents childEvents;

void HoldChildHere() {
  ::SetEvent(std::exchange(childEvents.held, nullptr));
  const HANDLE orders[2] = {childEvents.go, childEvents.fail};
  if (::WaitForMultipleObjects(2, orders, FALSE, 60000) != WAIT_OBJECT_0) {
    throw EWriteError("Cannot write file. There is not enough space on the disk");
  }
}

void HoldChild(std::uint64_t written) {
  if (written >= 1000 && childEvents.held != nullptr) HoldChildHere();
}

void HoldChildAtFlush(std::intptr_t) {
  if (childEvents.held != nullptr) HoldChildHere();
}

// A Ctrl-Break as the system delivers it: the program's handler called on a
// thread of its own, then, when it lets the event through, the system's,
// which ends the process.
DWORD WINAPI DeliverBreak(void*) {
  ::SetEvent(childEvents.interrupted);
  if (!HandleConsoleEvent(CTRL_BREAK_EVENT)) ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  return 0;
}

void BreakAndHoldChildAtFlush(std::intptr_t) {
  if (childEvents.held == nullptr) return;
  const HANDLE thread = ::CreateThread(nullptr, 0, DeliverBreak, nullptr, 0, nullptr);
  if (thread != nullptr) ::CloseHandle(thread);
  HoldChildHere();
}

// The child's side of HeldSave; skipped when the test program runs alone.
TEST(Win32HeldSaveChild, RunsTheConverterHeld) {
  wchar_t tag[128] = {};
  if (::GetEnvironmentVariableW(kHeldSaveVariable, tag, 128) == 0) GTEST_SKIP() << "started by HeldSave only";
  const std::wstring base(tag);
  childEvents = {::OpenEventW(EVENT_ALL_ACCESS, FALSE, (base + L"-held").c_str()),
                 ::OpenEventW(SYNCHRONIZE, FALSE, (base + L"-go").c_str()),
                 ::OpenEventW(SYNCHRONIZE, FALSE, (base + L"-fail").c_str()),
                 ::OpenEventW(EVENT_MODIFY_STATE, FALSE, (base + L"-interrupted").c_str())};
  ASSERT_NE(childEvents.held, nullptr);
  wchar_t atFlush[8] = {};
  if (::GetEnvironmentVariableW(kHeldAtFlushVariable, atFlush, 8) != 0) {
    SetFlushObserver(std::wstring_view(atFlush) == L"break" ? BreakAndHoldChildAtFlush : HoldChildAtFlush);
  } else {
    SetWriteObserver(HoldChild);
  }
  ::ExitProcess(static_cast<UINT>(RunSurfex(0, nullptr)));
}

std::vector<std::wstring> HiddenFiles(const std::filesystem::path& dir) {
  std::vector<std::wstring> names;
  for (const auto& name : Listing(dir)) {
    if (name.front() == L'.') names.push_back(name);
  }
  return names;
}

Bytes ConvertedAlone(const std::filesystem::path& input) {
  TempDir cwd;
  const auto result = test::RunProcess(Program(), {Utf8(input)}, cwd.path());
  if (result.status != 0) throw std::runtime_error("reference conversion failed");
  return test::ReadFileBytes(cwd / (Utf8(input.stem()) + ".png"));
}

// A file's attributes as its directory lists them: a new file marked for
// deletion may refuse to be opened for GetFileAttributesW on Windows.
DWORD AttributesOf(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return attributes;
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
  ::FindClose(search);
  return found.dwFileAttributes;
}

// A process ended from outside in the middle of the save leaves the old
// output byte for byte, and its new file, hidden while it was written, goes
// with it.
TEST(Win32InterruptedSaveTest, TerminatedSaveLeavesTheOldOutput) {
  TempDir cwd;
  test::WriteFileBytes(cwd / "noise.bmp", NoiseBmp());
  test::WriteFileBytes(cwd / "noise.png", kOldOutput);
  HeldSave run(cwd.path(), L"noise.bmp");
  ASSERT_TRUE(run.WaitUntilHeld());
  EXPECT_EQ(test::ReadFileBytes(cwd / "noise.png"), kOldOutput);
  const std::vector<std::wstring> provisional = HiddenFiles(cwd.path());
  ASSERT_EQ(provisional.size(), 1u);
  const DWORD attributes = AttributesOf(cwd.path() / provisional[0]);
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
  run.Terminate();
  EXPECT_EQ(run.Wait(), 9u);
  EXPECT_EQ(test::ReadFileBytes(cwd / "noise.png"), kOldOutput);
  EXPECT_EQ(Listing(cwd.path()), (std::vector<std::wstring>{L"noise.bmp", L"noise.png"}));
}

TEST(Win32InterruptedSaveTest, CompletedSaveReplacesTheOutputWhole) {
  TempDir cwd;
  test::WriteFileBytes(cwd / "noise.bmp", NoiseBmp());
  test::WriteFileBytes(cwd / "noise.png", kOldOutput);
  HeldSave run(cwd.path(), L"noise.bmp");
  ASSERT_TRUE(run.WaitUntilHeld());
  run.Resume();
  EXPECT_EQ(run.Wait(), 0u);
  EXPECT_EQ(test::ReadFileBytes(cwd / "noise.png"), ConvertedAlone(cwd / "noise.bmp"));
  EXPECT_EQ(Listing(cwd.path()), (std::vector<std::wstring>{L"noise.bmp", L"noise.png"}));
  // A hidden PNG would look lost.
  EXPECT_EQ(AttributesOf(cwd / "noise.png") & FILE_ATTRIBUTE_HIDDEN, 0u);
}

// Two runs whose inputs share a base name, writing into one directory at
// the same time: the output is the whole PNG of one of them.
TEST(Win32DriverTest, RunsWritingTheSameOutputAtOnceLeaveOneWholePng) {
  TempDir cwd;
  std::filesystem::create_directory(cwd / "A");
  std::filesystem::create_directory(cwd / "B");
  test::WriteFileBytes(cwd / "A" / "pic.bmp", NoiseBmp());
  std::filesystem::copy_file(test::TestDataDir() / "bmp" / "g" / "rgb24.bmp", cwd / "B" / "pic.bmp");
  const Bytes fromA = ConvertedAlone(cwd / "A" / "pic.bmp");
  const Bytes fromB = ConvertedAlone(cwd / "B" / "pic.bmp");
  ASSERT_NE(fromA, fromB);
  HeldSave first(cwd.path(), L"A\\pic.bmp");
  ASSERT_TRUE(first.WaitUntilHeld());
  EXPECT_EQ(test::RunProcess(Program(), {"B\\pic.bmp"}, cwd.path()).status, 0);
  first.Resume();
  EXPECT_EQ(first.Wait(), 0u);
  const Bytes output = test::ReadFileBytes(cwd / "pic.png");
  EXPECT_TRUE(output == fromA || output == fromB);
  EXPECT_EQ(HiddenFiles(cwd.path()).size(), 0u);
}

// A run that fails after another run of the same name has finished takes
// back only its own new file.
TEST(Win32DriverTest, FailingRunLeavesAnotherRunsFinishedOutput) {
  TempDir cwd;
  std::filesystem::create_directory(cwd / "A");
  test::WriteFileBytes(cwd / "A" / "pic.bmp", NoiseBmp());
  std::filesystem::copy_file(test::TestDataDir() / "bmp" / "g" / "rgb24.bmp", cwd / "pic.bmp");
  HeldSave failing(cwd.path(), L"A\\pic.bmp");
  ASSERT_TRUE(failing.WaitUntilHeld());
  ASSERT_EQ(test::RunProcess(Program(), {"pic.bmp"}, cwd.path()).status, 0);
  const Bytes finished = test::ReadFileBytes(cwd / "pic.png");
  failing.FailWrite();
  EXPECT_EQ(failing.Wait(), 1u);
  EXPECT_EQ(test::ReadFileBytes(cwd / "pic.png"), finished);
  EXPECT_EQ(HiddenFiles(cwd.path()).size(), 0u);
}

// Runs started at once on one output name all end well: a replace that
// meets another run's is tried again for a while.
TEST(Win32DriverTest, ManyRunsOnOneOutputNameAtOnceAllSucceed) {
  TempDir cwd;
  test::WriteFileBytes(cwd / "pic.bmp", NoiseBmp());
  const Bytes expected = ConvertedAlone(cwd / "pic.bmp");
  constexpr int kRuns = 10;
  for (int round = 0; round < 3; ++round) {
    std::vector<test::RunResult> results(kRuns);
    std::vector<std::thread> runs;
    for (test::RunResult& result : results) {
      runs.emplace_back([&result, &cwd] {
        try {
          result = test::RunProcess(Program(), {"pic.bmp"}, cwd.path());
        } catch (const std::exception& e) {
          result.status = -1;
          result.standardError = e.what();
        }
      });
    }
    for (std::thread& run : runs) run.join();
    for (const test::RunResult& result : results) EXPECT_EQ(result.status, 0) << result.standardError;
    EXPECT_EQ(test::ReadFileBytes(cwd / "pic.png"), expected);
    EXPECT_EQ(HiddenFiles(cwd.path()).size(), 0u);
  }
}

// Files in the temporary folder that runs on an output named `leaf` made: a
// new file still hidden, or one kept under a visible name.
std::vector<std::wstring> TemporaryFilesFor(const std::wstring& leaf) {
  std::vector<std::wstring> found;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    const std::wstring name = e.path().filename().wstring();
    if (name.find(leaf + L".surfex-") != std::wstring::npos) found.push_back(name);
  }
  return found;
}

void Link(const std::filesystem::path& name, const std::filesystem::path& existing) {
  ASSERT_TRUE(::CreateHardLinkW(name.c_str(), existing.c_str(), nullptr)) << ::GetLastError();
}

// A replaced output with a second name stays one file: both names show the
// whole new PNG, longer or shorter than the old one, and nothing is left in
// the output's folder or the temporary one.
TEST(Win32InPlaceTest, OutputWithASecondNameIsReplacedUnderBoth) {
  TempDir cwd;
  test::WriteFileBytes(cwd / "twice.bmp", NoiseBmp());
  const Bytes expected = ConvertedAlone(cwd / "twice.bmp");
  for (const Bytes& old : {kOldOutput, Bytes(expected.size() * 3, 0x55)}) {
    test::WriteFileBytes(cwd / "twice.png", old);
    Link(cwd / "other.png", cwd / "twice.png");
    const auto result = test::RunProcess(Program(), {"twice.bmp"}, cwd.path());
    ASSERT_EQ(result.status, 0) << result.standardError;
    EXPECT_EQ(test::ReadFileBytes(cwd / "twice.png"), expected) << old.size();
    EXPECT_EQ(test::ReadFileBytes(cwd / "other.png"), expected) << old.size();
    EXPECT_EQ(GetFileIdentity(Utf8(cwd / "twice.png")), GetFileIdentity(Utf8(cwd / "other.png")));
    EXPECT_EQ(Listing(cwd.path()), (std::vector<std::wstring>{L"other.png", L"twice.bmp", L"twice.png"}));
    EXPECT_EQ(TemporaryFilesFor(L"twice.png"), std::vector<std::wstring>{});
    std::filesystem::remove(cwd / "other.png");
  }
}

// The new file is written whole in the temporary folder first: until then
// neither name changes, and a run ended there takes its new file with it.
TEST(Win32InPlaceTest, NothingChangesUntilTheNewFileIsWhole) {
  TempDir cwd;
  test::WriteFileBytes(cwd / "whole.bmp", NoiseBmp());
  test::WriteFileBytes(cwd / "whole.png", kOldOutput);
  Link(cwd / "other.png", cwd / "whole.png");
  HeldSave run(cwd.path(), L"whole.bmp");
  ASSERT_TRUE(run.WaitUntilHeld());
  EXPECT_EQ(test::ReadFileBytes(cwd / "whole.png"), kOldOutput);
  EXPECT_EQ(test::ReadFileBytes(cwd / "other.png"), kOldOutput);
  EXPECT_EQ(HiddenFiles(cwd.path()), std::vector<std::wstring>{});
  EXPECT_EQ(TemporaryFilesFor(L"whole.png").size(), 1u);
  run.Terminate();
  EXPECT_EQ(run.Wait(), 9u);
  EXPECT_EQ(test::ReadFileBytes(cwd / "whole.png"), kOldOutput);
  EXPECT_EQ(test::ReadFileBytes(cwd / "other.png"), kOldOutput);
  EXPECT_EQ(Listing(cwd.path()), (std::vector<std::wstring>{L"other.png", L"whole.bmp", L"whole.png"}));
  EXPECT_EQ(TemporaryFilesFor(L"whole.png"), std::vector<std::wstring>{});
}

// While a run copies over an output, no other run can open it: a second
// run waits for it, and after the wait is refused with the old content
// whole; the first then finishes, and both names show its PNG.
TEST(Win32InPlaceTest, RunsNeverCopyOverOneOutputAtOnce) {
  TempDir cwd;
  std::filesystem::create_directory(cwd / "B");
  test::WriteFileBytes(cwd / "both.bmp", NoiseBmp());
  std::filesystem::copy_file(test::TestDataDir() / "bmp" / "g" / "rgb24.bmp", cwd / "B" / "both.bmp");
  const Bytes expected = ConvertedAlone(cwd / "both.bmp");
  test::WriteFileBytes(cwd / "both.png", kOldOutput);
  Link(cwd / "other.png", cwd / "both.png");
  HeldSave first(cwd.path(), L"both.bmp", HoldPoint::kFlushed);
  ASSERT_TRUE(first.WaitUntilHeld());
  const auto second = test::RunProcess(Program(), {"B\\both.bmp"}, cwd.path());
  EXPECT_EQ(second.status, 1);
  ExpectReport(second.standardError, "EFCreateError",
               "Cannot create file \"" + Utf8(cwd / "both.png") + "\". " + test::SystemText(ERROR_SHARING_VIOLATION) +
                   ".");
  test::ExclusiveOpen other(cwd / "other.png");
  EXPECT_FALSE(other.ok()) << "the output is open to others during the copy";
  first.Resume();
  EXPECT_EQ(first.Wait(), 0u);
  EXPECT_EQ(test::ReadFileBytes(cwd / "both.png"), expected);
  EXPECT_EQ(test::ReadFileBytes(cwd / "other.png"), expected);
  EXPECT_EQ(TemporaryFilesFor(L"both.png"), std::vector<std::wstring>{});
}

// Ctrl-Break while a run copies over its output waits until the copy is
// done, then ends the run as it would have: both names show the whole new
// PNG, and nothing is left behind. The break comes where the copy starts.
TEST(Win32InPlaceTest, InterruptionWaitsForTheCopy) {
  TempDir cwd;
  test::WriteFileBytes(cwd / "brk.bmp", NoiseBmp());
  const Bytes expected = ConvertedAlone(cwd / "brk.bmp");
  test::WriteFileBytes(cwd / "brk.png", kOldOutput);
  Link(cwd / "other.png", cwd / "brk.png");
  HeldSave run(cwd.path(), L"brk.bmp", HoldPoint::kFlushedAndBroken);
  ASSERT_TRUE(run.WaitUntilHeld());
  ASSERT_TRUE(run.WaitUntilInterrupted());
  run.Resume();
  EXPECT_EQ(run.Wait(), static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
  EXPECT_EQ(test::ReadFileBytes(cwd / "brk.png"), expected);
  EXPECT_EQ(test::ReadFileBytes(cwd / "other.png"), expected);
  EXPECT_EQ(Listing(cwd.path()), (std::vector<std::wstring>{L"brk.bmp", L"brk.png", L"other.png"}));
  EXPECT_EQ(TemporaryFilesFor(L"brk.png"), std::vector<std::wstring>{});
}

struct AttributeCase {
  const char* name;
  DWORD old;
  bool linked;  // a second name: written in place
  DWORD kept;   // of read-only, hidden, system, archive and not-content-indexed
};

void PrintTo(const AttributeCase& c, std::ostream* os) { *os << c.name; }

class ReplacedAttributesTest : public testing::TestWithParam<AttributeCase> {};

// Hidden, system and not-content-indexed stay; archive is set.
TEST_P(ReplacedAttributesTest, StayOnTheNewPng) {
  const AttributeCase& c = GetParam();
  constexpr DWORD kShown = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                           FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  TempDir cwd;
  test::WriteFileBytes(cwd / "attr.bmp", NoiseBmp());
  test::WriteFileBytes(cwd / "attr.png", kOldOutput);
  if (c.linked) Link(cwd / "other.png", cwd / "attr.png");
  ASSERT_TRUE(::SetFileAttributesW((cwd / "attr.png").c_str(), c.old));
  // Wine reports archive on every file, and keeps no not-content-indexed.
  const DWORD shown = ::GetFileAttributesW((cwd / "attr.png").c_str());
  if ((shown & kShown & ~FILE_ATTRIBUTE_ARCHIVE) != (c.old & kShown & ~FILE_ATTRIBUTE_ARCHIVE)) {
    GTEST_SKIP() << "the file system keeps " << std::hex << shown << " for attributes " << c.old;
  }
  const auto result = test::RunProcess(Program(), {"attr.bmp"}, cwd.path());
  ASSERT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(::GetFileAttributesW((cwd / "attr.png").c_str()) & kShown, c.kept);
  EXPECT_EQ(test::ReadFileBytes(cwd / "attr.png"), ConvertedAlone(cwd / "attr.bmp"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReplacedAttributesTest,
    testing::Values(AttributeCase{"HiddenSystemArchive", 0x26, false, 0x26},
                    AttributeCase{"HiddenSystem", 0x06, false, 0x26},
                    AttributeCase{"NotContentIndexed", 0x2000, false, 0x2020},
                    AttributeCase{"Normal", FILE_ATTRIBUTE_NORMAL, false, 0x20},
                    AttributeCase{"LinkedHiddenSystem", 0x06, true, 0x26},
                    AttributeCase{"LinkedNotContentIndexed", 0x2000, true, 0x2020}));

// A read-only output stops the run, as Windows stops any writer. Wine run
// as root writes read-only files; the test needs an ordinary account there.
TEST(Win32DriverTest, ReadOnlyOutputIsLeftAsItWas) {
  TempDir cwd;
  test::WriteFileBytes(cwd / "locked.bmp", NoiseBmp());
  test::WriteFileBytes(cwd / "locked.png", kOldOutput);
  const auto output = cwd / "locked.png";
  ASSERT_TRUE(::SetFileAttributesW(output.c_str(), FILE_ATTRIBUTE_READONLY));
  const HANDLE writer = ::CreateFileW(output.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (writer != INVALID_HANDLE_VALUE) {
    ::CloseHandle(writer);
    ::SetFileAttributesW(output.c_str(), FILE_ATTRIBUTE_NORMAL);
    GTEST_SKIP() << "this account may write read-only files (Wine run as root); run the suite as another user";
  }
  const auto result = test::RunProcess(Program(), {"locked.bmp"}, cwd.path());
  EXPECT_EQ(result.status, 1);
  ExpectReport(result.standardError, "EFCreateError",
               "Cannot create file \"" + Utf8(output) + "\". " + test::SystemText(ERROR_ACCESS_DENIED) + ".");
  EXPECT_EQ(test::ReadFileBytes(output), kOldOutput);
  EXPECT_NE(::GetFileAttributesW(output.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  ::SetFileAttributesW(output.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The reader follows the file the system opens: "rock.dds\." is a DDS file.
TEST(Win32DriverTest, DotAfterTheNameChoosesTheReaderOfTheFileOpened) {
  TempDir cwd;
  std::filesystem::create_directory(cwd / "in");
  const auto fixture = test::TestDataDir() / "dds" / "dxt1-rgb-4bbp-noalpha_MipMaps-1.dds";
  std::filesystem::copy_file(fixture, cwd / "in" / "rock.dds");
  const Bytes expected = ConvertedAlone(cwd / "in" / "rock.dds");
  ASSERT_NE(expected, kSignature);
  for (const std::string argument : {"in\\rock.dds\\.", "in\\rock.dds\\x\\.."}) {
    const auto result = test::RunProcess(Program(), {argument}, cwd.path());
    EXPECT_EQ(result.status, 0) << result.standardError;
    EXPECT_EQ(test::ReadFileBytes(cwd / "rock.png"), expected) << argument;
    std::filesystem::remove(cwd / "rock.png");
    EXPECT_EQ(Listing(cwd.path()), (std::vector<std::wstring>{L"in", L"in\\rock.dds"})) << argument;
  }
}

// A folder on a drive other than the temporary folder's, made for a test;
// empty when there is none to be had.
class FolderOnAnotherDrive {
 public:
  explicit FolderOnAnotherDrive(wchar_t notOn) {
    const DWORD drives = ::GetLogicalDrives();
    for (wchar_t letter = L'C'; letter <= L'Z'; ++letter) {
      if ((drives & (1u << (letter - L'A'))) == 0 || ::towupper(notOn) == letter) continue;
      const std::filesystem::path base = std::wstring{letter, L':', L'\\'} + L"tmp";
      std::error_code error;
      if (!std::filesystem::is_directory(base, error)) continue;
      const auto path = base / (L"surfex-drive-" + std::to_wstring(::GetCurrentProcessId()));
      if (::CreateDirectoryW(path.c_str(), nullptr)) {
        path_ = path;
        return;
      }
    }
  }
  ~FolderOnAnotherDrive() {
    std::error_code error;
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
  }
  FolderOnAnotherDrive(const FolderOnAnotherDrive&) = delete;
  FolderOnAnotherDrive& operator=(const FolderOnAnotherDrive&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The command interpreter keeps each drive's current folder in a variable
// "=D:" ("cd D:\sub" sets it); the system reads "D:name" from another drive
// against it, and so must the run.
class DriveFolderVariable {
 public:
  DriveFolderVariable(wchar_t drive, const std::filesystem::path& folder) : name_{L'=', drive, L':'} {
    wchar_t old[32768];
    const DWORD n = ::GetEnvironmentVariableW(name_.c_str(), old, 32768);
    if (n > 0 && n < 32768) old_ = std::wstring(old, n);
    ::SetEnvironmentVariableW(name_.c_str(), folder.c_str());
  }
  ~DriveFolderVariable() { ::SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
  DriveFolderVariable(const DriveFolderVariable&) = delete;
  DriveFolderVariable& operator=(const DriveFolderVariable&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

TEST(Win32DriverTest, DriveRelativeNameOnAnotherDriveUsesThatDrivesFolder) {
  TempDir here;
  const wchar_t hereDrive = here.path().wstring()[0];
  FolderOnAnotherDrive there(hereDrive);
  if (there.path().empty()) GTEST_SKIP() << "no folder \\tmp on a drive other than " << char(hereDrive);
  const wchar_t thereDrive = there.path().wstring()[0];
  std::filesystem::copy_file(test::TestDataDir() / "bmp" / "g" / "rgb24.bmp", there.path() / "far.bmp");
  std::filesystem::copy_file(test::TestDataDir() / "bmp" / "g" / "rgb24.bmp", here.path() / "near.bmp");
  const Bytes expected = ConvertedAlone(here.path() / "near.bmp");

  // From this drive, a name on the other one.
  {
    DriveFolderVariable variable(thereDrive, there.path());
    const auto result = test::RunProcess(Program(), {std::string{char(thereDrive), ':'} + "far.bmp"}, here.path());
    EXPECT_EQ(result.status, 0) << result.standardError;
    EXPECT_EQ(test::ReadFileBytes(here.path() / "far.png"), expected);
  }
  // From the other drive, a name on this one.
  {
    DriveFolderVariable variable(hereDrive, here.path());
    const auto result = test::RunProcess(Program(), {std::string{char(hereDrive), ':'} + "near.bmp"}, there.path());
    EXPECT_EQ(result.status, 0) << result.standardError;
    EXPECT_EQ(test::ReadFileBytes(there.path() / "near.png"), expected);
  }
}

// The version in the program's version resource, read from its fixed part:
// "major.minor.patch", as the zip's name carries it.
std::string ProgramVersion() {
  const HMODULE module = ::LoadLibraryExW(Program().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return {};
  std::string version;
  const HRSRC resource = ::FindResourceW(module, MAKEINTRESOURCEW(1), RT_VERSION);
  const HGLOBAL loaded = resource != nullptr ? ::LoadResource(module, resource) : nullptr;
  const auto* bytes = static_cast<const std::uint8_t*>(loaded != nullptr ? ::LockResource(loaded) : nullptr);
  const DWORD size = resource != nullptr ? ::SizeofResource(module, resource) : 0;
  for (DWORD at = 0; bytes != nullptr && at + sizeof(VS_FIXEDFILEINFO) <= size; at += 4) {
    VS_FIXEDFILEINFO fixed{};
    std::memcpy(&fixed, bytes + at, sizeof fixed);
    if (fixed.dwSignature != 0xFEEF04BD) continue;
    version = std::to_string(HIWORD(fixed.dwProductVersionMS)) + "." + std::to_string(LOWORD(fixed.dwProductVersionMS)) +
              "." + std::to_string(HIWORD(fixed.dwProductVersionLS));
    break;
  }
  ::FreeLibrary(module);
  return version;
}

// The README the zip carries beside the program: CR LF line ends for
// Notepad, and every program and folder its commands name is the one the zip
// holds: "surfex-VERSION-winNN\Surfex.exe".
TEST(Win32ReadmeTest, EndsLinesWithCrLfAndNamesWhatTheZipHolds) {
  const auto readme = Program().parent_path().parent_path() / "packaging" / "README.txt";
  const Bytes bytes = test::ReadFileBytes(readme);
  const std::string text(bytes.begin(), bytes.end());
  ASSERT_FALSE(text.empty());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool lineFeed = text[i] == '\n';
    const bool carriageReturn = text[i] == '\r';
    ASSERT_TRUE(!lineFeed || (i > 0 && text[i - 1] == '\r')) << "a bare LF at byte " << i;
    ASSERT_TRUE(!carriageReturn || (i + 1 < text.size() && text[i + 1] == '\n')) << "a bare CR at byte " << i;
  }
  EXPECT_TRUE(text.ends_with("\r\n"));

  const std::string version = ProgramVersion();
  ASSERT_FALSE(version.empty());
  const std::string folder = "surfex-" + version + (sizeof(void*) == 8 ? "-win64" : "-win32");
  EXPECT_NE(text.find("C:\\Tools\\" + folder + "\r\n"), std::string::npos) << "the folder is not shown";

  // Every program named, with or without its folder.
  const std::regex program(R"(([^\s"()]*\\)?([^\s"()\\]+\.exe)\b)", std::regex::icase);
  int named = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), program); it != std::sregex_iterator(); ++it) {
    EXPECT_EQ((*it)[2].str(), "Surfex.exe") << (*it)[0].str();
    if ((*it)[1].matched) {
      EXPECT_EQ((*it)[1].str(), "C:\\Tools\\" + folder + "\\") << (*it)[0].str();
    }
    ++named;
  }
  EXPECT_GT(named, 5);
  // Every folder or zip of a Surfex version is this one's or its sibling's.
  const std::regex release(R"(surfex-[^\s"\\;]*)", std::regex::icase);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), release); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[0].str();
    if (name.starts_with("surfex-0a1b")) continue;  // the hidden file's example
    EXPECT_TRUE(name == folder || name == "surfex-" + version + "-win64.zip" ||
                name == "surfex-" + version + "-win32.zip")
        << name;
  }
}

}  // namespace
}  // namespace surfex
