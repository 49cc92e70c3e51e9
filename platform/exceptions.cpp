#include "platform/exceptions.h"

#include <utility>

namespace surfex {

// Kept out of line so that the return address is the code that raised.
[[gnu::noinline]] Exception::Exception(std::string message)
    : message_(std::move(message)), raiseAddress_(__builtin_return_address(0)) {}

std::string TrimSysErrorText(std::string_view text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= ' ' || text.back() == '.')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

}  // namespace surfex
