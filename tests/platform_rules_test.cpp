#include <gtest/gtest.h>

#include <string>

#include "platform/existence_rule.h"
#include "platform/stream_messages.h"
#include "platform/wtf8.h"

namespace surfex {
namespace {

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
