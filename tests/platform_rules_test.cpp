#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/checked_memory.h"
#include "platform/command_line.h"
#include "platform/exceptions.h"
#include "platform/existence_rule.h"
#include "platform/last_chance.h"
#include "platform/path_names.h"
#include "platform/stream_messages.h"
#include "platform/windows_path.h"
#include "platform/wtf8.h"

namespace surfex {
namespace {

struct ParamCase {
  const char* line;
  const char* first;
  const char* second;
};

void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.line; }

class CommandLineTest : public testing::TestWithParam<ParamCase> {};

TEST_P(CommandLineTest, CutsParameters) {
  const ParamCase& c = GetParam();
  EXPECT_EQ(ParamStr(c.line, 1), c.first) << c.line;
  EXPECT_EQ(ParamStr(c.line, 2), c.second) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTest,
    testing::Values(ParamCase{"Surfex.exe", "", ""},
                    ParamCase{"Surfex.exe pic.bmp", "pic.bmp", ""},
                    ParamCase{"Surfex.exe a.bmp b.bmp c.bmp", "a.bmp", "b.bmp"},
                    ParamCase{"Surfex.exe \"my pic.bmp\"", "my pic.bmp", ""},
                    ParamCase{"Surfex.exe \"\" pic.bmp", "pic.bmp", ""},
                    ParamCase{"Surfex.exe \"\"\"\" pic.bmp x", "pic.bmp", "x"},
                    ParamCase{"Surfex.exe a\"b c\"d", "ab cd", ""},
                    ParamCase{"\"C:\\Program Files\\Surfex.exe\" in.dds", "in.dds", ""},
                    ParamCase{"Surfex.exe\t\x01 C:\\dir\\\"x y\" z", "C:\\dir\\x y", "z"},
                    ParamCase{"Surfex.exe \"unterminated arg", "unterminated arg", ""},
                    ParamCase{"   \t ", "", ""},
                    ParamCase{"Surfex.exe caf\xC3\xA9.bmp", "caf\xC3\xA9.bmp", ""}));

TEST(CommandLineTest, FirstArgumentSkipsEmptyArguments) {
  const char* none[] = {"surfex"};
  EXPECT_EQ(FirstArgument(1, none), "");
  const char* args[] = {"surfex", "", "", "pic.bmp", "other"};
  EXPECT_EQ(FirstArgument(5, args), "pic.bmp");
}

struct NameCase {
  const char* path;
  const char* delimiters;
  const char* baseName;
  const char* extension;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.path << " with " << c.delimiters; }

class NameRulesTest : public testing::TestWithParam<NameCase> {};

TEST_P(NameRulesTest, BaseNameAndExtension) {
  const NameCase& c = GetParam();
  EXPECT_EQ(ExtractBaseName(c.path, c.delimiters), c.baseName) << c.path;
  EXPECT_EQ(ExtractFileExt(c.path, c.delimiters), c.extension) << c.path;
}

INSTANTIATE_TEST_SUITE_P(
    Windows, NameRulesTest,
    testing::Values(NameCase{"C:\\img\\photo.final.bmp", "\\/:", "photo.final", ".bmp"},
                    NameCase{"README", "\\/:", "README", ""},
                    NameCase{"C:\\img\\.bmp", "\\/:", "", ".bmp"},
                    NameCase{"C:\\my.dir\\file", "\\/:", "file", ""},
                    NameCase{"D:pic.bmp", "\\/:", "pic", ".bmp"},
                    NameCase{"sub/pic.bmp", "\\/:", "pic", ".bmp"},
                    NameCase{"C:\\img\\archive.tar.bmp", "\\/:", "archive.tar", ".bmp"},
                    NameCase{"C:\\img\\name.", "\\/:", "name", "."},
                    NameCase{"dir.dds\\x", "\\/:", "x", ""},
                    NameCase{"a.dds/c", "\\/:", "c", ""}));

INSTANTIATE_TEST_SUITE_P(
    Posix, NameRulesTest,
    testing::Values(NameCase{"/img/photo.final.bmp", "/", "photo.final", ".bmp"},
                    NameCase{"README", "/", "README", ""},
                    NameCase{"/img/.bmp", "/", "", ".bmp"},
                    NameCase{"/my.dir/file", "/", "file", ""},
                    NameCase{"sub/pic.bmp", "/", "pic", ".bmp"},
                    NameCase{"C:\\img\\pic.bmp", "/", "C:\\img\\pic", ".bmp"},
                    NameCase{"a.dds/c", "/", "c", ""},
                    NameCase{"img/name.", "/", "name", "."}));

TEST(LastChanceReportTest, FormatsClassModuleAddressAndMessage) {
  EXPECT_EQ(FormatLastChanceReport("EFCreateError", "surfex", 0x1A2B,
                                   "Cannot create file \"/x/a.png\". Permission denied"),
            "Exception EFCreateError in module surfex at 00001A2B.\r\n"
            "Cannot create file \"/x/a.png\". Permission denied.\r\n");
  EXPECT_EQ(FormatLastChanceReport("EOutOfMemory", "surfex", 0, "Out of memory."),
            "Exception EOutOfMemory in module surfex at 00000000.\r\nOut of memory.\r\n");
  EXPECT_EQ(FormatLastChanceReport("Exception", "surfex", 0xDEADBEEF, ""),
            "Exception Exception in module surfex at DEADBEEF.\r\n\r\n");
}

// Past 1,024 UTF-16 units the message loses its middle: its start, "...",
// its end (the reason), the full stop and both line ends stay.
TEST(LastChanceReportTest, LongMessageLosesItsMiddleAndKeepsReasonAndLineEnds) {
  // 1024 less the head line (38), the stop and CR LF (3) leaves 983 units:
  // 490 at each end around the three dots.
  const std::string head = "Exception E in module m at 00000001.\r\n";
  const std::string report = FormatLastChanceReport("E", "m", 1, std::string(2000, 'x'));
  EXPECT_EQ(report, head + std::string(490, 'x') + "..." + std::string(490, 'x') + ".\r\n");
  EXPECT_EQ(report.size(), 1024u);

  std::string deep = "/";
  while (deep.size() < 5000) deep += "directory/";
  const std::string message = "Cannot create file \"" + deep + "small.png\". File name too long";
  const std::string cut = FormatLastChanceReport("EFCreateError", "surfex", 0x1A2B, message);
  EXPECT_TRUE(cut.starts_with("Exception EFCreateError in module surfex at 00001A2B.\r\n"
                              "Cannot create file \"/directory/directory/"));
  EXPECT_TRUE(cut.ends_with("/directory/small.png\". File name too long.\r\n")) << cut;
  EXPECT_NE(cut.find("..."), std::string::npos);
  EXPECT_EQ(cut.size(), 1024u);
}

// Characters of three UTF-8 bytes are one UTF-16 unit each, those outside the
// basic plane (four bytes) two units; a cut never splits one.
TEST(LastChanceReportTest, CutCountsUtf16UnitsOfLongCharacters) {
  const std::string head1 = "Exception E in module m at 00000001.\r\n";
  std::string threeByte;
  for (int i = 0; i < 1000; ++i) threeByte += "\xE0\xA0\x80";  // U+0800
  // 983 units as above: 490 characters at each end.
  EXPECT_EQ(FormatLastChanceReport("E", "m", 1, threeByte),
            head1 + threeByte.substr(0, 490 * 3) + "..." + threeByte.substr(0, 490 * 3) + ".\r\n");

  // With a head of 39 units, 982 are left, 979 around the dots: the end takes
  // 244 characters of two units (488, not 489: no half character), the start
  // the 245 that fit in the 491 left.
  const std::string head2 = "Exception E in module mm at 00000001.\r\n";
  const std::string emoji = "\xF0\x90\x80\x80";  // U+10000
  std::string fourByte;
  for (int i = 0; i < 600; ++i) fourByte += emoji;
  std::string start;
  for (int i = 0; i < 245; ++i) start += emoji;
  std::string end;
  for (int i = 0; i < 244; ++i) end += emoji;
  EXPECT_EQ(FormatLastChanceReport("E", "mm", 1, fourByte), head2 + start + "..." + end + ".\r\n");

  // The last plane's characters (U+100000 on) are two units too: 491 of them
  // (982 units) fit whole beside a head of 39.
  std::string lastPlane;
  for (int i = 0; i < 491; ++i) lastPlane += "\xF4\x8F\xBF\xBF";  // U+10FFFF
  EXPECT_EQ(FormatLastChanceReport("E", "mm", 1, lastPlane), head2 + lastPlane + ".\r\n");
}

TEST(ExceptionTest, ClassNamesFollowTheHierarchy) {
  const EFCreateError error("m");
  const EStreamError& base = error;
  EXPECT_EQ(base.ClassName(), "EFCreateError");
  EXPECT_EQ(base.Message(), "m");
  EXPECT_NE(base.RaiseAddress(), nullptr);
  EXPECT_EQ(EOutOfMemory("x").ClassName(), "EOutOfMemory");
}

TEST(CheckedMemoryTest, RejectsOverflowAndImpossibleSizes) {
  EXPECT_EQ(CheckedMul(1ull << 32, 1ull << 31), std::optional<std::uint64_t>(1ull << 63));
  EXPECT_FALSE(CheckedMul(1ull << 32, 1ull << 32));
  EXPECT_FALSE(CheckedAdd(std::numeric_limits<std::uint64_t>::max(), 1));
  EXPECT_THROW(AllocateZeroed(std::numeric_limits<std::uint64_t>::max()), EOutOfMemory);
  EXPECT_THROW(AllocateZeroed(1ull << 50), EOutOfMemory);
  const TByteBuffer small = AllocateZeroed(16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(small[i], 0);
}

struct EncodingCase {
  std::u16string utf16;
  std::string utf8;
};

void PrintTo(const EncodingCase& c, std::ostream* os) {
  *os << '"';
  for (const char b : c.utf8) *os << "\\x" << std::hex << (static_cast<unsigned>(b) & 0xFF) << std::dec;
  *os << '"';
}

class Wtf8Test : public testing::TestWithParam<EncodingCase> {};

TEST_P(Wtf8Test, ConvertsBothWays) {
  EXPECT_EQ(Utf16ToWtf8(GetParam().utf16), GetParam().utf8);
  EXPECT_EQ(Wtf8ToUtf16(GetParam().utf8), GetParam().utf16);
}

// Converted piece by piece into buffers of every small size, the pieces join
// up to the whole conversion: no character is cut or lost between two.
std::u16string ConvertedInPieces(std::string_view text, std::size_t size) {
  std::u16string joined;
  char16_t buffer[5];
  while (!text.empty()) {
    const TUtf16Piece piece = Wtf8ToUtf16Piece(text, std::span<char16_t>(buffer, size));
    if (piece.bytes == 0) return u"(stuck)";
    joined.append(buffer, piece.units);
    text.remove_prefix(piece.bytes);
  }
  return joined;
}

TEST_P(Wtf8Test, ConvertsInPiecesOfAnySize) {
  for (std::size_t size = 2; size <= 5; ++size) {
    EXPECT_EQ(ConvertedInPieces(GetParam().utf8, size), GetParam().utf16) << size << " units";
  }
}

// Byte sequences worked out by hand from the UTF-8 encoding rules.
INSTANTIATE_TEST_SUITE_P(
    Names, Wtf8Test,
    testing::Values(EncodingCase{u"", ""}, EncodingCase{u"pic.bmp", "pic.bmp"},
                    EncodingCase{u"caf\u00E9", "caf\xC3\xA9"},
                    EncodingCase{u"\u0416\u4E2D\u20AC", "\xD0\x96\xE4\xB8\xAD\xE2\x82\xAC"},
                    EncodingCase{u"\U0001F600.dds", "\xF0\x9F\x98\x80.dds"},
                    // Unpaired surrogates keep their own three-byte form.
                    EncodingCase{std::u16string{u'a', char16_t(0xD800), u'b'}, "a\xED\xA0\x80" "b"},
                    EncodingCase{std::u16string{char16_t(0xDFFF)}, "\xED\xBF\xBF"},
                    EncodingCase{std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xED\xB0\x80\xED\xA0\x80"},
                    EncodingCase{std::u16string{char16_t(0xD83D)}, "\xED\xA0\xBD"}));

// Each side of every change of length, worked out by hand: a code point's
// bits go, high to low, into 0xxxxxxx; 110xxxxx 10xxxxxx (from U+0080);
// 1110xxxx 10xxxxxx 10xxxxxx (from U+0800); 11110xxx and three 10xxxxxx (from
// U+10000). Past U+FFFF the UTF-16 side is a pair: 0xD800 plus the high ten
// bits of (c - 0x10000), then 0xDC00 plus the low ten.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, Wtf8Test,
    testing::Values(
        EncodingCase{std::u16string{char16_t(0x0000)}, std::string(1, '\0')},
        EncodingCase{u"\u007F", "\x7F"},
        EncodingCase{u"\u0080", "\xC2\x80"},    // 00010 000000
        EncodingCase{u"\u07FF", "\xDF\xBF"},    // 11111 111111
        EncodingCase{u"\u0800", "\xE0\xA0\x80"},  // 0000 100000 000000
        EncodingCase{u"\uD7FF", "\xED\x9F\xBF"},  // last below the surrogates
        EncodingCase{u"\uE000", "\xEE\x80\x80"},  // first above them
        EncodingCase{u"\uFFFF", "\xEF\xBF\xBF"},  // 1111 111111 111111
        EncodingCase{std::u16string{char16_t(0xD800), char16_t(0xDC00)}, "\xF0\x90\x80\x80"},  // U+10000
        EncodingCase{std::u16string{char16_t(0xD8BF), char16_t(0xDFFF)}, "\xF0\xBF\xBF\xBF"},  // U+3FFFF
        EncodingCase{std::u16string{char16_t(0xD8C0), char16_t(0xDC00)}, "\xF1\x80\x80\x80"},  // U+40000
        EncodingCase{std::u16string{char16_t(0xDBBF), char16_t(0xDFFF)}, "\xF3\xBF\xBF\xBF"},  // U+FFFFF
        // Everything from U+100000 leads with F4.
        EncodingCase{std::u16string{char16_t(0xDBC0), char16_t(0xDC00)}, "\xF4\x80\x80\x80"},  // U+100000
        EncodingCase{std::u16string{char16_t(0xDBFF), char16_t(0xDFFF)}, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        EncodingCase{u"\u007F\u0080\u07FF\u0800\uFFFF\U00010000\U0010FFFF",
                     "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        // Surrogates that make no pair: each end of both ranges, a high one
        // at the end, before a non-surrogate and before a pair.
        EncodingCase{std::u16string{char16_t(0xDBFF)}, "\xED\xAF\xBF"},
        EncodingCase{std::u16string{char16_t(0xDC00)}, "\xED\xB0\x80"},
        EncodingCase{std::u16string{u'x', char16_t(0xDBFF)}, "x\xED\xAF\xBF"},
        EncodingCase{std::u16string{char16_t(0xDBFF), u'\uFFFF'}, "\xED\xAF\xBF\xEF\xBF\xBF"},
        EncodingCase{std::u16string{char16_t(0xD800), char16_t(0xD800), char16_t(0xDC00)},
                     "\xED\xA0\x80\xF0\x90\x80\x80"},
        EncodingCase{std::u16string{char16_t(0xDFFF), char16_t(0xDBFF), char16_t(0xDFFF)},
                     "\xED\xBF\xBF\xF4\x8F\xBF\xBF"}));

struct RefusedCase {
  const char* bytes;
  std::size_t replacements;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  for (const char* b = c.bytes; *b != 0; ++b) *os << "\\x" << std::hex << (static_cast<unsigned>(*b) & 0xFF) << std::dec;
}

class Wtf8RefusedTest : public testing::TestWithParam<RefusedCase> {};

// Just outside each length's range: a longer form than the value needs, or
// past U+10FFFF. No byte of such a sequence starts a valid one, so each
// becomes U+FFFD.
TEST_P(Wtf8RefusedTest, EveryByteBecomesAReplacementCharacter) {
  EXPECT_EQ(Wtf8ToUtf16(GetParam().bytes), std::u16string(GetParam().replacements, u'\uFFFD'));
  EXPECT_EQ(ConvertedInPieces(GetParam().bytes, 2), std::u16string(GetParam().replacements, u'\uFFFD'));
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, Wtf8RefusedTest,
    testing::Values(RefusedCase{"\xC1\xBF", 2},              // U+007F in two bytes
                    RefusedCase{"\xE0\x9F\xBF", 3},          // U+07FF in three
                    RefusedCase{"\xF0\x8F\xBF\xBF", 4},      // U+FFFF in four
                    RefusedCase{"\xF4\x90\x80\x80", 4},      // U+110000
                    RefusedCase{"\xF5\x80\x80\x80", 4},      // no lead byte past F4
                    RefusedCase{"\xF8\x88\x80\x80\x80", 5}));

TEST(Wtf8Test, BytesThatStartNoSequenceBecomeReplacementCharacters) {
  EXPECT_EQ(Wtf8ToUtf16("a\x80" "b"), u"a\uFFFDb");
  EXPECT_EQ(Wtf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");            // overlong "/"
  EXPECT_EQ(Wtf8ToUtf16("\xF4\x90\x80\x80"), std::u16string(4, u'\uFFFD'));  // past U+10FFFF
  EXPECT_EQ(Wtf8ToUtf16("\xE2\x82"), u"\uFFFD\uFFFD");            // cut short
}

// Stands in for the file system: each answer is given, and each question the
// rule asks is counted.
class FakeProbe final : public TExistenceProbe {
 public:
  TAttributes attributes;
  std::uint32_t openError = 0;
  std::optional<std::uint32_t> searchAttributes;
  int opens = 0;
  int searches = 0;

  TAttributes Attributes() override { return attributes; }
  std::uint32_t OpenForReading() override {
    ++opens;
    return openError;
  }
  std::optional<std::uint32_t> SearchAttributes() override {
    ++searches;
    return searchAttributes;
  }
};

constexpr std::uint32_t kArchive = 0x20;
constexpr std::uint32_t kDirectory = 0x10;
constexpr std::uint32_t kReparse = 0x400;

struct RuleCase {
  const char* what;
  std::optional<std::uint32_t> attributes;
  std::uint32_t attributesError;
  std::uint32_t openError;
  std::optional<std::uint32_t> searchAttributes;
  bool exists;
  int opens;
  int searches;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.what; }

class ExistenceRuleTest : public testing::TestWithParam<RuleCase> {};

TEST_P(ExistenceRuleTest, Decides) {
  const RuleCase& c = GetParam();
  FakeProbe probe;
  probe.attributes = {c.attributes, c.attributesError};
  probe.openError = c.openError;
  probe.searchAttributes = c.searchAttributes;
  EXPECT_EQ(FileExistsByRule(probe), c.exists);
  EXPECT_EQ(probe.opens, c.opens);
  EXPECT_EQ(probe.searches, c.searches);
}

// Error codes: 2 file not found, 3 path not found, 5 access denied,
// 32 sharing violation, 123 invalid name, 1920 file cannot be accessed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExistenceRuleTest,
    testing::Values(
        RuleCase{"plain file", kArchive, 0, 0, std::nullopt, true, 0, 0},
        RuleCase{"file without attributes", 0, 0, 0, std::nullopt, true, 0, 0},
        RuleCase{"directory", kDirectory, 0, 0, std::nullopt, false, 0, 0},
        RuleCase{"link to a file", kArchive | kReparse, 0, 0, std::nullopt, true, 1, 0},
        RuleCase{"dangling link", kArchive | kReparse, 0, 2, std::nullopt, false, 1, 0},
        RuleCase{"link refused", kReparse, 0, 5, std::nullopt, false, 1, 0},
        RuleCase{"link to a file held by another", kReparse, 0, 32, std::nullopt, true, 1, 0},
        RuleCase{"link to a directory", kDirectory | kReparse, 0, 0, std::nullopt, false, 0, 0},
        RuleCase{"missing file", std::nullopt, 2, 0, kArchive, false, 0, 0},
        RuleCase{"missing path", std::nullopt, 3, 0, kArchive, false, 0, 0},
        RuleCase{"invalid name", std::nullopt, 123, 0, kArchive, false, 0, 0},
        RuleCase{"held exclusively, found", std::nullopt, 32, 0, kArchive, true, 0, 1},
        RuleCase{"access denied, found", std::nullopt, 5, 0, kArchive, true, 0, 1},
        RuleCase{"access denied, a directory", std::nullopt, 5, 0, kDirectory, false, 0, 1},
        RuleCase{"access denied, not found", std::nullopt, 5, 0, std::nullopt, false, 0, 1},
        RuleCase{"cannot be accessed, found", std::nullopt, 1920, 0, kArchive, true, 0, 1}));

struct WindowsPathCase {
  const char* path;
  const char* currentDir;
  const char* full;      // made absolute as the system does, devices aside
  const char* extended;  // handed to the system's file functions
  std::vector<std::string> environment = {};  // the drives' current directories
};

void PrintTo(const WindowsPathCase& c, std::ostream* os) { *os << c.path << " in " << c.currentDir; }

class WindowsPathTest : public testing::TestWithParam<WindowsPathCase> {};

TEST_P(WindowsPathTest, MakesTheNameTheSystemOpens) {
  const WindowsPathCase& c = GetParam();
  EXPECT_EQ(FullWindowsPath(c.path, c.currentDir, c.environment), c.full);
  EXPECT_EQ(ExtendedLengthPath(FullWindowsPath(c.path, c.currentDir, c.environment)), c.extended);
}

// The name the loader and the output name follow leads to the same file as
// the name typed (the system's own namespaces aside, which it resolves
// itself).
TEST_P(WindowsPathTest, NameAsOpenedLeadsToTheSameFile) {
  const WindowsPathCase& c = GetParam();
  if (std::string_view(c.path).starts_with(R"(\\?\)") || std::string_view(c.path).starts_with(R"(\\.\)")) {
    GTEST_SKIP() << "left to the system";
  }
  EXPECT_EQ(FullWindowsPath(WindowsNameAsOpened(c.path), c.currentDir, c.environment), c.full);
}

// Worked out from the system's documented path rules; "\\?\" switches them
// off, so everything must be resolved before the prefix goes on.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsPathTest,
    testing::Values(
        WindowsPathCase{"pic.png", R"(C:\work\out)", R"(C:\work\out\pic.png)", R"(\\?\C:\work\out\pic.png)"},
        WindowsPathCase{"../in/keep.bmp", R"(C:\work\out)", R"(C:\work\in\keep.bmp)", R"(\\?\C:\work\in\keep.bmp)"},
        WindowsPathCase{R"(a\.\b\..\..\..\..\x)", R"(C:\work\out)", R"(C:\x)", R"(\\?\C:\x)"},
        WindowsPathCase{R"(C:/img//pic.bmp)", R"(D:\)", R"(C:\img\pic.bmp)", R"(\\?\C:\img\pic.bmp)"},
        WindowsPathCase{R"(\top\x.bmp)", R"(D:\work)", R"(D:\top\x.bmp)", R"(\\?\D:\top\x.bmp)"},
        WindowsPathCase{"d:pic.bmp", R"(D:\work)", R"(D:\work\pic.bmp)", R"(\\?\D:\work\pic.bmp)"},
        WindowsPathCase{"E:pic.bmp", R"(D:\work)", R"(E:\pic.bmp)", R"(\\?\E:\pic.bmp)"},
        WindowsPathCase{R"(D:\\pic.png)", R"(D:\)", R"(D:\pic.png)", R"(\\?\D:\pic.png)"},
        WindowsPathCase{"C:", R"(C:\work)", R"(C:\work)", R"(\\?\C:\work)"},
        WindowsPathCase{"tex.dds.", R"(C:\w)", R"(C:\w\tex.dds)", R"(\\?\C:\w\tex.dds)"},
        WindowsPathCase{"tex.dds . .", R"(C:\w)", R"(C:\w\tex.dds)", R"(\\?\C:\w\tex.dds)"},
        WindowsPathCase{R"(dir.\pic...)", R"(C:\w)", R"(C:\w\dir\pic)", R"(\\?\C:\w\dir\pic)"},
        WindowsPathCase{R"(a...\pic)", R"(C:\w)", R"(C:\w\a...\pic)", R"(\\?\C:\w\a...\pic)"},
        WindowsPathCase{"NUL.png", R"(C:\w)", R"(C:\w\NUL.png)", R"(\\?\C:\w\NUL.png)"},
        WindowsPathCase{"CON", R"(C:\w)", R"(C:\w\CON)", R"(\\?\C:\w\CON)"},
        WindowsPathCase{R"(\\server\share\a\..\..\b.bmp)", R"(C:\w)", R"(\\server\share\b.bmp)",
                        R"(\\?\UNC\server\share\b.bmp)"},
        WindowsPathCase{"//server/share/x.bmp", R"(C:\w)", R"(\\server\share\x.bmp)",
                        R"(\\?\UNC\server\share\x.bmp)"},
        WindowsPathCase{R"(..\..\..\x.bmp)", R"(\\server\share\dir)", R"(\\server\share\x.bmp)",
                        R"(\\?\UNC\server\share\x.bmp)"},
        WindowsPathCase{R"(\x.bmp)", R"(\\server\share\dir)", R"(\\server\share\x.bmp)",
                        R"(\\?\UNC\server\share\x.bmp)"},
        WindowsPathCase{R"(\\?\C:\in\NUL.dds)", R"(C:\w)", R"(\\?\C:\in\NUL.dds)", R"(\\?\C:\in\NUL.dds)"},
        WindowsPathCase{R"(\\?\C:\in\..\x. )", R"(C:\w)", R"(\\?\C:\in\..\x. )", R"(\\?\C:\in\..\x. )"},
        WindowsPathCase{R"(\\.\CON)", R"(C:\w)", R"(\\.\CON)", R"(\\.\CON)"},
        WindowsPathCase{R"(a.\tex.dds)", R"(C:\w)", R"(C:\w\a\tex.dds)", R"(\\?\C:\w\a\tex.dds)"},
        WindowsPathCase{"c:pic.bmp", R"(c:\work)", R"(C:\work\pic.bmp)", R"(\\?\C:\work\pic.bmp)"},
        WindowsPathCase{"C:pic.bmp", R"(c:\work)", R"(C:\work\pic.bmp)", R"(\\?\C:\work\pic.bmp)"},
        WindowsPathCase{R"(tex.dds\. .)", R"(C:\w)", R"(C:\w\tex.dds\)", R"(\\?\C:\w\tex.dds\)"},
        WindowsPathCase{R"(x\...)", R"(C:\w)", R"(C:\w\x\)", R"(\\?\C:\w\x\)"},
        WindowsPathCase{R"(C:\t\in\rock.dds\.)", R"(C:\w)", R"(C:\t\in\rock.dds)", R"(\\?\C:\t\in\rock.dds)"},
        WindowsPathCase{R"(rock.dds\x\..)", R"(C:\t\in)", R"(C:\t\in\rock.dds)", R"(\\?\C:\t\in\rock.dds)"},
        // Another drive's current directory, as the command interpreter
        // keeps it: "cd D:\sub" sets "=D:".
        WindowsPathCase{"D:dsub.dds", R"(C:\t\out)", R"(D:\sub\dsub.dds)", R"(\\?\D:\sub\dsub.dds)",
                        {"=C:=C:\\t\\out", "=D:=D:\\sub", "PATH=C:\\bin"}},
        WindowsPathCase{"d:dsub.dds", R"(C:\t\out)", R"(D:\sub\dsub.dds)", R"(\\?\D:\sub\dsub.dds)",
                        {"=d:=D:\\sub"}},
        WindowsPathCase{"C:rock.dds", R"(D:\sub)", R"(C:\t\out\rock.dds)", R"(\\?\C:\t\out\rock.dds)",
                        {"=C:=C:\\t\\out", "=D:=D:\\sub"}},
        WindowsPathCase{R"(D:..\x.dds)", R"(C:\w)", R"(D:\sub\x.dds)", R"(\\?\D:\sub\x.dds)",
                        {"=D:=D:\\sub\\deep"}},
        WindowsPathCase{"E:x.dds", R"(C:\w)", R"(E:\x.dds)", R"(\\?\E:\x.dds)", {"=D:=D:\\sub", "E=E:\\no"}},
        WindowsPathCase{"D:x.dds", R"(C:\w)", R"(D:\x.dds)", R"(\\?\D:\x.dds)", {"=D:=sub"}},
        WindowsPathCase{"D:x.dds", R"(C:\w)", R"(D:\x.dds)", R"(\\?\D:\x.dds)", {"=D:="}}));

// A path far past the 260-character limit keeps every component.
TEST(WindowsPathTest, LongPathsKeepEveryComponent) {
  std::string relative;
  std::string full = R"(C:\w)";
  for (int i = 0; i < 40; ++i) {
    relative += "folder" + std::to_string(i) + "/";
    full += "\\folder" + std::to_string(i);
  }
  relative += "pic.bmp";
  full += "\\pic.bmp";
  ASSERT_GT(full.size(), 300u);
  EXPECT_EQ(ExtendedLengthPath(FullWindowsPath(relative, R"(C:\w)")), R"(\\?\)" + full);
}

TEST(WindowsPathTest, NameAsOpenedDropsWhatTheSystemDrops) {
  const std::pair<const char*, const char*> cases[] = {
      {"tex.dds.", "tex.dds"},
      {"tex.dds ", "tex.dds"},
      {"tex.dds. .", "tex.dds"},
      {R"(C:\img\name.)", R"(C:\img\name)"},
      {"D:pic.bmp .", "D:pic.bmp"},
      {"sub/pic.bmp.", "sub/pic.bmp"},
      {"pic.bmp", "pic.bmp"},
      {"..", ".."},
      {"", ""},
      {R"(sub\)", R"(sub\)"},
      {R"(\\?\C:\x. )", R"(\\?\C:\x. )"},
      {R"(\\.\C:\in\x.)", R"(\\.\C:\in\x)"},
      // "." and ".." resolved as the system resolves them, the rest as typed.
      {R"(sub\..)", "."},
      {R"(C:\t\in\rock.dds\.)", R"(C:\t\in\rock.dds)"},
      {R"(rock.dds\x\..)", "rock.dds"},
      {R"(rock.dds/x/..)", "rock.dds"},
      {R"(tex.dds\. .)", R"(tex.dds\)"},
      {R"(x\.. )", R"(x\)"},
      {R"(..\in\.\a.dds)", R"(..\in\a.dds)"},
      {R"(a\..\..\b\c.bmp)", R"(..\b\c.bmp)"},
      {R"(sub/./pic.bmp)", "sub/pic.bmp"},
      {R"(C:\..\x.bmp)", R"(C:\x.bmp)"},
      {R"(C:\x\..)", R"(C:\)"},
      {R"(D:x\..\..\y.bmp)", R"(D:..\y.bmp)"},
      {R"(\\server\share\..\x.bmp)", R"(\\server\share\x.bmp)"},
      {R"(\..\x.bmp)", R"(\x.bmp)"},
  };
  for (const auto& [typed, opened] : cases) EXPECT_EQ(WindowsNameAsOpened(typed), opened) << typed;
}

struct ProvisionalCase {
  const char* name;
  std::string fileName;
  std::uint64_t random;
  std::string expected;
};

void PrintTo(const ProvisionalCase& c, std::ostream* os) { *os << c.name; }

class ProvisionalNameTest : public testing::TestWithParam<ProvisionalCase> {};

TEST_P(ProvisionalNameTest, IsHiddenAndShowsTheNameItReplaces) {
  const std::string name = ProvisionalFileName(GetParam().fileName, GetParam().random);
  EXPECT_EQ(name, GetParam().expected);
  EXPECT_LE(name.size(), 240u);
}

// The random part is the number's base-36 digits, lowest first, worked out
// by hand: 71 is 1*36 + 35; 2^64 - 1 by repeated division.
const std::string kLongName = std::string(230, 'a');
std::string Dotted(const std::string& name, std::string_view suffix) {
  std::string text(1, '.');
  text += name;
  text += suffix;
  return text;
}

// U+00E9 (C3 A9) straddling the cut at 218 bytes.
const std::string kAccented = std::string(217, 'b').append("\xC3\xA9" "cc.png");

INSTANTIATE_TEST_SUITE_P(
    Names, ProvisionalNameTest,
    testing::Values(ProvisionalCase{"plain", "pic.png", 0, ".pic.png.surfex-0000000000000"},
                    ProvisionalCase{"digits", "pic.png", 71, ".pic.png.surfex-z100000000000"},
                    ProvisionalCase{"largest", "x", 18446744073709551615u, ".x.surfex-fsgs46211e5w3"},
                    ProvisionalCase{"long", kLongName, 1,
                                    Dotted(std::string(218, 'a'), ".surfex-1000000000000")},
                    ProvisionalCase{"utf8_cut", kAccented, 2,
                                    Dotted(std::string(217, 'b'), ".surfex-2000000000000")}));

}  // namespace
}  // namespace surfex

#include "platform/windows_replace_rule.h"

namespace surfex {
namespace {

struct ReplaceWayCase {
  const char* what;
  TExistingOutput existing;
  TReplaceWay way;
};

void PrintTo(const ReplaceWayCase& c, std::ostream* os) { *os << c.what; }

class ReplaceWayTest : public testing::TestWithParam<ReplaceWayCase> {};

TEST_P(ReplaceWayTest, KeepsWhatARenameWouldLose) { EXPECT_EQ(ChooseReplaceWay(GetParam().existing), GetParam().way); }

// Attributes by the system's values: 0x20 archive, 0x26 hidden, system and
// archive, 0x800 compressed, 0x4000 encrypted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceWayTest,
    testing::Values(ReplaceWayCase{"plain", {0x20, 1, false}, TReplaceWay::kRename},
                    ReplaceWayCase{"hidden_system", {0x26, 1, false}, TReplaceWay::kRename},
                    ReplaceWayCase{"links_unknown", {0x20, 0, false}, TReplaceWay::kRename},
                    ReplaceWayCase{"second_link", {0x20, 2, false}, TReplaceWay::kInPlace},
                    ReplaceWayCase{"many_links", {0x20, 1024, false}, TReplaceWay::kInPlace},
                    ReplaceWayCase{"named_stream", {0x20, 1, true}, TReplaceWay::kInPlace},
                    ReplaceWayCase{"compressed", {0x820, 1, false}, TReplaceWay::kInPlace},
                    ReplaceWayCase{"encrypted", {0x4020, 1, false}, TReplaceWay::kInPlace}));

struct AttributeCase {
  std::uint32_t old;
  std::uint32_t replacement;
};

class ReplacementAttributesTest : public testing::TestWithParam<AttributeCase> {};

TEST_P(ReplacementAttributesTest, KeepHiddenSystemNotIndexedAndSetArchive) {
  EXPECT_EQ(ReplacementAttributes(GetParam().old), GetParam().replacement) << std::hex << GetParam().old;
}

// 0x1 read-only, 0x2 hidden, 0x4 system, 0x20 archive, 0x80 normal, 0x100
// temporary, 0x1000 offline, 0x2000 not content-indexed.
INSTANTIATE_TEST_SUITE_P(Cases, ReplacementAttributesTest,
                         testing::Values(AttributeCase{0x0, 0x20}, AttributeCase{0x80, 0x20},
                                         AttributeCase{0x26, 0x26}, AttributeCase{0x6, 0x26},
                                         AttributeCase{0x3, 0x22}, AttributeCase{0x3100, 0x2020},
                                         AttributeCase{0x2027, 0x2026}));

class InPlaceAttributesTest : public testing::TestWithParam<AttributeCase> {};

TEST_P(InPlaceAttributesTest, KeepWhatCanBeSetAndSetArchive) {
  EXPECT_EQ(InPlaceAttributes(GetParam().old), GetParam().replacement) << std::hex << GetParam().old;
}

// Also 0x800 compressed, 0x4000 encrypted, 0x200 sparse, 0x400 reparse
// point: the file's own, which no program sets this way.
INSTANTIATE_TEST_SUITE_P(Cases, InPlaceAttributesTest,
                         testing::Values(AttributeCase{0x80, 0x20}, AttributeCase{0x6, 0x26},
                                         AttributeCase{0x3, 0x23}, AttributeCase{0x3100, 0x3120},
                                         AttributeCase{0x4820, 0x20}, AttributeCase{0x2E07, 0x2027}));

// An existing file in memory, on a disk with room for `room` bytes of it,
// whose calls fail when a case asks: the call numbered `failingCall`
// (counted from 0), every cut, or the flush.
class FakeInPlaceCopier final : public TInPlaceCopier {
 public:
  FakeInPlaceCopier(std::vector<std::uint8_t> old, std::vector<std::uint8_t> fresh, std::uint64_t room)
      : file(std::move(old)), fresh_(std::move(fresh)), room_(room) {}

