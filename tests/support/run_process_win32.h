#pragma once

#include <filesystem>
#include <string>

#include "support/run_process.h"

namespace surfex::test {

// Starts `program` with exactly `commandLine` as its command line, program
// name included, in `workingDir`.
RunResult RunCommandLine(const std::filesystem::path& program, const std::wstring& commandLine,
                         const std::filesystem::path& workingDir);

}  // namespace surfex::test
