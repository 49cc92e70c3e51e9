/*
 * Reports a broken encoder invariant on stderr, then aborts, so the call never returns.
 */
#include "deflate/check.h"

#include <cstdio>
#include <cstdlib>

namespace surfex::deflate {

void AssertionFailed(const char* condition, const char* file, int line) noexcept {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
  std::abort();
}

}  // namespace surfex::deflate
