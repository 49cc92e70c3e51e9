#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/exceptions.h"

namespace surfex {

// The message of every stream failure: `what` "the file name made absolute".
// `reason`
std::string QuotedFileMessage(std::string_view what, std::string_view fileName,
                              std::string_view reason);

// The failure to create or replace `fileName`: "Cannot create file "%s". %s".
EFCreateError CannotCreate(std::string_view fileName, std::string_view reason);

// The name of the hidden file written beside `fileName` (a name without
// directory) before it takes that name: a dot, the name, ".surfex-" and
// `random` in 13 letters and digits. A long name is cut, never inside a
// UTF-8 character, so that the whole stays within 240 bytes.
std::string ProvisionalFileName(std::string_view fileName, std::uint64_t random);

// The hidden file's path beside `target`: the directory part of `target` as
// this platform's name rules cut it ("/" and ":" end it on Windows too), then
// ProvisionalFileName of the rest.
std::string ProvisionalPathBeside(std::string_view target, std::uint64_t random);

// A number for ProvisionalFileName that differs between processes and calls.
std::uint64_t ProvisionalRandom();

}  // namespace surfex
