#pragma once

#include <sys/stat.h>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "support/run_process.h"

namespace surfex::test {

// AddressSanitizer reserves terabytes of address space up front, so a build
// with it cannot run under an address-space cap.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

using Bytes = std::vector<std::uint8_t>;

inline Bytes ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFileBytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::filesystem::path TestDataDir() { return SURFEX_TEST_DATA_DIR; }

// A fresh directory under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() : path_(MakeTempDirectory()) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs the built converter with `args` in `workingDir`.
inline RunResult RunConverter(const std::vector<std::string>& args,
                              const std::filesystem::path& workingDir, RunLimits limits = {}) {
  return RunProcess(SURFEX_EXECUTABLE, args, workingDir, limits);
}

struct PngChunk {
  std::string type;
  Bytes data;
  bool crcOk = false;
};

// Splits a PNG file into its chunks, checking each CRC.
inline std::vector<PngChunk> SplitPngChunks(const Bytes& file) {
  static const std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (file.size() < 8 || !std::equal(kSignature, kSignature + 8, file.begin())) {
    throw std::runtime_error("not a PNG");
  }
  std::vector<PngChunk> chunks;
  std::size_t pos = 8;
  while (pos + 12 <= file.size()) {
    const std::uint32_t length = LoadBigEndian<std::uint32_t>(&file[pos]);
    if (pos + 12 + length > file.size()) throw std::runtime_error("chunk past end");
    PngChunk chunk;
    chunk.type.assign(file.begin() + static_cast<long>(pos) + 4, file.begin() + static_cast<long>(pos) + 8);
    chunk.data.assign(file.begin() + static_cast<long>(pos) + 8,
                      file.begin() + static_cast<long>(pos + 8 + length));
    const uLong crc = crc32(0, &file[pos + 4], 4 + length);
    chunk.crcOk = crc == LoadBigEndian<std::uint32_t>(&file[pos + 8 + length]);
    chunks.push_back(std::move(chunk));
    pos += 12 + length;
  }
  if (pos != file.size()) throw std::runtime_error("trailing bytes");
  return chunks;
}

// Undoes the PNG filters of `height` scanlines of `stride` bytes (each
// preceded by its filter-type byte); `step` is the bytes per complete pixel,
// at least 1. Gives the unfiltered rows back to back.
struct Unfiltered {
  Bytes rows;
  std::vector<std::uint8_t> filterTypes;
};

inline Unfiltered UnfilterScanlines(const Bytes& raw, std::size_t height, std::size_t stride,
                                    std::size_t step) {
  if (raw.size() != height * (stride + 1)) throw std::runtime_error("image data size");
  Unfiltered out;
  out.rows.resize(height * stride);
  const Bytes zeros(stride, 0);
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* line = &raw[y * (stride + 1)];
    const std::uint8_t filter = line[0];
    out.filterTypes.push_back(filter);
    std::uint8_t* cur = &out.rows[y * stride];
    const std::uint8_t* prev = y == 0 ? zeros.data() : cur - stride;
    for (std::size_t i = 0; i < stride; ++i) {
      const int a = i >= step ? cur[i - step] : 0;
      const int b = prev[i];
      const int c = i >= step ? prev[i - step] : 0;
      int predictor = 0;
      switch (filter) {
        case 0: predictor = 0; break;
        case 1: predictor = a; break;
        case 2: predictor = b; break;
        case 3: predictor = (a + b) / 2; break;
        case 4: {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: throw std::runtime_error("bad filter type");
      }
      cur[i] = static_cast<std::uint8_t>(line[1 + i] + predictor);
    }
  }
  return out;
}

inline Bytes Inflate(const Bytes& compressed, std::size_t size) {
  Bytes raw(size);
  uLongf rawSize = static_cast<uLongf>(raw.size());
  if (uncompress(raw.data(), &rawSize, compressed.data(), static_cast<uLong>(compressed.size())) != Z_OK ||
      rawSize != raw.size()) {
    throw std::runtime_error("inflate failed");
  }
  return raw;
}

// A non-interlaced PNG of any bit depth and colour type, decoded independently
// of the writer: every chunk's CRC checked, the data inflated and every
// filter type undone.
struct TRefImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned depth = 0;
  unsigned colourType = 0;
  unsigned maxSample = 255;  // 65535 for 16-bit samples
  std::vector<std::array<unsigned, 4>> pixels;  // red, green, blue, alpha; top row first
  std::vector<std::uint8_t> filterTypes;
};

