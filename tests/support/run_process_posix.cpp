#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "support/run_process.h"

namespace surfex::test {
namespace {

std::string ReadAndRemove(const char* name) {
  std::ifstream in(name, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  ::unlink(name);
  return text;
}

// rlim_t has 32 bits on i386; a cap past it is no cap there.
rlim_t AsLimit(std::uint64_t bytes) {
  return std::in_range<rlim_t>(bytes) ? static_cast<rlim_t>(bytes) : RLIM_INFINITY;
}

}  // namespace

RunResult RunProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::filesystem::path& workingDir, RunLimits limits) {
  char errName[] = "/tmp/surfex-stderr-XXXXXX";
  char outName[] = "/tmp/surfex-stdout-XXXXXX";
  const int errFd = ::mkstemp(errName);
  const int outFd = ::mkstemp(outName);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(workingDir.c_str()) != 0) ::_exit(127);
    if (limits.fileSize != 0) {
      // SIGXFSZ keeps its default action: the converter itself must turn an
      // oversize write into a report.
      const struct rlimit limit = {AsLimit(limits.fileSize), AsLimit(limits.fileSize)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (limits.addressSpace != 0) {
      const struct rlimit limit = {AsLimit(limits.addressSpace), AsLimit(limits.addressSpace)};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    ::dup2(errFd, STDERR_FILENO);
    ::dup2(outFd, STDOUT_FILENO);
    std::vector<char*> argv;
    std::string name = program.string();
    argv.push_back(name.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(name.c_str(), argv.data());
    ::_exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  RunResult result;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  ::close(errFd);
  ::close(outFd);
  result.standardError = ReadAndRemove(errName);
  result.standardOutput = ReadAndRemove(outName);
  return result;
}

std::string MissingDirectoryText() { return std::strerror(ENOENT); }

std::filesystem::path MakeTempDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "surfex-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace surfex::test
