// The single-core floor of a conversion: the image loaded as surfex loads it,
// its rows Sub-filtered and compressed by zlib itself at level 7, fed row by
// row as the PNG format is defined (the filter byte in one call, the row's
// filtered bytes in a second), and written as the same PNG file. It shares
// nothing with the PNG writer, so it also checks that writer's bytes.
//
// Usage: zlib_floor INPUT OUTPUT.png
// An input that cannot be loaded gives the 8-byte signature file, as surfex
// does. Exit status 0 on success, 1 when the output cannot be written, 2 for
// wrong usage.

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "DDS/image_loader.h"
#include "platform/bitmap.h"

namespace {

using surfex::TBitmap;

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::size_t kChunkSize = 65535;

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

class TPngFile {
 public:
  explicit TPngFile(const char* path) : file_(std::fopen(path, "wb")), path_(path) {
    if (!file_) Fail("cannot create");
  }

  void Write(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) {
      Fail("cannot write");
    }
  }

  void WriteChunk(const char (&type)[5], std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 8> head{};
    PutBigEndian(&head[0], static_cast<std::uint32_t>(data.size()));
    for (int i = 0; i < 4; ++i) head[4 + i] = static_cast<std::uint8_t>(type[i]);
    uLong crc = crc32(0L, &head[4], 4);
    // zlib takes a null buffer as a request for the initial value.
    if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    std::array<std::uint8_t, 4> tail{};
    PutBigEndian(&tail[0], static_cast<std::uint32_t>(crc));
    Write(head);
    Write(data);
    Write(tail);
  }

  void Close() {
    if (std::fclose(file_.release()) != 0) Fail("cannot write");
  }

  static void PutBigEndian(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
  }

 private:
  [[noreturn]] void Fail(const char* what) const {
    throw std::runtime_error(std::string("zlib_floor: ") + what + " " + path_);
  }

  std::unique_ptr<std::FILE, FileCloser> file_;
  std::string path_;
};

void WriteImage(const TBitmap& bitmap, TPngFile& png) {
  const auto width = static_cast<std::size_t>(bitmap.Width());
  std::array<std::uint8_t, 13> ihdr{};
  TPngFile::PutBigEndian(&ihdr[0], static_cast<std::uint32_t>(bitmap.Width()));
  TPngFile::PutBigEndian(&ihdr[4], static_cast<std::uint32_t>(bitmap.Height()));
  ihdr[8] = 8;  // bit depth; colour type 2 (truecolour), the rest 0
  ihdr[9] = 2;
  png.WriteChunk("IHDR", ihdr);

  z_stream zs{};
  if (deflateInit(&zs, 7) != Z_OK) throw std::runtime_error("zlib_floor: deflateInit failed");
  std::vector<std::uint8_t> out(kChunkSize);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  // A full buffer is written only when deflate has more to give, so the
  // last chunk is never empty.
  const auto feed = [&](std::uint8_t* data, std::size_t size, int flush) {
    zs.next_in = data;
    zs.avail_in = static_cast<uInt>(size);
    for (;;) {
      if (zs.avail_out == 0) {
        png.WriteChunk("IDAT", out);
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
      }
      const int ret = deflate(&zs, flush);
      if (ret == Z_STREAM_END) return;
      if (ret != Z_OK && ret != Z_BUF_ERROR) throw std::runtime_error("zlib_floor: deflate failed");
      if (flush == Z_NO_FLUSH && zs.avail_in == 0 && zs.avail_out != 0) return;
    }
  };

  std::uint8_t filter = 1;
  std::vector<std::uint8_t> row(3 * width);
  for (std::int32_t y = 0; y < bitmap.Height(); ++y) {
    const std::uint8_t* p = bitmap.GetScanline(y);
    // Sub: each byte less the same channel of the pixel to its left, from
    // the unfiltered pixels.
    for (std::size_t x = 0; x < width; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        const std::uint8_t here = p[4 * x + 2 - c];
        const std::uint8_t left = x > 0 ? p[4 * (x - 1) + 2 - c] : 0;
        row[3 * x + c] = static_cast<std::uint8_t>(here - left);
      }
    }
    feed(&filter, 1, Z_NO_FLUSH);
    feed(row.data(), row.size(), Z_NO_FLUSH);
  }
  feed(nullptr, 0, Z_FINISH);
  png.WriteChunk("IDAT", std::span<const std::uint8_t>(out.data(), out.size() - zs.avail_out));
  deflateEnd(&zs);

  png.WriteChunk("IEND", {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zlib_floor INPUT OUTPUT.png\n");
    return 2;
  }
  try {
    surfex::TAlphaKind alphaKind = surfex::akPartial;
    const std::unique_ptr<TBitmap> bitmap = surfex::LoadImageFile(argv[1], alphaKind);
    TPngFile png(argv[2]);
    png.Write(kSignature);
    if (bitmap) WriteImage(*bitmap, png);
    png.Close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
