#pragma once

#include <string>
#include <string_view>

namespace surfex {

// The parameter at `index` (0 is the program name) of a whole command line.
// Blanks (codes 32 and below) separate parameters; double quotes group and
// are dropped; a backslash is an ordinary character; an empty quoted pair in
// front of a parameter is skipped. Once a parameter comes out empty the line
// holds no further ones. The line is UTF-8: every character the rule looks
// at is ASCII, so multi-byte sequences pass through whole.
std::string ParamStr(std::string_view commandLine, int index);

// The program's first argument: the first non-empty one after the program
// name, as the command-line rule takes it.
std::string FirstArgument(int argc, const char* const* argv);

}  // namespace surfex
