#pragma once

// Invariants checked where SURFEX_ASSERTIONS is defined (the tests' copies of
// the libraries, and everything in the sanitizer, tsan and fuzz builds) and
// compiled away elsewhere, whatever NDEBUG says. Header only, so that every
// folder may use it without linking the platform layer.

#include <cstdio>
#include <cstdlib>

namespace surfex {

[[noreturn]] inline void AssertionFailed(const char* condition, const char* file, int line) noexcept {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
  std::abort();
}

}  // namespace surfex

#if defined(SURFEX_ASSERTIONS)
#define SURFEX_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::surfex::AssertionFailed(#condition, __FILE__, __LINE__))
#else
#define SURFEX_ASSERT(condition) static_cast<void>(sizeof(condition))
#endif
