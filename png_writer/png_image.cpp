#include "png_writer/png_image.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "deflate/deflate_stream.h"
#include "deflate/parallel_deflate.h"
#include "deflate/row_pieces.h"
#include "platform/byte_order.h"
#include "platform/exceptions.h"
#include "platform/parallel_bands.h"
#include "platform/streams.h"
#include "platform/system.h"

namespace surfex {
namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47,
                                                       0x0D, 0x0A, 0x1A, 0x0A};

void WriteChunk(const TByteSink& sink, const char (&type)[5], std::span<const std::uint8_t> data) {
  std::uint8_t head[8];
  StoreBigEndian<std::uint32_t>(head, static_cast<std::uint32_t>(data.size()));
  for (int i = 0; i < 4; ++i) head[4 + i] = static_cast<std::uint8_t>(type[i]);
  uLong crc = crc32(0L, head + 4, 4);
  if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  std::uint8_t tail[4];
  StoreBigEndian<std::uint32_t>(tail, static_cast<std::uint32_t>(crc));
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

namespace {

// Cuts the stream into chunks; a full chunk goes out only when more output
// is coming, so a stream of exactly k chunks gives k chunks and no empty one.
class TChunker {
 public:
  TChunker(std::size_t chunkSize, const TByteSink& emit)
      : buffer_(chunkSize), emit_(emit) {}

  void Put(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      if (used_ == buffer_.size()) {
        emit_(buffer_);
        used_ = 0;
      }
      const std::size_t n = std::min(bytes.size(), buffer_.size() - used_);
      std::copy_n(bytes.data(), n, buffer_.data() + used_);
      used_ += n;
      taken_ += n;
      bytes = bytes.subspan(n);
    }
  }

  void Finish() {
    if (used_ != 0) emit_(std::span<const std::uint8_t>(buffer_.data(), used_));
  }

  std::uint64_t Taken() const noexcept { return taken_; }

 private:
  std::vector<std::uint8_t> buffer_;
  const TByteSink& emit_;
  std::size_t used_ = 0;
  std::uint64_t taken_ = 0;
};

// Hands each piece of the whole rows in `rows` to `feed`: each row's filter
// byte, then the rest in slices that zlib's input counter can hold.
template <typename TFeed>
void ForEachRowPiece(std::span<const std::uint8_t> rows, std::size_t rowSize, TFeed&& feed) {
  std::size_t at = 0;
  deflate::ForEachRowPieceEnd(0, rows.size(), rowSize, [&](std::uint64_t end) {
    feed(rows.subspan(at, static_cast<std::size_t>(end) - at));
    at = static_cast<std::size_t>(end);
  });
}

// Feeds the rows as the writer does, piece by piece (ForEachRowPiece).
template <typename TFeed>
void FeedRowPieces(std::size_t rowCount, std::size_t rowSize,
                   const std::function<void(std::size_t, std::span<std::uint8_t>)>& makeRow,
                   TFeed&& feed) {
  std::vector<std::uint8_t> row(rowSize);
  for (std::size_t y = 0; y < rowCount; ++y) {
    makeRow(y, row);
    ForEachRowPiece(row, rowSize, feed);
  }
}

// zlib's stream, of which the first `skip` bytes are dropped.
void ZlibCompressRows(std::size_t rowCount, std::size_t rowSize,
                      const std::function<void(std::size_t, std::span<std::uint8_t>)>& makeRow,
                      int level, TChunker& chunker, std::uint64_t skip) {
  TDeflater deflater(level);
  z_stream& zs = deflater.stream();
  std::vector<std::uint8_t> out(MaxIdatSize);
  auto drain = [&] {
    std::span<const std::uint8_t> produced(out.data(), out.size() - zs.avail_out);
    const std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(skip, produced.size()));
    skip -= dropped;
    chunker.Put(produced.subspan(dropped));
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
  };
  auto step = [&](int flush) {
    const int ret = ::deflate(&zs, flush);
    drain();
    if (ret == Z_STREAM_END) return true;
    if (ret != Z_OK && ret != Z_BUF_ERROR) throw ECompressionError(ZlibFailureText(ret, zs));
    return false;
  };
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  FeedRowPieces(rowCount, rowSize, makeRow, [&](std::span<const std::uint8_t> piece) {
    zs.next_in = const_cast<Bytef*>(piece.data());
    zs.avail_in = static_cast<uInt>(piece.size());
    while (zs.avail_in != 0) step(Z_NO_FLUSH);
  });
  zs.next_in = nullptr;
  zs.avail_in = 0;
  while (!step(Z_FINISH)) {
  }
}

// Rows go to our compressor this many bytes at a time (or one row, when a
// row is larger): a call per row costs narrow images more than the rows.
constexpr std::size_t kRowBatchBytes = std::size_t{32} << 10;

}  // namespace

void TStreamCompressor::FeedRows(std::span<const std::uint8_t> rows, std::size_t rowSize) {
  ForEachRowPiece(rows, rowSize, [this](std::span<const std::uint8_t> piece) { Feed(piece); });
}

