#include <cstddef>
#include <cstdint>
#include <span>

#include "DDS/dds_reader.h"
#include "platform/exceptions.h"

// Any bytes: read as a DDS file. Refusals are none; nothing may read past the
// input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  surfex::TAlphaKind kind = surfex::akPartial;
  surfex::ReadDDSImage(std::span<const std::uint8_t>(data, size), kind);
  return 0;
}
