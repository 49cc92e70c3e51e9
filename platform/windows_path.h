#pragma once

#include <string>
#include <string_view>

// How Windows reads a path name, as pure functions over the UTF-8 text, so
// that the rules are tested on every platform. The Windows half hands every
// file name to the system through them.
namespace surfex {

// `path` made absolute and normalised the way the system's own path
// processing does it, but without ever turning a name into a device (CON,
// NUL, COM1 ...): "/" read as "\", runs of separators as one, "." and ".."
// resolved (never above the root), a trailing "." dropped from each
// component and trailing dots and spaces from the last. Relative names are
// taken against `currentDir`, rooted ones ("\x") against its drive or share,
// and drive-relative ones ("D:x") against `currentDir` when it is on that
// drive, else against the drive's root. Names already in the
// "\\?\" or "\\.\" namespace come back as they are.
std::string FullWindowsPath(std::string_view path, std::string_view currentDir);

// An absolute path in the extended-length form, which lifts the 260-character
// limit and takes every component literally: "C:\x" becomes "\\?\C:\x",
// "\\server\share\x" becomes "\\?\UNC\server\share\x". Anything else comes back
// as it is.
std::string ExtendedLengthPath(std::string_view fullPath);

// The name the system opens for `path`: trailing dots and spaces of its last
// component dropped, unless that component is "." or ".." or the path is in
// the "\\?\" namespace, where nothing is dropped.
std::string WindowsNameAsOpened(std::string_view path);

}  // namespace surfex
