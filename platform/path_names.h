#pragma once

#include <string_view>

namespace surfex {

// Name rules over a path, given the characters that separate directories
// (on Windows "\\:", on POSIX "/"). The argument is never made absolute.

// Everything after the last delimiter, or the whole path.
std::string_view ExtractFileName(std::string_view path, std::string_view delimiters);

// From the last "." to the end, when that "." comes after the last
// delimiter; empty otherwise.
std::string_view ExtractFileExt(std::string_view path, std::string_view delimiters);

// The file name without its last extension: "archive.tar.bmp" gives
// "archive.tar", ".bmp" gives "".
std::string_view ExtractBaseName(std::string_view path, std::string_view delimiters);

}  // namespace surfex
