#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace surfex {

// Base of every failure the program raises. Each class knows its own name,
// which the last-chance report prints, and records the code address it was
// raised from.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message);

  const std::string& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  virtual std::string_view ClassName() const noexcept { return "Exception"; }
  const void* RaiseAddress() const noexcept { return raiseAddress_; }

 private:
  std::string message_;
  const void* raiseAddress_;
};

#define SURFEX_DECLARE_EXCEPTION(Name, Base)                                 \
  class Name : public Base {                                                 \
   public:                                                                   \
    using Base::Base;                                                        \
    std::string_view ClassName() const noexcept override { return #Name; }   \
  }

SURFEX_DECLARE_EXCEPTION(EStreamError, Exception);
SURFEX_DECLARE_EXCEPTION(EFileStreamError, EStreamError);
SURFEX_DECLARE_EXCEPTION(EFCreateError, EFileStreamError);
SURFEX_DECLARE_EXCEPTION(EFOpenError, EFileStreamError);
SURFEX_DECLARE_EXCEPTION(EReadError, EStreamError);
SURFEX_DECLARE_EXCEPTION(EWriteError, EStreamError);
SURFEX_DECLARE_EXCEPTION(EInvalidGraphic, Exception);
SURFEX_DECLARE_EXCEPTION(EOSError, Exception);
SURFEX_DECLARE_EXCEPTION(EOutOfMemory, Exception);
SURFEX_DECLARE_EXCEPTION(EOutOfResources, Exception);
SURFEX_DECLARE_EXCEPTION(ECompressionError, Exception);

#undef SURFEX_DECLARE_EXCEPTION

// Message texts shared by several raisers.
inline constexpr std::string_view kOutOfMemoryText = "Out of memory";
inline constexpr std::string_view kInvalidBitmapText = "Bitmap image is not valid";

// The system's text for an error as messages quote it: trailing spaces,
// control characters and full stops removed (some systems end their texts
// with ".\r\n").
std::string TrimSysErrorText(std::string_view text);

}  // namespace surfex
