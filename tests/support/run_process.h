#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Starting programs and making scratch folders, one implementation per
// platform beside this header.
namespace surfex::test {

struct RunResult {
  int status = -1;
  std::string standardError;
  std::string standardOutput;
};

// Resource caps for a run; 0 leaves a resource alone. Only the POSIX runner
// can set them.
struct RunLimits {
  std::uint64_t fileSize = 0;      // a write past it fails as on a full disk
  std::uint64_t addressSpace = 0;  // allocations past it fail
};

// Runs `program` with `args` (UTF-8) in `workingDir`, capturing its
// standard output and standard error.
RunResult RunProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::filesystem::path& workingDir, RunLimits limits = {});

// The system's text, trimmed, for a name whose directory does not exist.
std::string MissingDirectoryText();

// A new, empty directory under the system's temporary folder.
std::filesystem::path MakeTempDirectory();

}  // namespace surfex::test
