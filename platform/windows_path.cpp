#include "platform/windows_path.h"

#include <vector>


namespace surfex {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool HasDrive(std::string_view path) { return path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == ':'; }

bool IsDriveAbsolute(std::string_view path) { return HasDrive(path) && path.size() >= 3 && IsSeparator(path[2]); }

bool IsUnc(std::string_view path) { return path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]); }

// "\\?\" and "\\.\" (with either slash) leave the Win32 name space: the system
// does not process such names, and neither do we.
bool IsNamespacePath(std::string_view path) {
  return path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
         (path[2] == '?' || path[2] == '.') && IsSeparator(path[3]);
}

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::vector<std::string_view> SplitComponents(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || IsSeparator(path[i])) {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string_view TrimTrailing(std::string_view name, std::string_view characters) {
  const auto keep = name.find_last_not_of(characters);
  return keep == std::string_view::npos ? std::string_view() : name.substr(0, keep + 1);
}

// An absolute path cut into its root ("C:" or "\\server\share") and its
// components.
struct TRootedPath {
  std::string root;
  std::vector<std::string_view> components;
};

TRootedPath SplitRoot(std::string_view path) {
  if (IsUnc(path)) {
    std::vector<std::string_view> parts = SplitComponents(path.substr(2));
    std::string root = R"(\\)";
    std::size_t shareParts = 0;
    for (; shareParts < 2 && shareParts < parts.size(); ++shareParts) {
      if (shareParts > 0) root += '\\';
      root += parts[shareParts];
    }
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(shareParts));
    return {root, parts};
  }
  if (HasDrive(path)) return {std::string{AsciiUpper(path[0]), ':'}, SplitComponents(path.substr(2))};
  return {"", SplitComponents(path)};
}

bool IsAbsolute(std::string_view path) { return IsDriveAbsolute(path) || IsUnc(path); }

// The current directory the command interpreter keeps for `drive` in the
// variable "=D:" (any letter case, as the system's variable names are), or
// the drive's root. A value that is not an absolute path is not used.
std::string DriveCurrentDir(char drive, std::span<const std::string> environment) {
  const char name[] = {'=', AsciiUpper(drive), ':', '='};
  for (const std::string& entry : environment) {
    if (entry.size() <= std::size(name)) continue;
    const bool named = entry[0] == '=' && AsciiUpper(entry[1]) == name[1] && entry[2] == ':' && entry[3] == '=';
    if (!named) continue;
    const std::string_view value = std::string_view(entry).substr(std::size(name));
    if (IsAbsolute(value)) return std::string(value);
  }
  return {AsciiUpper(drive), ':', '\\'};
}

}  // namespace

std::string FullWindowsPath(std::string_view path, std::string_view currentDir,
                            std::span<const std::string> environment) {
  if (IsNamespacePath(path)) return std::string(path);

  const TRootedPath current = SplitRoot(currentDir);
  std::string root;
  std::vector<std::string_view> base;  // components the path is relative to
  std::vector<std::string_view> own;   // the path's own components
  std::string otherDriveDir;           // what `base` points into for another drive
  if (IsUnc(path) || IsDriveAbsolute(path)) {
    TRootedPath absolute = SplitRoot(path);
    root = std::move(absolute.root);
    own = std::move(absolute.components);
  } else if (HasDrive(path)) {
    root = {AsciiUpper(path[0]), ':'};
    if (current.root == root) {
      base = current.components;
    } else {
      otherDriveDir = DriveCurrentDir(path[0], environment);
      TRootedPath otherDrive = SplitRoot(otherDriveDir);
      root = std::move(otherDrive.root);
      base = std::move(otherDrive.components);
    }
    own = SplitComponents(path.substr(2));
  } else if (!path.empty() && IsSeparator(path[0])) {
    root = current.root;
    own = SplitComponents(path);
  } else {
    root = current.root;
    base = current.components;
    own = SplitComponents(path);
  }

  std::vector<std::string_view> components;
  const auto resolve = [&components](std::string_view part) {
    if (part == ".") return;
    if (part == "..") {
      if (!components.empty()) components.pop_back();
      return;
    }
    if (part.size() >= 2 && part.back() == '.' && part[part.size() - 2] != '.') part.remove_suffix(1);
    components.push_back(part);
  };
  for (const std::string_view part : base) resolve(part);
  bool endsInSeparator = !path.empty() && IsSeparator(path.back());
  for (std::size_t i = 0; i < own.size(); ++i) {
    std::string_view part = own[i];
    if (i + 1 == own.size() && !endsInSeparator && part != "." && part != "..") {
      part = TrimTrailing(part, ". ");
      if (part.empty()) {
        // The system trims "x\. ." to "x\", which names no file.
        endsInSeparator = true;
        continue;
      }
    }
    resolve(part);
  }

  std::string full = root;
  for (const std::string_view part : components) {
    full += '\\';
    full += part;
  }
  if (components.empty() || endsInSeparator) full += '\\';
  return full;
}

