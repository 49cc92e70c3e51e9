/*
 * Decodes one fuzzed 16-byte block with two decoders and aborts when their 64 output bytes differ.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "DDS/dxt_block.h"

// The fast decoder must give the reference decoder's texels on every block.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 17) return 0;
  const bool isDXT1 = (data[0] & 1) != 0;
  std::uint8_t fast[64];
  std::uint8_t reference[64];
  // The fills differ so that a texel byte left unwritten by both decoders still compares unequal.
  std::memset(fast, 0xCD, sizeof fast);
  std::memset(reference, 0x5A, sizeof reference);
  surfex::DecodeDXTBlock(fast, data + 1, isDXT1, 16);
  surfex::DecodeDXTBlockReference(reference, data + 1, isDXT1, 16);
  if (std::memcmp(fast, reference, sizeof fast) != 0) std::abort();
  return 0;
}
