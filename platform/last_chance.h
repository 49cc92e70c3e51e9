#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace surfex {

// Set first thing in a run: the last-chance report then goes to standard error.
extern bool IsConsole;

// "Exception <class> in module <module> at <8 hex digits>.\r\n<message>[.]\r\n",
// within 1,024 UTF-16 code units (the text is UTF-8). A message too long for
// that loses its middle, shown as "...": its start and its end (where the
// reason is), the full stop and both line ends always stay, and no character
// is split.
std::string FormatLastChanceReport(std::string_view className, std::string_view moduleName,
                                   std::uintptr_t address, std::string_view message);

// Runs `body` and returns its exit status. A failure that escapes it is
// reported on standard error (the report, then CR LF) and gives status 1.
// The report allocates nothing, so it is made also when memory has run out.
int RunWithLastChanceHandler(const std::function<int()>& body);

}  // namespace surfex