std::string ExtendedLengthPath(std::string_view fullPath) {
  if (IsNamespacePath(fullPath)) return std::string(fullPath);
  if (IsUnc(fullPath)) return "\\\\?\\UNC\\" + std::string(fullPath.substr(2));
  if (IsDriveAbsolute(fullPath)) {
    return "\\\\?\\" + std::string(fullPath);
  }
  return std::string(fullPath);
}

namespace {

// How much of `path` is its root, kept as typed: "\\server\share\", "\\.\",
// "C:\", "C:", "\" or nothing; and whether ".." stops there.
struct TRootPrefix {
  std::size_t length;
  bool fixed;
};

TRootPrefix RootPrefix(std::string_view path) {
  if (IsNamespacePath(path)) return {4, true};
  if (IsUnc(path)) {
    std::size_t end = 2;
    for (int part = 0; part < 2; ++part) {
      while (end < path.size() && IsSeparator(path[end])) ++end;
      while (end < path.size() && !IsSeparator(path[end])) ++end;
    }
    if (end < path.size()) ++end;
    return {end, true};
  }
  if (IsDriveAbsolute(path)) return {3, true};
  if (HasDrive(path)) return {2, false};
  if (!path.empty() && IsSeparator(path[0])) return {1, true};
  return {0, false};
}

// A component and the separators typed after it.
struct TTypedComponent {
  std::string_view name;
  std::string_view separators;
};

}  // namespace

std::string WindowsNameAsOpened(std::string_view path) {
  if (path.empty() || (IsNamespacePath(path) && path[2] == '?')) return std::string(path);
  const TRootPrefix root = RootPrefix(path);
  std::vector<TTypedComponent> typed;
  for (std::size_t i = root.length; i < path.size();) {
    std::size_t end = i;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::size_t next = end;
    while (next < path.size() && IsSeparator(path[next])) ++next;
    typed.push_back({path.substr(i, end - i), path.substr(end, next - end)});
    i = next;
  }
  const bool endsInSeparator = !typed.empty() && !typed.back().separators.empty();
  if (!typed.empty() && !endsInSeparator && typed.back().name != "." && typed.back().name != "..") {
    typed.back().name = TrimTrailing(typed.back().name, ". ");
    if (typed.back().name.empty()) typed.pop_back();
  }

  std::vector<TTypedComponent> kept;
  for (const TTypedComponent& part : typed) {
    if (part.name == ".") continue;
    if (part.name == ".." && !kept.empty() && kept.back().name != "..") {
      kept.pop_back();
    } else if (part.name != ".." || !root.fixed) {
      kept.push_back(part);
    }
  }
  // A final "." or ".." takes the separator before it along: "x\." is "x".
  if (!kept.empty() && !endsInSeparator && typed.size() > 0 &&
      (typed.back().name == "." || typed.back().name == "..")) {
    kept.back().separators = {};
  }

  std::string opened(path.substr(0, root.length));
  for (const TTypedComponent& part : kept) {
    opened += part.name;
    opened += part.separators;
  }
  return opened.empty() ? std::string(".") : opened;
}

}  // namespace surfex
