// The single-core floor of a conversion: the image loaded as surfex loads it,
// its rows Sub-filtered and compressed by zlib itself at level 7, fed row by
// row as the PNG format is defined (the filter byte in one call, the row's
// filtered bytes in a second), and written as the same PNG file. It shares
// nothing with the PNG writer, so it also checks that writer's bytes.
// Nor does it use the tests' zlib helper (tests/support/zlib_oracle.h): as
// the baseline that the converter's times are measured against, it stays a
// plain zlib program that anyone can read and time on its own.
//
// Usage: zlib_floor INPUT OUTPUT.png
//        zlib_floor --compress-only INPUT TIMES
// The second form times zlib compressing the image's Sub-filtered rows
// alone, already in memory, and writes "wall_s cpu_s" to TIMES: the floor
// without reading, decoding, filtering or writing.
// An input that cannot be loaded gives the 8-byte signature file, as surfex
// does. Exit status 0 on success, 1 when the output cannot be written, 2 for
// wrong usage.

#include <zlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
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

// Sub: each byte less the same channel of the pixel to its left, from the
// unfiltered pixels.
void FilterRow(const TBitmap& bitmap, std::int32_t y, std::span<std::uint8_t> row) {
  const std::uint8_t* p = bitmap.GetScanline(y);
  for (std::size_t x = 0; x < row.size() / 3; ++x) {
    for (std::size_t c = 0; c < 3; ++c) {
      const std::uint8_t here = p[4 * x + 2 - c];
      const std::uint8_t left = x > 0 ? p[4 * (x - 1) + 2 - c] : 0;
      row[3 * x + c] = static_cast<std::uint8_t>(here - left);
    }
  }
}

// Times zlib on the filtered rows alone, fed as WriteImage feeds them.
void TimeCompression(const TBitmap& bitmap, const char* timesPath) {
  const auto rowBytes = 3 * static_cast<std::size_t>(bitmap.Width());
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(bitmap.Height()) * rowBytes);
  for (std::int32_t y = 0; y < bitmap.Height(); ++y) {
    FilterRow(bitmap, y, std::span<std::uint8_t>(rows).subspan(static_cast<std::size_t>(y) * rowBytes, rowBytes));
  }
  std::vector<std::uint8_t> out(rows.size() + rows.size() / 100 + 4096);
  const auto wall0 = std::chrono::steady_clock::now();
  const std::clock_t cpu0 = std::clock();
  z_stream zs{};
  if (deflateInit(&zs, 7) != Z_OK) throw std::runtime_error("zlib_floor: deflateInit failed");
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  std::uint8_t filter = 1;
  for (std::size_t at = 0; at < rows.size(); at += rowBytes) {
    zs.next_in = &filter;
    zs.avail_in = 1;
    if (deflate(&zs, Z_NO_FLUSH) != Z_OK) throw std::runtime_error("zlib_floor: deflate failed");
    zs.next_in = rows.data() + at;
    zs.avail_in = static_cast<uInt>(rowBytes);
    if (deflate(&zs, Z_NO_FLUSH) != Z_OK) throw std::runtime_error("zlib_floor: deflate failed");
  }
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib_floor: output buffer too small");
  deflateEnd(&zs);
  const double cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  std::FILE* times = std::fopen(timesPath, "w");
  if (times == nullptr) throw std::runtime_error(std::string("zlib_floor: cannot write ") + timesPath);
  std::fprintf(times, "%.6f %.6f\n", wall, cpu);
  std::fclose(times);
}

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
    FilterRow(bitmap, y, row);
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
  if (argc == 4 && std::strcmp(argv[1], "--compress-only") == 0) {
    try {
      surfex::TAlphaKind alphaKind = surfex::akPartial;
      const std::unique_ptr<TBitmap> bitmap = surfex::LoadImageFile(argv[2], alphaKind);
      if (!bitmap) return 1;
      TimeCompression(*bitmap, argv[3]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: zlib_floor INPUT OUTPUT.png | --compress-only INPUT TIMES\n");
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
