#include "platform/last_chance.h"

#include <cstdio>
#include <new>
#include <typeinfo>

#include "platform/exceptions.h"
#include "platform/system.h"

namespace surfex {

bool IsConsole = false;

namespace {

constexpr std::size_t kMaxReportUnits = 1024;

// Length in bytes of the longest prefix of `text` that takes at most
// `maxUnits` UTF-16 code units. Bytes that are not valid UTF-8 count as one
// unit each.
std::size_t PrefixWithinUtf16Units(std::string_view text, std::size_t maxUnits) {
  std::size_t pos = 0;
  std::size_t units = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 1;
    std::size_t cost = 1;
    if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cost = 2;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC2 && lead < 0xE0) {
      length = 2;
    }
    if (length > 1) {
      bool valid = pos + length <= text.size();
      for (std::size_t i = 1; valid && i < length; ++i) {
        valid = (static_cast<unsigned char>(text[pos + i]) & 0xC0) == 0x80;
      }
      if (!valid) {
        length = 1;
        cost = 1;
      }
    }
    if (units + cost > maxUnits) break;
    units += cost;
    pos += length;
  }
  return pos;
}

struct TFailure {
  std::string className;
  std::string message;
  const void* address = nullptr;
};

void Report(const TFailure& failure) {
  std::string moduleName;
  std::uintptr_t offset = 0;
  if (auto location = LocateCodeAddress(failure.address)) {
    moduleName = location->fileName;
    offset = location->offset;
  } else {
    moduleName = ExecutableFileName();
    const auto raw = reinterpret_cast<std::uintptr_t>(failure.address);
    offset = raw == 0 ? 0 : raw - 0x1000;
  }
  std::string report = FormatLastChanceReport(failure.className, moduleName, offset, failure.message);
  report += "\r\n";
  if (IsConsole) WriteStdErr(report);
}

}  // namespace

std::string FormatLastChanceReport(std::string_view className, std::string_view moduleName,
                                   std::uintptr_t address, std::string_view message) {
  char hex[2 * sizeof(std::uintptr_t) + 1];
  std::snprintf(hex, sizeof hex, "%08llX", static_cast<unsigned long long>(address));
  std::string report = "Exception ";
  report += className;
  report += " in module ";
  report += moduleName;
  report += " at ";
  report += hex;
  report += ".\r\n";
  report += message;
  if (!message.empty() && message.back() != '.') report += '.';
  report += "\r\n";
  report.resize(PrefixWithinUtf16Units(report, kMaxReportUnits));
  return report;
}

int RunWithLastChanceHandler(const std::function<int()>& body) {
  TFailure failure;
  try {
    return body();
  } catch (const Exception& e) {
    failure = {std::string(e.ClassName()), e.Message(), e.RaiseAddress()};
  } catch (const std::bad_alloc&) {
    failure = {"EOutOfMemory", std::string(kOutOfMemoryText), nullptr};
  } catch (const std::exception& e) {
    failure = {typeid(e).name(), std::string(), nullptr};
  } catch (...) {
    failure = {"Exception", std::string(), nullptr};
  }
  Report(failure);
  return 1;
}

}  // namespace surfex