inline TRefImage DecodeReferencePng(const Bytes& png) {
  TRefImage out;
  unsigned& depth = out.depth;
  unsigned& colourType = out.colourType;
  Bytes palette;
  Bytes compressed;
  std::optional<std::array<unsigned, 3>> transparentColour;
  for (const PngChunk& chunk : SplitPngChunks(png)) {
    if (!chunk.crcOk) throw std::runtime_error("bad CRC in " + chunk.type);
    const auto body = chunk.data.begin();
    if (chunk.type == "IHDR") {
      out.width = LoadBigEndian<std::uint32_t>(&chunk.data[0]);
      out.height = LoadBigEndian<std::uint32_t>(&chunk.data[4]);
      depth = body[8];
      colourType = body[9];
      if (body[12] != 0) throw std::runtime_error("interlaced reference");
    } else if (chunk.type == "PLTE") {
      palette = chunk.data;
    } else if (chunk.type == "tRNS" && colourType == 2) {
      auto sample16 = [&body](int i) { return static_cast<unsigned>((body[i] << 8) | body[i + 1]); };
      transparentColour = {sample16(0), sample16(2), sample16(4)};
    } else if (chunk.type == "IDAT") {
      compressed.insert(compressed.end(), chunk.data.begin(), chunk.data.end());
    }
  }
  const unsigned channels = colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
  const std::size_t bitsPerPixel = channels * depth;
  const std::size_t stride = (out.width * bitsPerPixel + 7) / 8;
  const std::size_t step = std::max<std::size_t>(1, bitsPerPixel / 8);
  Unfiltered image = UnfilterScanlines(Inflate(compressed, out.height * (stride + 1)), out.height,
                                       stride, step);
  out.filterTypes = std::move(image.filterTypes);
  out.maxSample = depth == 16 ? 65535 : 255;

  for (std::uint32_t y = 0; y < out.height; ++y) {
    const std::uint8_t* line = &image.rows[y * stride];
    auto sample = [&](std::size_t k) -> unsigned {
      if (depth == 16) return (line[2 * k] << 8) | line[2 * k + 1];
      if (depth == 8) return line[k];
      const std::size_t perByte = 8 / depth;
      const unsigned v = (line[k / perByte] >> (8 - depth * (k % perByte + 1))) & ((1u << depth) - 1);
      return v * 255 / ((1u << depth) - 1);
    };
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const std::size_t k = x * channels;
      if (colourType == 3) {
        const unsigned i = line[x * depth / 8] >> (8 - depth - x * depth % 8) & ((1u << depth) - 1);
        out.pixels.push_back({palette[3 * i], palette[3 * i + 1], palette[3 * i + 2], 255});
      } else if (colourType == 0 || colourType == 4) {
        const unsigned v = sample(k);
        out.pixels.push_back({v, v, v, colourType == 4 ? sample(k + 1) : out.maxSample});
      } else {
        const std::array<unsigned, 3> rgb = {sample(k), sample(k + 1), sample(k + 2)};
        const bool keyed = transparentColour == rgb;
        out.pixels.push_back({rgb[0], rgb[1], rgb[2],
                              colourType == 6 ? sample(k + 3) : keyed ? 0 : out.maxSample});
      }
    }
  }
  return out;
}

// The red, green and blue bytes of a PNG whose samples fit a byte, top row
// first.
struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgb;
  std::vector<std::uint8_t> filterTypes;
};

inline DecodedPng DecodePng(const Bytes& file) {
  TRefImage image = DecodeReferencePng(file);
  if (image.depth > 8) throw std::runtime_error("samples wider than a byte");
  DecodedPng png{image.width, image.height, {}, std::move(image.filterTypes)};
  for (const auto& p : image.pixels) {
    for (int i = 0; i < 3; ++i) png.rgb.push_back(static_cast<std::uint8_t>(p[i]));
  }
  return png;
}

}  // namespace surfex::test
