/*
 * Splits a raw command line by shrinking a view from the front, so ParamStr must take all earlier
 * parameters to reach an index. FirstArgument instead scans an argv already split.
 */
#include "platform/command_line.h"

#include <string_view>

namespace surfex {
namespace {

// Without the cast, UTF-8 bytes above 127 would be negative where char is signed, and pass as
// blanks.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Takes one parameter from the front of `rest`, leaving `rest` after it.
std::string TakeParameter(std::string_view& rest) {
  for (;;) {
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    if (rest.size() >= 2 && rest[0] == '"' && rest[1] == '"') {
      rest.remove_prefix(2);
      continue;
    }
    break;
  }
  std::string parameter;
  // Quotes may open mid-word: a"b c"d gives ab cd.
  while (!rest.empty() && !IsBlank(rest.front())) {
    if (rest.front() == '"') {
      rest.remove_prefix(1);
      // An unclosed quote runs to the end of the line.
      while (!rest.empty() && rest.front() != '"') {
        parameter += rest.front();
        rest.remove_prefix(1);
      }
      if (!rest.empty()) rest.remove_prefix(1);
    } else {
      parameter += rest.front();
      rest.remove_prefix(1);
    }
  }
  return parameter;
}

}  // namespace

std::string ParamStr(std::string_view commandLine, int index) {
  std::string_view rest = commandLine;
  std::string parameter;
  for (int i = 0; i <= index; ++i) {
    parameter = TakeParameter(rest);
    if (parameter.empty()) return std::string();
  }
  return parameter;
}

std::string FirstArgument(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && argv[i][0] != '\0') return std::string(argv[i]);
  }
  return std::string();
}

}  // namespace surfex
