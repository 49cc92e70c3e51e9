#pragma once

// Holding back the interruptions that RemoveOnInterruption handles. Private
// to posix/.

namespace surfex::posix {

// While one lives, an interruption that RemoveOnInterruption handles waits:
// the first that comes is kept and, when the last holder ends, acts as it
// would have (removes the file, ends the process). For work that must not
// stop half done, such as copying a new file over an existing one. One
// holder at a time.
class THeldInterruptions {
 public:
  THeldInterruptions() noexcept;
  ~THeldInterruptions();
  THeldInterruptions(const THeldInterruptions&) = delete;
  THeldInterruptions& operator=(const THeldInterruptions&) = delete;
};

}  // namespace surfex::posix
