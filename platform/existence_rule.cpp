/*
 * Decides whether a path names a file, asking the probe for more only when the attributes leave
 * doubt.
 */
#include "platform/existence_rule.h"

namespace surfex {

bool FileExistsByRule(TExistenceProbe& probe) {
  const TExistenceProbe::TAttributes entry = probe.Attributes();
  if (entry.attributes) {
    const std::uint32_t attributes = *entry.attributes;
    // A link's attributes describe the link itself, so opening it tests the target.
    if ((attributes & kAttributeReparsePoint) != 0) {
      if ((attributes & kAttributeDirectory) != 0) return false;
      const std::uint32_t error = probe.OpenForReading();
      return error == 0 || error == kErrorSharingViolation;
    }
    return (attributes & kAttributeDirectory) == 0;
  }
  switch (entry.error) {
    case kErrorFileNotFound:
    case kErrorPathNotFound:
    case kErrorInvalidName:
      return false;
    // Other errors, such as access denied, do not prove absence.
    default: {
      const auto found = probe.SearchAttributes();
      return found && (*found & kAttributeDirectory) == 0;
    }
  }
}

}  // namespace surfex
