// Speed of DXT decoding and classification on real textures, and the cost of
// compressing the same image for PNG output, to show what share of a whole
// conversion the decoding is.
//
// Usage: dxt_bench [--bench-dir=FOLDER] [benchmark options]
// The folder defaults to the build's SURFEX_BENCH_DIR.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "DDS/dds_reader.h"
#include "DDS/dxt_alpha.h"
#include "DDS/dxt_block.h"
#include "DDS/image_loader.h"
#include "deflate/deflate_stream.h"
#include "deflate/parallel_deflate.h"
#include "png_writer/png_image.h"
#include "platform/bitmap.h"
#include "platform/byte_order.h"
#include "tests/support/zlib_oracle.h"

namespace {

using namespace surfex;

// Keeps the whole file in memory, and the block data is handed out as a view into it. The
// benchmarks hold raw pointers to these objects, so a texture must stay alive and unchanged until
// the last run. The size methods check nothing themselves and rely on LoadTexture having rejected
// bad dimensions and short files.
struct TTexture {
  std::string name;
  std::string path;
  bool isDXT1 = false;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> bytes;  // the whole file

  // The pixel data starts after the 4-byte magic and the 124-byte DDS header. The view ends with
  // the full-size image, so smaller mipmap levels that follow it in the file stay out of the
  // measurements. The subspan is in range only because LoadTexture compared the file size with
  // GridBytes.
  std::span<const std::uint8_t> Blocks() const {
    return std::span<const std::uint8_t>(bytes).subspan(128, GridBytes());
  }
  // Rounds each side up, since a partly covered block is stored whole: 1001 x 777 gives 251 x 195
  // = 48945 blocks.
  std::size_t BlockCount() const {
    return static_cast<std::size_t>((width + 3) / 4) * static_cast<std::size_t>((height + 3) / 4);
  }
  // A DXT1 block takes 8 bytes and a DXT5 block 16, so the 48945 blocks of a 1001 x 777 image take
  // 391560 or 783120 bytes.
  std::size_t GridBytes() const { return BlockCount() * (isDXT1 ? 8 : 16); }
  double Megapixels() const { return static_cast<double>(width) * height / 1e6; }
};

// Every rejection gives an empty result instead of an error, so main can skip that texture and go
// on with the others.
std::optional<TTexture> LoadTexture(const std::string& folder, const std::string& name) {
  std::ifstream file(folder + "/" + name, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  TTexture texture;
  texture.name = name;
  texture.path = folder + "/" + name;
  // Stream buffer iterators copy the raw bytes; formatted reads would skip bytes that look like
  // white space.
  texture.bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  const std::vector<std::uint8_t>& b = texture.bytes;
  // The length test comes first: the reads at offsets 12, 16 and 84 below, and the later
  // subtraction of 128 from the size, depend on it.
  if (b.size() < 128 || std::memcmp(b.data(), "DDS ", 4) != 0) {
    return std::nullopt;
  }
  // The four-character format code sits at offset 84. Only DXT1 and DXT5 pass, so a single flag is
  // enough to tell the block sizes apart later.
  if (std::memcmp(b.data() + 84, "DXT1", 4) == 0) {
    texture.isDXT1 = true;
  } else if (std::memcmp(b.data() + 84, "DXT5", 4) != 0) {
    return std::nullopt;
  }
  // The DDS header stores the height before the width. The values are read as signed, so one with
  // its top bit set turns negative and fails the range check, which runs before GridBytes uses the
  // dimensions.
  texture.height = ReadLEInt32(b.data() + 12);
  texture.width = ReadLEInt32(b.data() + 16);
  // The benchmark textures are small enough for these products.
  if (texture.width <= 0 || texture.height <= 0 || texture.width > 65536 ||
      texture.height > 65536 || b.size() - 128 < texture.GridBytes()) {
    return std::nullopt;
  }
  return texture;
}

// The benchmarks call this ahead of their timed loops, so creating the bitmap is not part of any
// measured time.
std::unique_ptr<TBitmap> NewBitmap(const TTexture& texture) {
  auto bitmap = std::make_unique<TBitmap>();
  bitmap->SetPixelFormat(pf32bit);
  bitmap->SetSize(texture.width, texture.height);
  return bitmap;
}

// Printed with an SI prefix: 1.2G/s is 1200 megapixels per second.
void SetPixelRate(benchmark::State& state, double megapixels) {
  // The library multiplies an iteration-invariant rate by the iteration count and divides by the
  // time, so the value given here is for one iteration. A 4096 x 4096 image is 16.78 megapixels;
  // 10 iterations in 0.14 s print as about 1.2G/s.
  state.counters["pixels/s"] =
      benchmark::Counter(megapixels * 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DecodeDXTImage(benchmark::State& state, const TTexture* texture) {
  const std::unique_ptr<TBitmap> bitmap = NewBitmap(*texture);
  for (auto _ : state) {
    DecodeDXTImage(texture->Blocks(), texture->isDXT1, texture->width, texture->height, *bitmap,
                   PutBlockPixels);
    // Each iteration overwrites the same bitmap. The barrier makes the compiler treat the written
    // pixels as observed, so it cannot drop the stores.
    benchmark::ClobberMemory();
  }
  SetPixelRate(state, texture->Megapixels());
}

void BM_GetDXTAlphaKind(benchmark::State& state, const TTexture* texture) {
  // Declared outside the loop because the label after it shows the last result.
  TAlphaKind kind = akOpaque;
  for (auto _ : state) {
    kind = GetDXTAlphaKind(texture->Blocks(), texture->isDXT1, texture->width, texture->height);
    benchmark::DoNotOptimize(kind);
  }
  SetPixelRate(state, texture->Megapixels());
  state.SetLabel(kind == akPartial ? "akPartial" : kind == akBinary ? "akBinary" : "akOpaque");
}

// Every block of the texture into one grid, without the bitmap writes.
template <auto Decode>
void BM_DecodeBlocks(benchmark::State& state, const TTexture* texture) {
  // Room for one block: 4 x 4 pixels of four bytes. Each block overwrites the one before it, so
  // the cost of writing to a large image stays out of the figure.
  alignas(16) std::array<std::uint8_t, 64> grid{};
  const std::span<const std::uint8_t> blocks = texture->Blocks();
  const std::size_t blockSize = texture->isDXT1 ? 8 : 16;
  for (auto _ : state) {
    // The view's length is a whole number of blocks, so the last step still has a full block to
    // read.
    for (std::size_t offset = 0; offset < blocks.size(); offset += blockSize) {
      Decode(grid.data(), blocks.data() + offset, texture->isDXT1, 16);
      benchmark::DoNotOptimize(grid.data());
      benchmark::ClobberMemory();
    }
  }
  // Counts all 16 pixels of each block, including those beyond the image's edge, because the
  // decoder produces them too. For 1001 x 777 that is 783120 pixels, not the 777777 that
  // Megapixels would give.
  SetPixelRate(state, static_cast<double>(texture->BlockCount()) * 16 / 1e6);
  // Seconds per block, printed with an SI prefix (10.7n is 10.7 ns).
  state.counters["time/block"] = benchmark::Counter(
      static_cast<double>(texture->BlockCount()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The PNG writer's scanline of one pf32bit row: filter byte Sub, then the
// Sub-filtered red, green and blue samples; `raw` is scratch of 3 x width.
void MakeScanline(const std::uint8_t* pixels, std::vector<std::uint8_t>& raw,
                  std::vector<std::uint8_t>& scanline) {
  // The width is taken from the size of raw, so raw must hold exactly three bytes per pixel and
  // scanline one byte more than raw. The bitmap stores blue, green, red and a fourth byte; the
  // indices swap red and blue and leave the fourth out.
  for (std::size_t x = 0; x < raw.size() / 3; ++x) {
    raw[3 * x] = pixels[4 * x + 2];
    raw[3 * x + 1] = pixels[4 * x + 1];
    raw[3 * x + 2] = pixels[4 * x];
  }
  scanline[0] = 1;
  FilterSubRow(raw, std::span<std::uint8_t>(scanline).subspan(1));
}

// The texture's pixels, decoded once for the compression benchmarks.
std::unique_ptr<TBitmap> DecodedBitmap(const TTexture& texture) {
  std::unique_ptr<TBitmap> bitmap = NewBitmap(texture);
  DecodeDXTImage(texture.Blocks(), texture.isDXT1, texture.width, texture.height, *bitmap, PutBlockPixels);
  return bitmap;
}

// The save's work on each row before compression, all rows of the texture:
// the colours filtered straight from the 32-bit row, or (`fused` false) the
// two steps the writer once took, the colours copied out and then filtered.
void BM_FilterRows(benchmark::State& state, const TTexture* texture, bool fused) {
  const std::unique_ptr<TBitmap> bitmap = DecodedBitmap(*texture);
  const std::size_t width = static_cast<std::size_t>(texture->width);
  std::vector<std::uint8_t> raw(3 * width);
  std::vector<std::uint8_t> scanline(1 + 3 * width);
  for (auto _ : state) {
    for (std::int32_t y = 0; y < texture->height; ++y) {
      // Both variants share the loop, the buffers and the barriers, so the difference between
      // their times comes from the row work alone.
      if (fused) {
        scanline[0] = 1;
        // The input covers four bytes per pixel and the output three, placed after the filter
        // byte.
        FilterSubPixels32(std::span<const std::uint8_t>(bitmap->GetScanline(y), 4 * width),
                          std::span<std::uint8_t>(scanline).subspan(1));
      } else {
        MakeScanline(bitmap->GetScanline(y), raw, scanline);
      }
      benchmark::DoNotOptimize(scanline.data());
      benchmark::ClobberMemory();
    }
  }
  SetPixelRate(state, texture->Megapixels());
}

// The save step's image data work: each row turned into its Sub-filtered RGB
// scanline and fed to a level-7 deflate stream whose 65535-byte output buffer
// is emptied whenever it fills.
void BM_DeflateRows(benchmark::State& state, const TTexture* texture) {
  const std::unique_ptr<TBitmap> bitmap = DecodedBitmap(*texture);
  const std::size_t width = static_cast<std::size_t>(texture->width);
  std::vector<std::uint8_t> raw(3 * width);
  std::vector<std::uint8_t> scanline(1 + 3 * width);
  std::uint64_t compressed = 0;
  // Stands in for the writer's output. The bytes are only counted, but the compiler must assume
  // that they are read.
  const auto count = [&compressed](std::span<const std::uint8_t> bytes) {
    compressed += bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  };
  for (auto _ : state) {
    // A new stream for each iteration, so that no compression history carries over; its setup is
    // therefore part of the time.
    oracle::TZlibLevel7 zlib;
    // Reset here so that the counter reports the size of one compressed image, not the sum over
    // all iterations.
    compressed = 0;
    for (std::int32_t y = 0; y < texture->height; ++y) {
      MakeScanline(bitmap->GetScanline(y), raw, scanline);
      zlib.Feed(scanline, count);
    }
    // Deflate holds data back while rows are fed, so the size is complete only after this call.
    zlib.Finish(count);
  }
  SetPixelRate(state, texture->Megapixels());
  state.counters["compressed_MB"] = static_cast<double>(compressed) / 1e6;
}

// The same rows through our own encoder: the parallel one on `threads`
// threads, or the sequential one when `threads` is 0. Process CPU time is
// measured, so the threads' work counts.
void BM_OwnDeflateRows(benchmark::State& state, const TTexture* texture, unsigned threads) {
  const std::unique_ptr<TBitmap> bitmap = DecodedBitmap(*texture);
  const std::size_t width = static_cast<std::size_t>(texture->width);
  std::vector<std::uint8_t> raw(3 * width);
  std::vector<std::uint8_t> scanline(1 + 3 * width);
  std::uint64_t compressed = 0;
  // Generic because the sequential and the parallel encoder are separate types; both get exactly
  // the same sequence of calls.
  auto run = [&](auto& stream) {
    for (std::int32_t y = 0; y < texture->height; ++y) {
      MakeScanline(bitmap->GetScanline(y), raw, scanline);
      stream.Feed(std::span<const std::uint8_t>(scanline).first(1));
      stream.Feed(std::span<const std::uint8_t>(scanline).subspan(1));
    }
    stream.Finish();
  };
  for (auto _ : state) {
    compressed = 0;
    // Declared before the stream that uses it, so it outlives that stream.
    auto count = [&](std::span<const std::uint8_t> bytes) { compressed += bytes.size(); };
    // The parallel encoder with one thread is a case of its own, which shows what its organisation
    // costs compared with the sequential encoder.
    if (threads == 0) {
      deflate::TDeflateStream stream(count);
      run(stream);
    } else {
      deflate::TParallelDeflate stream(count, threads);
      run(stream);
    }
  }
  SetPixelRate(state, texture->Megapixels());
  state.counters["compressed_MB"] = static_cast<double>(compressed) / 1e6;
}

// The whole conversion as the program runs it, from the file to the bytes of
// the PNG (handed to a sink that only counts them, so no disk is involved).
void BM_Conversion(benchmark::State& state, const TTexture* texture) {
  std::uint64_t written = 0;
  for (auto _ : state) {
    TAlphaKind kind = akPartial;
    TPngImage png;
    // The image is loaded again from its path in each iteration, so loading, decoding and
    // compression all count.
    png.Assign(LoadImageFile(texture->path, kind));
    written = 0;
    png.SaveToSink([&](std::span<const std::uint8_t> bytes) { written += bytes.size(); });
  }
  SetPixelRate(state, texture->Megapixels());
  state.counters["png_MB"] = static_cast<double>(written) / 1e6;
}

// Keeps the mean real time per iteration of every benchmark, in seconds, so
// that the ratios can be printed after the run.
class TRecordingReporter : public benchmark::ConsoleReporter {
 public:
  // Plain text: a custom reporter does not follow --benchmark_color.
  TRecordingReporter() : benchmark::ConsoleReporter(OO_Tabular) {}

  // Aggregate rows such as means and deviations are passed over, as are failed runs. With
  // repetitions, a later run replaces the earlier one under the same name. The base class still
  // gets every run, so the normal table is printed as well.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred) {
        // The key is the registered name alone. The full name would carry suffixes such as
        // iterations:1 or real_time, and the lookups in main would miss it. The accumulated time
        // is in seconds over all iterations: 0.5 s over 10 iterations is stored as 0.05.
        seconds_[run.run_name.function_name] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
        cpuSeconds_[run.run_name.function_name] =
            run.cpu_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Empty when the benchmark did not run, for example because a filter left it out; the summaries
  // then leave out that figure or row.
  std::optional<double> Seconds(const std::string& name) const { return Find(seconds_, name); }
  std::optional<double> CpuSeconds(const std::string& name) const { return Find(cpuSeconds_, name); }

 private:
  static std::optional<double> Find(const std::map<std::string, double>& m, const std::string& name) {
    const auto it = m.find(name);
    if (it == m.end()) {
      return std::nullopt;
    }
    return it->second;
  }

  std::map<std::string, double> seconds_;
  std::map<std::string, double> cpuSeconds_;
};

// Our encoder at these thread counts; 0 is the sequential encoder.
constexpr unsigned kOwnThreads[] = {0, 1, 2, 4};

// Used both to register a benchmark and to look up its result, so the two names cannot drift
// apart. Two threads give a name like OwnDeflateRows/photo_4096_dxt1.dds/threads:2.
std::string OwnDeflateName(const std::string& texture, unsigned threads) {
  return "OwnDeflateRows/" + texture + (threads == 0 ? "/sequential" : "/threads:" + std::to_string(threads));
}

// Removes this program's own option from the arguments and returns its value. If it is given more
// than once, the last one wins.
std::string TakeBenchDir(int& argc, char** argv) {
  std::string folder = SURFEX_BENCH_DIR;
  const std::string option = "--bench-dir=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind(option, 0) == 0) {
      folder = arg.substr(option.size());
    } else {
      // Closes the gap left by a removed option. The write position never passes the read
      // position, so no unread argument is lost: with the folder option first and a filter second,
      // the filter moves to index 1 and argc becomes 2.
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return folder;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the library's check below, which would report the folder option as
  // unrecognized and end the program.
  const std::string folder = TakeBenchDir(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }

  const char* const names[] = {"photo_4096_dxt1.dds",       "photo_4096_dxt5.dds",
                               "photo_1001x777_dxt1.dds",   "photo_1001x777_dxt5.dds",
                               "photo_smooth4096_dxt1.dds", "random_257x131_dxt1.dds",
                               "random_257x131_dxt5.dds"};
  // Held through pointers so that each texture keeps its address when the vector grows; the
  // registered benchmarks store those addresses.
  std::vector<std::unique_ptr<TTexture>> textures;
  for (const char* name : names) {
    if (std::optional<TTexture> texture = LoadTexture(folder, name)) {
      textures.push_back(std::make_unique<TTexture>(std::move(*texture)));
    } else {
      std::fprintf(stderr, "skipping %s/%s: missing or not a DXT1/DXT5 texture\n", folder.c_str(),
                   name);
    }
  }
  if (textures.empty()) {
    std::fprintf(stderr, "no textures in %s\n", folder.c_str());
    return 1;
  }

  for (const auto& texture : textures) {
    const TTexture* t = texture.get();
    benchmark::RegisterBenchmark(("DecodeDXTImage/" + t->name).c_str(), BM_DecodeDXTImage, t)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("GetDXTAlphaKind/" + t->name).c_str(), BM_GetDXTAlphaKind, t)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("DecodeDXTBlock/" + t->name).c_str(),
                                 BM_DecodeBlocks<DecodeDXTBlock>, t)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("DecodeDXTBlockReference/" + t->name).c_str(),
                                 BM_DecodeBlocks<DecodeDXTBlockReference>, t)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("FilterRows/" + t->name).c_str(), BM_FilterRows, t, true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("CopyThenFilterRows/" + t->name).c_str(), BM_FilterRows, t, false)
        ->Unit(benchmark::kMillisecond);
  }
  for (const auto& texture : textures) {
    // Only the photo textures are compressed. The random ones therefore have no deflate time and
    // do not appear in the last two summaries.
    if (texture->name.rfind("photo_", 0) == 0) {
      // Fixed counts keep the slow compression runs short: 4096 x 4096 is 16777216 pixels and runs
      // once, 1001 x 777 is 777777 and runs five times.
      const int iterations = texture->width * texture->height > 4'000'000 ? 1 : 5;
      // Process CPU time includes the work of every thread, and the rates use wall time. Our
      // encoder below is registered with the same settings, so that the two can be compared.
      benchmark::RegisterBenchmark(("DeflateRows/" + texture->name).c_str(), BM_DeflateRows,
                                   texture.get())
          ->Unit(benchmark::kMillisecond)
          ->Iterations(iterations)
          ->MeasureProcessCPUTime()
          ->UseRealTime();
      for (unsigned threads : kOwnThreads) {
        benchmark::RegisterBenchmark(OwnDeflateName(texture->name, threads).c_str(),
                                     BM_OwnDeflateRows, texture.get(), threads)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(iterations)
            ->MeasureProcessCPUTime()
            ->UseRealTime();
      }
      benchmark::RegisterBenchmark(("Conversion/" + texture->name).c_str(), BM_Conversion,
                                   texture.get())
          ->Unit(benchmark::kMillisecond)
          ->Iterations(iterations);
    }
  }

  TRecordingReporter reporter;
  // Returns after all selected benchmarks have finished, so the reporter holds every time that the
  // summaries below read.
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nRows filtered straight from the 32-bit pixels, as a share of the time of the"
              " colours copied out and then filtered:\n");
  for (const auto& texture : textures) {
    const auto fused = reporter.Seconds("FilterRows/" + texture->name);
    const auto twoSteps = reporter.Seconds("CopyThenFilterRows/" + texture->name);
    if (fused && twoSteps && *twoSteps > 0) {
      // A ratio below 1 means the fused filter is faster: 6 ms against 8 ms prints 0.75.
      std::printf("  %-26s fused %7.2f ms, copy + filter %7.2f ms, ratio %.2f\n", texture->name.c_str(),
                  *fused * 1e3, *twoSteps * 1e3, *fused / *twoSteps);
    }
  }

  std::printf("\nShare of decoding in a conversion (time / time of Sub filter + deflate level 7):\n");
  for (const auto& texture : textures) {
    const auto decode = reporter.Seconds("DecodeDXTImage/" + texture->name);
    const auto classify = reporter.Seconds("GetDXTAlphaKind/" + texture->name);
    const auto deflate = reporter.Seconds("DeflateRows/" + texture->name);
    // Classification and whole conversion are optional extras, but without both of these times
    // there is no ratio to print.
    if (decode && deflate && *deflate > 0) {
      std::printf("  %-26s decode %8.2f ms, deflate %9.1f ms, decode/deflate %.4f",
                  texture->name.c_str(), *decode * 1e3, *deflate * 1e3, *decode / *deflate);
      if (classify) {
        std::printf(", (classify + decode)/deflate %.4f", (*classify + *decode) / *deflate);
      }
      if (const auto conversion = reporter.Seconds("Conversion/" + texture->name)) {
        std::printf(", whole conversion/deflate %.3f", *conversion / *deflate);
      }
      std::printf("\n");
    }
  }

  std::printf("\nOur deflate against zlib on the same rows (wall and process CPU time / zlib's):\n");
  for (const auto& texture : textures) {
    const auto zlibWall = reporter.Seconds("DeflateRows/" + texture->name);
    const auto zlibCpu = reporter.CpuSeconds("DeflateRows/" + texture->name);
    // Both zlib times are divisors below, so a texture lacking either one is left out.
    if (!zlibWall || !zlibCpu || *zlibWall <= 0 || *zlibCpu <= 0) continue;
    std::printf("  %-26s zlib %7.1f ms", texture->name.c_str(), *zlibWall * 1e3);
    for (unsigned threads : kOwnThreads) {
      const std::string name = OwnDeflateName(texture->name, threads);
      const auto wall = reporter.Seconds(name);
      const auto cpu = reporter.CpuSeconds(name);
      if (wall && cpu) {
        if (threads == 0) {
          std::printf(" | seq");
        } else {
          std::printf(" | t%u", threads);
        }
        // Wall time shows the gain from threads and CPU time what they cost in total. If zlib
        // takes 1000 ms on both clocks and ours 300 ms wall and 1050 ms CPU, this prints wall 0.30
        // cpu 1.05.
        std::printf(" wall %.2f cpu %.2f", *wall / *zlibWall, *cpu / *zlibCpu);
      }
    }
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
