#include "platform/exceptions.h"

#include <utility>

namespace surfex {

// Kept out of line so that the return address is the code that raised.
[[gnu::noinline]] Exception::Exception(std::string message)
    : message_(std::move(message)), raiseAddress_(__builtin_return_address(0)) {}

}  // namespace surfex
