#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "deflate/byte_sink.h"
#include "platform/bitmap.h"
#include "platform/checked_memory.h"
#include "platform/system.h"

namespace surfex {

// Settings every image is written with.
inline constexpr int CompressionLevel = 7;
inline constexpr std::size_t MaxIdatSize = 65535;
inline constexpr std::uint8_t kFilterSub = 1;

// An 8-bit truecolour PNG image without alpha, every row Sub-filtered,
// compressed at level 7 and cut into IDAT chunks of MaxIdatSize bytes.
class TPngImage {
 public:
  // Takes the size and a copy of the pixels of a pf32bit bitmap of at least
  // 1x1 pixels, leaving the bitmap unchanged, or empties the image when
  // `source` is null. Raises EOutOfMemory when the copy cannot be had. Bands
  // of rows are copied on `threads` threads (0: as many as pay for the
  // image's size).
  void Assign(const TBitmap* source, unsigned threads = 0);

  // The same image without a copy: the image takes the bitmap and keeps its
  // rows, so the pixels are held once. The bitmap is freed with the image.
  // A pf24bit bitmap serves too: the file holds no alpha, so an image loaded
  // for it alone need not carry any (3 bytes a pixel instead of 4).
  void Assign(std::unique_ptr<TBitmap> source);

  bool Empty() const noexcept { return !pixels_; }

  // The rows the file is made from (pf32bit, or pf24bit when assigned so);
  // none when the image is empty.
  const TBitmap* Pixels() const noexcept { return pixels_.get(); }

  // Writes the file: the signature alone for an empty image, otherwise the
  // signature, IHDR, the IDAT chunks and IEND. Raises EFCreateError when the
  // file cannot be created (or is `mustNotBe`). When a write or the
  // compressor fails, the incomplete file is removed and the failure raised.
  void SaveToFile(std::string_view fileName,
                  const std::optional<TFileIdentity>& mustNotBe = std::nullopt) const;

  // The same bytes as SaveToFile, handed to `sink`.
  void SaveToSink(const TByteSink& sink) const;

 private:
  std::unique_ptr<TBitmap> pixels_;
};

// Sub filter with 3 bytes per pixel: out[i] = raw[i] - raw[i - 3] (mod 256),
// the first pixel unchanged. `out` and `raw` have the same size.
void FilterSubRow(std::span<const std::uint8_t> raw, std::span<std::uint8_t> out);

// The same filter on the colours of pixels stored blue, green, red, alpha:
// `out` gets 3 bytes (red, green, blue) for each 4 of `bgra`, equal to taking
// the colours out and then FilterSubRow, in one pass.
void FilterSubPixels32(std::span<const std::uint8_t> bgra, std::span<std::uint8_t> out);

// The same on pixels stored blue, green, red (pf24bit): 3 bytes of `out`
// for each 3 of `bgr`.
void FilterSubPixels24(std::span<const std::uint8_t> bgr, std::span<std::uint8_t> out);

// A compressor that writes zlib's level-7 stream (window bits 15, memory
// level 8) for input given piece by piece, its output through a sink. A
// compressor never swallows what its sink throws: the zlib fallback below
// must not mistake a failed write for a failed compressor, and does not
// catch it.
class TStreamCompressor {
 public:
  virtual ~TStreamCompressor() = default;
  virtual void Feed(std::span<const std::uint8_t> piece) = 0;
  // Whole rows of `rowSize` bytes, each as its filter byte and then the
  // rest (in slices of kMaxInputSlice): the stream of those pieces fed one
  // by one, which is what this does unless a compressor knows better.
  virtual void FeedRows(std::span<const std::uint8_t> rows, std::size_t rowSize);
  virtual void Finish() = 0;
};
using TCompressorFactory = std::function<std::unique_ptr<TStreamCompressor>(TByteSink)>;

// Our own compressor, on every processor the process may use.
std::unique_ptr<TStreamCompressor> MakeOwnCompressor(TByteSink sink);

// Whether MakeOwnCompressor takes the parallel encoder with `usableCores`
// processors: a single core does best without the splicing.
constexpr bool UsesParallelEncoder(unsigned usableCores) { return usableCores > 1; }

// Compresses `rowCount` rows, each made by `makeRow` into a buffer of
// `rowSize` bytes (filter byte included), as one zlib stream at `level`,
// each row given to the compressor in two pieces: its filter byte, then
// the rest (our compressor takes many rows in one call, with the same
// pieces). The output is cut into chunks of exactly `chunkSize` bytes,
// the last one holding the rest; each goes to `emitChunk`.
// At level 7 `compressor` (our own by default) writes the stream; should
// it fail in any way, zlib writes the stream again and only the bytes not
// yet emitted go out, so the chunks are zlib's whatever happens. Raises
// ECompressionError when zlib fails.
void CompressRowsToChunks(std::size_t rowCount, std::size_t rowSize,
                          const std::function<void(std::size_t, std::span<std::uint8_t>)>& makeRow,
                          int level, std::size_t chunkSize,
                          const TByteSink& emitChunk,
                          const TCompressorFactory& compressor = MakeOwnCompressor);

}  // namespace surfex
