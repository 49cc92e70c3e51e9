#pragma once

#include <cstdint>
#include <optional>

namespace surfex {

// The answers of the Windows file system that decide whether a path names an
// existing file. Each is asked only when the rule needs it, so that a test
// can stand in for the system and make any call fail.
class TExistenceProbe {
 public:
  virtual ~TExistenceProbe() = default;
  // The entry's attributes, or the error the query failed with.
  struct TAttributes {
    std::optional<std::uint32_t> attributes;
    std::uint32_t error = 0;
  };
  virtual TAttributes Attributes() = 0;
  // Opens the entry for reading, shared with other readers, as an existing
  // file, and closes it again: 0, or the error the open failed with.
  virtual std::uint32_t OpenForReading() = 0;
  // The attributes of the entry a directory search for the path finds.
  virtual std::optional<std::uint32_t> SearchAttributes() = 0;
};

inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorInvalidName = 123;

// A link counts when it does not lead to a directory and can be opened (or is
// only held by another opener); an entry that cannot be queried for a reason
// other than its absence is looked up by a directory search.
bool FileExistsByRule(TExistenceProbe& probe);

}  // namespace surfex
