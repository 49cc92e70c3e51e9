#include <windows.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/run_process.h"
#include "support/run_process_win32.h"

namespace surfex::test {
namespace {

// A temporary file the child inherits as one of its standard handles.
class CaptureFile {
 public:
  explicit CaptureFile(const std::filesystem::path& path) : path_(path) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    handle_ = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create capture file");
  }
  ~CaptureFile() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    ::DeleteFileW(path_.c_str());
  }
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;
  HANDLE handle() const { return handle_; }
  std::string Contents() {
    ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    std::ifstream in(path_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

 private:
  std::filesystem::path path_;
  HANDLE handle_;
};

std::wstring Widen(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

}  // namespace

RunResult RunCommandLine(const std::filesystem::path& program, const std::wstring& commandLine,
                         const std::filesystem::path& workingDir) {
  const std::filesystem::path scratch = std::filesystem::temp_directory_path();
  // Runs started at once from several threads each need their own files.
  static std::atomic<unsigned> runs{0};
  const auto tag = std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount()) + L"-" +
                   std::to_wstring(++runs);
  CaptureFile err(scratch / (L"surfex-stderr-" + tag));
  CaptureFile out(scratch / (L"surfex-stdout-" + tag));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = INVALID_HANDLE_VALUE;
  startup.hStdOutput = out.handle();
  startup.hStdError = err.handle();
  // CreateProcessW may write into the command line it is given.
  std::wstring line = commandLine;
  PROCESS_INFORMATION process{};
  const std::wstring application = std::filesystem::absolute(program).make_preferred().wstring();
  const std::wstring directory = std::filesystem::absolute(workingDir).make_preferred().wstring();
  if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        directory.c_str(), &startup, &process)) {
    throw std::runtime_error("CreateProcessW failed: " + std::to_string(::GetLastError()));
  }
  ::CloseHandle(process.hThread);
  // A run that hangs is ended, and reported as a status no run gives.
  if (::WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.hProcess, 999);
    ::WaitForSingleObject(process.hProcess, INFINITE);
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  RunResult result;
  result.status = static_cast<int>(code);
  result.standardError = err.Contents();
  result.standardOutput = out.Contents();
  return result;
}

RunResult RunProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::filesystem::path& workingDir, RunLimits limits) {
  if (limits.fileSize != 0 || limits.addressSpace != 0) {
    throw std::runtime_error("resource limits are not available on Windows");
  }
  // Every argument in double quotes; the program's rule drops them.
  std::wstring line = L"\"" + std::filesystem::absolute(program).make_preferred().wstring() + L"\"";
  for (const std::string& arg : args) {
    if (arg.find('"') != std::string::npos) throw std::runtime_error("argument holds a quote");
    line += L" \"" + Widen(arg) + L"\"";
  }
  return RunCommandLine(program, line, workingDir);
}

std::string MissingDirectoryText() {
  wchar_t buffer[512] = {};
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             ERROR_PATH_NOT_FOUND, 0, buffer, 512, nullptr);
  while (n > 0 && (buffer[n - 1] <= L' ' || buffer[n - 1] == L'.')) --n;
  const auto text = std::filesystem::path(std::wstring(buffer, n)).u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path MakeTempDirectory() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (unsigned attempt = 0;; ++attempt) {
    const std::wstring name = L"surfex-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(::GetTickCount()) + L"-" + std::to_wstring(attempt);
    const std::filesystem::path path = base / name;
    if (::CreateDirectoryW(path.c_str(), nullptr)) return path;
    if (::GetLastError() != ERROR_ALREADY_EXISTS || attempt > 1000) {
      throw std::runtime_error("cannot create a temporary directory");
    }
  }
}

}  // namespace surfex::test
