#pragma once

// Inputs made to be hard, or cheap, for the parallel encoder, shared by the
// benchmarks that measure it against zlib: each is a stream of rows, a
// filter byte and then the row's bytes, fed piece by piece as the PNG
// writer feeds them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

namespace surfex::bench {

using Bytes = std::vector<std::uint8_t>;

// Wall and CPU time (all of the process's threads) of one call, in seconds.
struct TTimes {
  double wall = 0;
  double cpu = 0;
};

template <typename TRun>
TTimes Time(TRun&& run) {
  const auto wall0 = std::chrono::steady_clock::now();
  const std::clock_t cpu0 = std::clock();
  run();
  const std::clock_t cpu1 = std::clock();
  const auto wall1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(wall1 - wall0).count(), static_cast<double>(cpu1 - cpu0) / CLOCKS_PER_SEC};
}

struct TInput {
  std::string name;
  std::string what;
  Bytes rows;  // filter bytes included
  std::size_t rowBytes = 0;
  int repeat = 1;  // streams per timed run, for the small inputs
};

// The pieces the writer would feed: each filter byte, then its row.
std::vector<std::size_t> Pieces(const TInput& in);

// zlib at level 7 (window bits 15, memory level 8), fed the same pieces,
// set up for every stream as a conversion would set it up.
Bytes Zlib(std::span<const std::uint8_t> input, const std::vector<std::size_t>& pieces);

// Our encoder as a conversion runs it: the sequential one for one thread.
Bytes Ours(std::span<const std::uint8_t> input, const std::vector<std::size_t>& pieces, unsigned threads);

// The Sub-filtered RGB rows of a texture (up to `rows` of them) without
// their filter bytes, a body for AsRows; empty where the file cannot be
// read.
Bytes TextureBody(const std::string& path, std::int32_t rows, std::size_t& rowBytes);

// Lays `body` out as rows of `rowBytes` with their filter bytes.
TInput AsRows(std::string name, std::string what, const Bytes& body, std::size_t rowBytes, int repeat = 1);

// The hard inputs, then the cheap ones; the photo rows where `benchDir`
// holds the textures.
std::vector<TInput> AdversarialInputs(const std::string& benchDir);

// Inputs on which the match finder's linked chains decide the sequential
// encoder's time, each long enough for the parser to drop old input (and
// move the finder's positions down) several times.
std::vector<TInput> FinderInputs();

}  // namespace surfex::bench