  std::vector<std::uint8_t> file;
  int failingCall = -1;
  bool cutFails = false;
  bool flushFails = false;

  bool ReadNew(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (Fails() || offset + buffer.size() > fresh_.size()) return false;
    std::copy_n(fresh_.begin() + static_cast<std::ptrdiff_t>(offset), buffer.size(), buffer.begin());
    return true;
  }
  // A write past the room stores what fits and fails, as a full disk does.
  bool WriteOld(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    if (Fails()) return false;
    const std::uint64_t end = std::min<std::uint64_t>(offset + bytes.size(), room_);
    if (end > file.size()) file.resize(static_cast<std::size_t>(end));
    for (std::uint64_t at = offset; at < end; ++at) {
      file[static_cast<std::size_t>(at)] = bytes[static_cast<std::size_t>(at - offset)];
    }
    return end == offset + bytes.size();
  }
  bool Cut(std::uint64_t length) override {
    if (Fails() || cutFails) return false;
    file.resize(static_cast<std::size_t>(length));
    return true;
  }
  bool Flush() override { return !Fails() && !flushFails; }

 private:
  bool Fails() { return calls_++ == failingCall; }

  std::vector<std::uint8_t> fresh_;
  std::uint64_t room_;
  int calls_ = 0;
};

struct InPlaceCase {
  const char* what;
  std::size_t oldSize;
  std::size_t newSize;
  std::uint64_t room;
  int failingCall;
  bool cutFails;
  bool flushFails;
  TInPlaceResult result;
};

void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.what; }

class InPlaceCopyTest : public testing::TestWithParam<InPlaceCase> {};

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

// Whatever fails, the result says truly what the file holds: the new bytes
// when done, the old ones at their old length when kept.
TEST_P(InPlaceCopyTest, OldContentStaysWholeUntilTheRoomIsMade) {
  const InPlaceCase& c = GetParam();
  const std::vector<std::uint8_t> old = Pattern(c.oldSize, 0x10);
  const std::vector<std::uint8_t> fresh = Pattern(c.newSize, 0x80);
  FakeInPlaceCopier copier(old, fresh, c.room);
  copier.failingCall = c.failingCall;
  copier.cutFails = c.cutFails;
  copier.flushFails = c.flushFails;
  std::uint8_t buffer[4];
  const TInPlaceResult result = CopyOverRoomFirst(copier, c.oldSize, c.newSize, buffer);
  EXPECT_EQ(result, c.result);
  switch (result) {
    case TInPlaceResult::kDone:
      EXPECT_EQ(copier.file, fresh);
      break;
    case TInPlaceResult::kOldKept:
      EXPECT_EQ(copier.file, old);
      break;
    case TInPlaceResult::kDamaged:
      EXPECT_NE(copier.file, old);
      break;
  }
}

// Pieces of 4 bytes; calls alternate read and write of each piece, so call
// 0 reads the first piece past the old end when the file grows.
INSTANTIATE_TEST_SUITE_P(
    Cases, InPlaceCopyTest,
    testing::Values(
        InPlaceCase{"grows", 10, 25, 100, -1, false, false, TInPlaceResult::kDone},
        InPlaceCase{"grows_into_the_exact_room", 10, 25, 25, -1, false, false, TInPlaceResult::kDone},
        InPlaceCase{"same_size", 16, 16, 16, -1, false, false, TInPlaceResult::kDone},
        InPlaceCase{"shrinks", 25, 10, 25, -1, false, false, TInPlaceResult::kDone},
        InPlaceCase{"empties", 10, 0, 10, -1, false, false, TInPlaceResult::kDone},
        InPlaceCase{"fills_an_empty_file", 0, 9, 9, -1, false, false, TInPlaceResult::kDone},
        InPlaceCase{"disk_full_while_growing", 10, 25, 20, -1, false, false, TInPlaceResult::kOldKept},
        InPlaceCase{"disk_full_at_the_last_byte", 10, 25, 24, -1, false, false, TInPlaceResult::kOldKept},
        InPlaceCase{"disk_full_for_an_empty_file", 0, 9, 5, -1, false, false, TInPlaceResult::kOldKept},
        InPlaceCase{"new_file_unreadable_while_growing", 10, 25, 100, 0, false, false, TInPlaceResult::kOldKept},
        InPlaceCase{"disk_full_and_no_cut_back", 10, 25, 20, -1, true, false, TInPlaceResult::kDamaged},
        InPlaceCase{"overwrite_fails", 16, 16, 16, 3, false, false, TInPlaceResult::kDamaged},
        InPlaceCase{"overwrite_fails_after_growing", 10, 25, 100, 11, false, false, TInPlaceResult::kDamaged},
        InPlaceCase{"no_cut_when_shrinking", 25, 10, 25, -1, true, false, TInPlaceResult::kDamaged},
        InPlaceCase{"flush_fails", 16, 16, 16, -1, false, true, TInPlaceResult::kDamaged}));

}  // namespace
}  // namespace surfex
