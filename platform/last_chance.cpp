#include "platform/last_chance.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <typeinfo>

#include "platform/exceptions.h"
#include "platform/system.h"

namespace surfex {

bool IsConsole = false;

namespace {

constexpr std::size_t kMaxReportUnits = 1024;
// A UTF-16 unit takes at most three UTF-8 bytes (a character of four bytes
// takes two units); CR LF follows the report.
constexpr std::size_t kMaxReportBytes = 3 * kMaxReportUnits + 2;
// Where no module holds the failing address, the report gives the address
// less the usual offset of a module's first code section from its load
// address, as the run-time it stands in for does.
constexpr std::uintptr_t kFirstSectionOffset = 0x1000;
constexpr std::string_view kElision = "...";

// One character of UTF-8 text at `pos`: its length in bytes and in UTF-16
// units. Bytes that are not valid UTF-8 count as one unit each.
struct TCharacter {
  std::size_t bytes;
  std::size_t units;
};

TCharacter CharacterAt(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  TCharacter c{1, 1};
  if (lead >= 0xF0 && lead <= 0xF4) {
    c = {4, 2};
  } else if (lead >= 0xE0 && lead < 0xF0) {
    c = {3, 1};
  } else if (lead >= 0xC2 && lead < 0xE0) {
    c = {2, 1};
  }
  if (c.bytes == 1) return c;
  if (pos + c.bytes > text.size()) return {1, 1};
  for (std::size_t i = 1; i < c.bytes; ++i) {
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return {1, 1};
  }
  return c;
}

std::size_t Utf16Units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const TCharacter c = CharacterAt(text, pos);
    pos += c.bytes;
    units += c.units;
  }
  return units;
}

// The longest start of `text` that takes at most `maxUnits` UTF-16 units,
// never ending inside a character.
std::string_view StartWithin(std::string_view text, std::size_t maxUnits) {
  std::size_t pos = 0;
  std::size_t units = 0;
  while (pos < text.size()) {
    const TCharacter c = CharacterAt(text, pos);
    if (units + c.units > maxUnits) break;
    units += c.units;
    pos += c.bytes;
  }
  return text.substr(0, pos);
}

// The longest end of `text` that takes at most `maxUnits` UTF-16 units,
// never starting inside a character.
std::string_view EndWithin(std::string_view text, std::size_t maxUnits) {
  const std::size_t total = Utf16Units(text);
  if (total <= maxUnits) return text;
  std::size_t pos = 0;
  std::size_t skipped = 0;
  while (pos < text.size() && total - skipped > maxUnits) {
    const TCharacter c = CharacterAt(text, pos);
    skipped += c.units;
    pos += c.bytes;
  }
  return text.substr(pos);
}

// Text appended into a buffer fixed in advance; what does not fit is dropped.
class TReportWriter {
 public:
  explicit TReportWriter(std::span<char> buffer) : buffer_(buffer) {}
  void Append(std::string_view text) noexcept {
    const std::size_t n = std::min(text.size(), buffer_.size() - size_);
    std::memcpy(buffer_.data() + size_, text.data(), n);
    size_ += n;
  }
  std::string_view Text() const noexcept { return {buffer_.data(), size_}; }

 private:
  std::span<char> buffer_;
  std::size_t size_ = 0;
};

std::string_view FormatReportInto(std::span<char> buffer, std::string_view className,
                                  std::string_view moduleName, std::uintptr_t address,
                                  std::string_view message) noexcept {
  char hex[2 * sizeof(std::uintptr_t) + 1];
  std::snprintf(hex, sizeof hex, "%08llX", static_cast<unsigned long long>(address));
  char headLine[512];
  TReportWriter head(headLine);
  head.Append("Exception ");
  head.Append(className);
  head.Append(" in module ");
  head.Append(moduleName);
  head.Append(" at ");
  head.Append(hex);
  head.Append(".\r\n");
  const std::string_view stop = !message.empty() && message.back() != '.' ? "." : "";
  const std::string_view headText = StartWithin(head.Text(), kMaxReportUnits - 3);
  const std::size_t room = kMaxReportUnits - Utf16Units(headText) - stop.size() - 2;

  TReportWriter report(buffer);
  report.Append(headText);
  if (Utf16Units(message) <= room) {
    report.Append(message);
  } else if (room >= kElision.size()) {
    // The end of a message holds the reason, and the line ends must stay:
    // the middle gives way.
    const std::size_t shown = room - kElision.size();
    const std::string_view end = EndWithin(message, shown / 2);
    report.Append(StartWithin(message, shown - Utf16Units(end)));
    report.Append(kElision);
    report.Append(end);
  }
  report.Append(stop);
  report.Append("\r\n");
  return report.Text();
}

void Report(std::string_view className, std::string_view message, const void* address) noexcept {
  if (!IsConsole) return;
  std::string_view moduleName;
  std::uintptr_t offset = 0;
  if (auto location = LocateCodeAddress(address)) {
    moduleName = location->fileName;
    offset = location->offset;
  } else {
    try {
      moduleName = ExecutableFileName();
    } catch (...) {
      // Only when its name could not be had at the start either.
    }
    const auto raw = reinterpret_cast<std::uintptr_t>(address);
    offset = raw == 0 ? 0 : raw - kFirstSectionOffset;
  }
  static char buffer[kMaxReportBytes];
  TReportWriter output(buffer);
  output.Append(FormatReportInto(std::span(buffer, kMaxReportBytes - 2), className, moduleName,
                                 offset, message));
  output.Append("\r\n");
  WriteStdErr(output.Text());
}

}  // namespace

std::string FormatLastChanceReport(std::string_view className, std::string_view moduleName,
                                   std::uintptr_t address, std::string_view message) {
  std::string buffer(kMaxReportBytes, '\0');
  const std::string_view report = FormatReportInto(buffer, className, moduleName, address, message);
  return std::string(report);
}

int RunWithLastChanceHandler(const std::function<int()>& body) {
  // Worked out while memory is there: the report itself allocates nothing.
  try {
    (void)ExecutableFileName();
  } catch (...) {
    // The report then goes without the module's name.
  }
  try {
    return body();
  } catch (const Exception& e) {
    Report(e.ClassName(), e.Message(), e.RaiseAddress());
  } catch (const std::bad_alloc&) {
    Report("EOutOfMemory", kOutOfMemoryText, nullptr);
  } catch (const std::exception& e) {
    Report(typeid(e).name(), {}, nullptr);
  } catch (...) {
    Report("Exception", {}, nullptr);
  }
  return 1;
}

}  // namespace surfex
