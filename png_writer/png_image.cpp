#include "png_writer/png_image.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/streams.h"

namespace surfex {
namespace {

constexpr std::size_t kMaxInputSlice = std::size_t{1} << 30;

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47,
                                                       0x0D, 0x0A, 0x1A, 0x0A};

void PutBigEndian32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

void WriteChunk(const TByteSink& sink, const char (&type)[5], std::span<const std::uint8_t> data) {
  std::uint8_t head[8];
  PutBigEndian32(head, static_cast<std::uint32_t>(data.size()));
  for (int i = 0; i < 4; ++i) head[4 + i] = static_cast<std::uint8_t>(type[i]);
  uLong crc = crc32(0L, head + 4, 4);
  if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  std::uint8_t tail[4];
  PutBigEndian32(tail, static_cast<std::uint32_t>(crc));
  sink(head);
  if (!data.empty()) sink(data);
  sink(tail);
}

std::string ZlibFailureText(int code, const z_stream& stream) {
  std::string text = "Compression failed: ";
  text += stream.msg != nullptr ? stream.msg : zError(code);
  return text;
}

class TDeflater {
 public:
  explicit TDeflater(int level) {
    const int ret = deflateInit(&stream_, level);
    if (ret != Z_OK) throw ECompressionError(ZlibFailureText(ret, stream_));
  }
  ~TDeflater() { deflateEnd(&stream_); }
  TDeflater(const TDeflater&) = delete;
  TDeflater& operator=(const TDeflater&) = delete;
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
};

}  // namespace

void FilterSubRow(std::span<const std::uint8_t> raw, std::span<std::uint8_t> out) {
  const std::size_t n = raw.size();
  for (std::size_t i = 0; i < n && i < 3; ++i) out[i] = raw[i];
  for (std::size_t i = 3; i < n; ++i) out[i] = static_cast<std::uint8_t>(raw[i] - raw[i - 3]);
}

void CompressRowsToChunks(std::size_t rowCount, std::size_t rowSize,
                          const std::function<void(std::size_t, std::span<std::uint8_t>)>& makeRow,
                          int level, std::size_t chunkSize,
                          const std::function<void(std::span<const std::uint8_t>)>& emitChunk) {
  TDeflater deflater(level);
  z_stream& zs = deflater.stream();
  std::vector<std::uint8_t> row(rowSize);
  std::vector<std::uint8_t> out(chunkSize);
  auto resetOutput = [&] {
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(chunkSize);
  };
  // A full buffer goes out only when more output is coming, so a stream of
  // exactly k buffers gives k chunks and no empty one.
  auto step = [&](int flush) {
    if (zs.avail_out == 0) {
      emitChunk(out);
      resetOutput();
    }
    const int ret = deflate(&zs, flush);
    if (ret == Z_STREAM_END) return true;
    if (ret != Z_OK && !(ret == Z_BUF_ERROR && zs.avail_out == 0)) {
      throw ECompressionError(ZlibFailureText(ret, zs));
    }
    return false;
  };
  resetOutput();
  for (std::size_t y = 0; y < rowCount; ++y) {
    makeRow(y, row);
    // zlib counts input in uInt; a row wider than that goes in slices, which
    // leaves the stream unchanged.
    for (std::size_t fed = 0; fed < row.size();) {
      const std::size_t slice = std::min<std::size_t>(row.size() - fed, kMaxInputSlice);
      zs.next_in = row.data() + fed;
      zs.avail_in = static_cast<uInt>(slice);
      while (zs.avail_in != 0) step(Z_NO_FLUSH);
      fed += slice;
    }
  }
  zs.next_in = nullptr;
  zs.avail_in = 0;
  while (!step(Z_FINISH)) {
  }
  const std::size_t used = chunkSize - zs.avail_out;
  if (used != 0) emitChunk(std::span<const std::uint8_t>(out.data(), used));
}

void TPngImage::Assign(const TBitmap* source) {
  if (source == nullptr) {
    rgb_.reset();
    width_ = height_ = 0;
    return;
  }
  const std::int32_t width = source->Width();
  const std::int32_t height = source->Height();
  if (source->PixelFormat() != pf32bit || width <= 0 || height <= 0) {
    throw EInvalidGraphic("Only 32-bit bitmaps of at least one pixel can be assigned");
  }
  const std::uint64_t rowBytes = static_cast<std::uint64_t>(width) * 3;
  auto total = CheckedMul(rowBytes, static_cast<std::uint64_t>(height));
  if (!total) throw EOutOfMemory(std::string(kOutOfMemoryText));
  TByteBuffer rgb = AllocateZeroed(*total);
  for (std::int32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = source->GetScanline(y);
    std::uint8_t* out = rgb.get() + static_cast<std::size_t>(y) * static_cast<std::size_t>(rowBytes);
    for (std::int32_t x = 0; x < width; ++x, in += 4, out += 3) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
    }
  }
  rgb_ = std::move(rgb);
  width_ = width;
  height_ = height;
}

void TPngImage::SaveToSink(const TByteSink& sink) const {
  sink(kPngSignature);
  if (Empty()) return;

  std::array<std::uint8_t, 13> ihdr{};
  PutBigEndian32(&ihdr[0], static_cast<std::uint32_t>(width_));
  PutBigEndian32(&ihdr[4], static_cast<std::uint32_t>(height_));
  ihdr[8] = 8;   // bit depth
  ihdr[9] = 2;   // truecolour
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering
  ihdr[12] = 0;  // not interlaced
  WriteChunk(sink, "IHDR", ihdr);

  const std::size_t rawBytes = static_cast<std::size_t>(width_) * 3;
  const std::uint8_t* pixels = rgb_.get();
  CompressRowsToChunks(
      static_cast<std::size_t>(height_), rawBytes + 1,
      [&](std::size_t y, std::span<std::uint8_t> row) {
        row[0] = kFilterSub;
        FilterSubRow(std::span<const std::uint8_t>(pixels + y * rawBytes, rawBytes),
                     row.subspan(1));
      },
      CompressionLevel, MaxIdatSize,
      [&](std::span<const std::uint8_t> chunk) { WriteChunk(sink, "IDAT", chunk); });

  WriteChunk(sink, "IEND", {});
}

void TPngImage::SaveToFile(std::string_view fileName,
                           const std::optional<TFileIdentity>& mustNotBe) const {
  TFileStream file(fileName, mustNotBe);
  try {
    SaveToSink([&](std::span<const std::uint8_t> bytes) { file.Write(bytes); });
    file.Close();
  } catch (...) {
    file.Discard();
    throw;
  }
}

}  // namespace surfex
