#pragma once

// Invariants of the encoders, checked where SURFEX_ASSERTIONS is defined
// (the sanitizer and fuzz builds) and compiled away elsewhere.

namespace surfex::deflate {

[[noreturn]] void AssertionFailed(const char* condition, const char* file, int line) noexcept;

}  // namespace surfex::deflate

#if defined(SURFEX_ASSERTIONS)
#define SURFEX_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::surfex::deflate::AssertionFailed(#condition, __FILE__, __LINE__))
#else
#define SURFEX_ASSERT(condition) static_cast<void>(sizeof(condition))
#endif
