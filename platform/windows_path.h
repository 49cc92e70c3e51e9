#pragma once

#include <span>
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
// drive, else against that drive's own current directory, which the command
// interpreter keeps in `environment` as the variable "=D:" (entries in the
// form "NAME=VALUE"), or the drive's root when it holds none. A last
// component that is nothing but dots and spaces (". .") leaves the path
// ending in a separator. Names already in the "\\?\" or "\\.\" namespace
// come back as they are.
std::string FullWindowsPath(std::string_view path, std::string_view currentDir,
                            std::span<const std::string> environment = {});

// An absolute path in the extended-length form, which lifts the 260-character
// limit and takes every component literally: "C:\x" becomes "\\?\C:\x",
// "\\server\share\x" becomes "\\?\UNC\server\share\x". Anything else comes back
// as it is.
std::string ExtendedLengthPath(std::string_view fullPath);

// The name the system opens for `path`, still relative where `path` is:
// trailing dots and spaces of its last component dropped (unless that
// component is "." or ".."), then "." components removed and ".." resolved
// against the component before it, never above a root. A path that resolves
// to its own starting point comes back as its root, or "." when it has none;
// an empty path stays empty.
// Separators and letters are kept as typed. In the "\\?\" namespace nothing
// is changed.
std::string WindowsNameAsOpened(std::string_view path);

}  // namespace surfex
