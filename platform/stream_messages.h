#pragma once

#include <string>
#include <string_view>

namespace surfex {

// The message of every stream failure: `what` "the file name made absolute".
// `reason`
std::string QuotedFileMessage(std::string_view what, std::string_view fileName,
                              std::string_view reason);

}  // namespace surfex