void CompressRowsToChunks(std::size_t rowCount, std::size_t rowSize,
                          const std::function<void(std::size_t, std::span<std::uint8_t>)>& makeRow,
                          int level, std::size_t chunkSize,
                          const TByteSink& emitChunk,
                          const TCompressorFactory& compressor) {
  TChunker chunker(chunkSize, emitChunk);
  if (level == CompressionLevel && compressor) {
    // Failures of the rows or of the output are the caller's and pass
    // through; any other failure is the compressor's.
    bool callerFailed = false;
    auto guarded = [&callerFailed](auto&& call) {
      try {
        call();
      } catch (...) {
        callerFailed = true;
        throw;
      }
    };
    try {
      std::unique_ptr<TStreamCompressor> ours = compressor(
          [&](std::span<const std::uint8_t> bytes) { guarded([&] { chunker.Put(bytes); }); });
      // At most max(kRowBatchBytes, rowSize): no product of sizes here.
      const std::size_t batchRows =
          rowSize == 0 ? 1 : std::max<std::size_t>(1, std::min(rowCount, kRowBatchBytes / rowSize));
      std::vector<std::uint8_t> batch(batchRows * rowSize);
      for (std::size_t y = 0; y < rowCount;) {
        const std::size_t n = std::min(batchRows, rowCount - y);
        for (std::size_t i = 0; i < n; ++i) {
          guarded([&] { makeRow(y + i, std::span<std::uint8_t>(batch).subspan(i * rowSize, rowSize)); });
        }
        ours->FeedRows(std::span<const std::uint8_t>(batch).first(n * rowSize), rowSize);
        y += n;
      }
      ours->Finish();
      guarded([&] { chunker.Finish(); });
      return;
    } catch (...) {
      if (callerFailed) throw;
    }
  }
  ZlibCompressRows(rowCount, rowSize, makeRow, level, chunker, chunker.Taken());
  chunker.Finish();
}

namespace {

template <typename TStream>
class TOwnCompressor final : public TStreamCompressor {
 public:
  template <typename... TArgs>
  explicit TOwnCompressor(TArgs&&... args) : stream_(std::forward<TArgs>(args)...) {}
  void Feed(std::span<const std::uint8_t> piece) override { stream_.Feed(piece); }
  void FeedRows(std::span<const std::uint8_t> rows, std::size_t rowSize) override {
    stream_.FeedRows(rows, rowSize);
  }
  void Finish() override { stream_.Finish(); }

 private:
  TStream stream_;
};

}  // namespace

std::unique_ptr<TStreamCompressor> MakeOwnCompressor(TByteSink sink) {
  const unsigned cores = UsableProcessorCount();
  if (!UsesParallelEncoder(cores)) {
    return std::make_unique<TOwnCompressor<deflate::TDeflateStream>>(std::move(sink));
  }
  return std::make_unique<TOwnCompressor<deflate::TParallelDeflate>>(std::move(sink),
                                                                     deflate::CompressionThreads(cores));
}

void TPngImage::Assign(const TBitmap* source, unsigned threads) {
  if (source == nullptr) {
    pixels_.reset();
    return;
  }
  const std::int32_t width = source->Width();
  const std::int32_t height = source->Height();
  if (source->PixelFormat() != pf32bit || width <= 0 || height <= 0) {
    throw EInvalidGraphic("Only 32-bit bitmaps of at least one pixel can be assigned");
  }
  auto copy = std::make_unique<TBitmap>();
  copy->SetPixelFormat(pf32bit);
  copy->SetSize(width, height);
  const std::size_t rowBytes = source->Image().rowBytes;
  // The copy exists, so its size is a size_t.
  if (threads == 0) threads = BandThreads(rowBytes * static_cast<std::size_t>(height));
  RunInBands(static_cast<std::size_t>(height), threads, [&](std::size_t first, std::size_t end) {
    for (std::size_t y = first; y < end; ++y) {
      const auto row = static_cast<std::int32_t>(y);
      std::memcpy(copy->GetScanline(row), source->GetScanline(row), rowBytes);
    }
  });
  pixels_ = std::move(copy);
}

void TPngImage::Assign(std::unique_ptr<TBitmap> source) {
  if (source && ((source->PixelFormat() != pf32bit && source->PixelFormat() != pf24bit) ||
                 source->Width() <= 0 || source->Height() <= 0)) {
    throw EInvalidGraphic("Only 24- and 32-bit bitmaps of at least one pixel can be assigned");
  }
  pixels_ = std::move(source);
}

void TPngImage::SaveToSink(const TByteSink& sink) const {
  sink(kPngSignature);
  if (Empty()) return;

  std::array<std::uint8_t, 13> ihdr{};
  const std::int32_t width = pixels_->Width();
  const std::int32_t height = pixels_->Height();
  StoreBigEndian<std::uint32_t>(&ihdr[0], static_cast<std::uint32_t>(width));
  StoreBigEndian<std::uint32_t>(&ihdr[4], static_cast<std::uint32_t>(height));
  ihdr[8] = 8;   // bit depth
  ihdr[9] = 2;   // truecolour
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering
  ihdr[12] = 0;  // not interlaced
  WriteChunk(sink, "IHDR", ihdr);

  // The colours are taken from the bitmap's rows as each row is filtered:
  // no copy of the image is made for the save.
  const bool packed = pixels_->PixelFormat() == pf24bit;
  const std::size_t pixelBytes = static_cast<std::size_t>(width) * (packed ? 3 : 4);
  const TBitmap& pixels = *pixels_;
  CompressRowsToChunks(
      static_cast<std::size_t>(height), static_cast<std::size_t>(width) * 3 + 1,
      [&](std::size_t y, std::span<std::uint8_t> row) {
        row[0] = kFilterSub;
        const std::span<const std::uint8_t> colours(pixels.GetScanline(static_cast<std::int32_t>(y)),
                                                    pixelBytes);
        if (packed) {
          FilterSubPixels24(colours, row.subspan(1));
        } else {
          FilterSubPixels32(colours, row.subspan(1));
        }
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
