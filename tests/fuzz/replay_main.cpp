// Runs a fuzz target over given inputs without libFuzzer, so that every build
// and compiler, not only the clang one, replays the fixtures and the inputs
// that once found faults. Arguments are files or directories; a directory is
// walked recursively, in name order so that runs compare.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// Every regular file named by `argument` or found below it; false when the
// argument names nothing that can be read, which is a fault of the caller.
bool CollectInputs(const fs::path& argument, std::vector<fs::path>& inputs) {
  std::error_code error;
  if (fs::is_regular_file(argument, error)) {
    inputs.push_back(argument);
    return true;
  }
  if (!fs::is_directory(argument, error)) return false;
  for (fs::recursive_directory_iterator it(argument, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error)) inputs.push_back(it->path());
  }
  return !error;
}

bool ReadInput(const fs::path& path, std::vector<std::uint8_t>& bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!CollectInputs(argv[i], inputs)) {
      std::fprintf(stderr, "replay: cannot read \"%s\"\n", argv[i]);
      return 1;
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "replay: no inputs; give files or directories\n");
    return 1;
  }
  std::sort(inputs.begin(), inputs.end());

  std::vector<std::uint8_t> bytes;
  for (const fs::path& path : inputs) {
    const std::string name = path.generic_string();
    if (!ReadInput(path, bytes)) {
      std::fprintf(stderr, "replay: cannot read \"%s\"\n", name.c_str());
      return 1;
    }
    // Named before it runs, so that a crash inside points at its input.
    std::printf("replay: %s (%zu bytes)\n", name.c_str(), bytes.size());
    std::fflush(stdout);
    // A heap block of exactly the input's size, as libFuzzer hands it over,
    // so that a sanitizer sees a read past its end (and never a null
    // pointer, even for no bytes).
    const auto input = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), input.get());
    try {
      LLVMFuzzerTestOneInput(input.get(), bytes.size());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "replay: %s: exception escaped: %s\n", name.c_str(), e.what());
      return 1;
    } catch (...) {
      std::fprintf(stderr, "replay: %s: exception escaped\n", name.c_str());
      return 1;
    }
  }
  std::printf("replay: %zu input%s, no faults\n", inputs.size(), inputs.size() == 1 ? "" : "s");
  return 0;
}
