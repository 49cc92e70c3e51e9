/*
 * Exercises the platform layer against real Windows state: files in temporary directories, the
 * process's current directory and affinity mask, loaded modules and heap pages. Tests that change
 * process-wide state save the old value and put it back, because later tests in the same process
 * would inherit it. The global operator new is replaced by one that can fail at a chosen
 * allocation; one stream test arms its counter in a loop and disarms it before checking anything.
 * The output stream tests judge a save by the bytes under the final name and by what else is left
 * in the directory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "platform/checked_memory.h"
#include "platform/exceptions.h"
#include "platform/streams.h"
#include "platform/system.h"
#include "win32/win32_test_support.h"

// Allocations this program may still make before one fails; negative
// while no test asks for a failure.
std::atomic<long> allocationsBeforeFailure{-1};

// The run-time's own allocator does the work; only the count is added.
void* operator new(std::size_t size) {
  // The test on the old value makes this a countdown: set to 2, two allocations succeed and the
  // third finds 0 and throws. That last step leaves -1, so a single allocation fails and those
  // made while the exception unwinds succeed again.
  if (allocationsBeforeFailure.load() >= 0 && allocationsBeforeFailure.fetch_sub(1) == 0) throw std::bad_alloc();
  // The aligned overload is not replaced here, so calling it avoids recursing into this function.
  return ::operator new(size, std::align_val_t{__STDCPP_DEFAULT_NEW_ALIGNMENT__});
}
// Memory from the aligned operator new has to go back through the aligned operator delete, so both
// unaligned forms forward to it.
void operator delete(void* memory) noexcept {
  ::operator delete(memory, std::align_val_t{__STDCPP_DEFAULT_NEW_ALIGNMENT__});
}
void operator delete(void* memory, std::size_t) noexcept {
  ::operator delete(memory, std::align_val_t{__STDCPP_DEFAULT_NEW_ALIGNMENT__});
}

namespace surfex {
namespace {

using test::TempDir;
using test::Utf8;

TEST(Win32FileExistsTest, FollowsTheRule) {
  TempDir dir;
  test::WriteFileBytes(dir / "file.bmp", {1, 2, 3});
  std::filesystem::create_directory(dir / "sub.bmp");
  // Nothing else in the test creates held.bmp. A file that another handle holds exclusively must
  // still count as existing.
  test::ExclusiveOpen held(dir / "held.bmp");
  ASSERT_TRUE(held.ok());

  EXPECT_TRUE(FileExists(Utf8(dir / "file.bmp")));
  EXPECT_TRUE(FileExists(Utf8(dir / "held.bmp")));
  EXPECT_FALSE(FileExists(""));
  EXPECT_FALSE(FileExists(Utf8(dir / "sub.bmp")));
  EXPECT_FALSE(FileExists(Utf8(dir / "missing.bmp")));
  EXPECT_FALSE(FileExists(Utf8(dir / "missing" / "file.bmp")));
  // Windows does not allow < or > in a file name, so this lookup fails as an invalid name rather
  // than a missing file, and the answer must still be false.
  EXPECT_FALSE(FileExists(Utf8(dir / "a<b>.bmp")));
}

TEST(Win32FileExistsTest, NamesOutsideTheCodePages) {
  TempDir dir;
  // The last character lies outside the 16-bit range: a surrogate pair in UTF-16 and four bytes in
  // UTF-8, so the conversion has to join the two units.
  const std::wstring name = L"\u56FE\u50CF-\u0416-\U0001F600.bmp";
  test::WriteFileBytes(dir.path() / name, {1});
  EXPECT_TRUE(FileExists(Utf8(dir.path() / name)));
}

TEST(Win32CurrentDirTest, DriveRootKeepsItsSeparator) {
  const auto previous = std::filesystem::current_path();
  ASSERT_TRUE(::SetCurrentDirectoryW(L"C:\\"));
  // At a drive root the backslash is part of the meaning: "C:" alone names the current directory
  // on that drive.
  EXPECT_EQ(GetCurrentDir(), "C:\\");
  std::filesystem::current_path(previous);
  TempDir dir;
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(GetCurrentDir(), Utf8(dir.path()));
  // The test never creates x, so the ".." has to be resolved on the text of the path and not by
  // visiting the directory.
  EXPECT_EQ(ExpandFileName("x\\..\\pic.png"), Utf8(dir / "pic.png"));
  // Windows will not remove a directory that is a process's current one, so it is left before dir
  // goes out of scope.
  std::filesystem::current_path(previous);
}

// A directory name longer than the MAX_PATH units the getter first offers
// must come back whole, not cut to the first buffer.
TEST(Win32CurrentDirTest, NamePastTheOldPathLimitComesBackWhole) {
  TempDir dir;
  std::wstring deep = dir.path().wstring();
  std::vector<std::wstring> made;
  // Each level adds 51 units, a backslash and 50 letters. From a 60-unit temporary path, seven
  // levels give 417, still under 420, so an eighth is made and the path ends at 468.
  while (deep.size() < 420) {
    deep += L"\\" + std::wstring(50, L'd');
    made.push_back(L"\\\\?\\" + deep);
    ASSERT_TRUE(::CreateDirectoryW(made.back().c_str(), nullptr)) << ::GetLastError();
  }
  const auto previous = std::filesystem::current_path();
  ASSERT_TRUE(::SetCurrentDirectoryW(made.back().c_str())) << ::GetLastError();
  // Both results depend on the current directory, so they are taken before it is restored; it must
  // be restored before the deepest directory can be removed.
  const std::string current = GetCurrentDir();
  const std::string expanded = ExpandFileName("pic.png");
  std::filesystem::current_path(previous);
  // RemoveDirectoryW takes only empty directories, so the deepest goes first.
  for (auto it = made.rbegin(); it != made.rend(); ++it) ::RemoveDirectoryW(it->c_str());

  EXPECT_EQ(current, Utf8(deep));
  EXPECT_EQ(expanded, Utf8(deep) + "\\pic.png");
  EXPECT_GT(current.size(), 400u);
}

TEST(Win32SysErrorMessageTest, IsTheSystemsTextTrimmed) {
  EXPECT_EQ(SysErrorMessage(ERROR_FILE_NOT_FOUND), test::SystemText(ERROR_FILE_NOT_FOUND));
  const std::string text = SysErrorMessage(ERROR_ACCESS_DENIED);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '.');
  // Rules out a trailing space, carriage return or line feed. The cast matters for translated
  // messages, where a UTF-8 byte of 0x80 or more would be negative as a signed char.
  EXPECT_GT(static_cast<unsigned char>(text.back()), ' ');
}

TEST(Win32FileStreamTest, HeldOutputCannotBeCreated) {
  TempDir dir;
  test::WriteFileBytes(dir / "pic.png", {7, 7});
  {
    test::ExclusiveOpen held(dir / "pic.png");
    ASSERT_TRUE(held.ok());
    try {
      TFileStream stream(Utf8(dir / "pic.png"), std::nullopt);
      FAIL() << "no failure raised";
    } catch (const EFCreateError& e) {
      EXPECT_EQ(e.Message(), "Cannot create file \"" + Utf8(dir / "pic.png") + "\". " +
                                 test::SystemText(ERROR_SHARING_VIOLATION));
    }
  }
  // Read after held has gone out of scope, since its exclusive open would block this read too.
  EXPECT_EQ(test::ReadFileBytes(dir / "pic.png"), (test::Bytes{7, 7}));
}

std::vector<std::filesystem::path> Entries(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir)) entries.push_back(e.path());
  // directory_iterator gives no fixed order, so sorting lets the result be compared with an
  // expected list.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The old file stays as it was until the new one is closed and takes its
// name; a discarded stream removes only its new file.
TEST(Win32FileStreamTest, ReplacesTheOldFileOnlyWhenClosed) {
  TempDir dir;
  const auto path = dir / "part.png";
  // The old content is much longer than the new, so writing over it in place would show, either as
  // a changed start or as 997 old bytes left behind.
  test::WriteFileBytes(path, test::Bytes(1000, 0x55));
  const std::uint8_t bytes[3] = {1, 2, 3};
  {
    TFileStream stream(Utf8(path), std::nullopt);
    stream.Write(bytes);
    EXPECT_EQ(test::ReadFileBytes(path), test::Bytes(1000, 0x55));
    // The old file and the one being written, which has a name of its own until Close.
    EXPECT_EQ(Entries(dir.path()).size(), 2u);
    stream.Discard();
  }
  EXPECT_EQ(test::ReadFileBytes(path), test::Bytes(1000, 0x55));
  EXPECT_EQ(Entries(dir.path()), std::vector<std::filesystem::path>{path});
  TFileStream stream(Utf8(path), std::nullopt);
  stream.Write(bytes);
  stream.Close();
  EXPECT_EQ(test::ReadFileBytes(path), (test::Bytes{1, 2, 3}));
  EXPECT_EQ(Entries(dir.path()), std::vector<std::filesystem::path>{path});
}

// Another program that opens the output while the new file is written keeps
// it from being replaced: the report gives the system's text, and the new
// file goes.
TEST(Win32FileStreamTest, OutputHeldAtTheEndIsNotReplaced) {
  TempDir dir;
  const auto path = dir / "pic.png";
  test::WriteFileBytes(path, {7, 7});
  // Opened before the file is held, so the constructor succeeds and the failure has to come from
  // Close.
  TFileStream stream(Utf8(path), std::nullopt);
  const std::uint8_t bytes[3] = {1, 2, 3};
  stream.Write(bytes);
  {
    test::ExclusiveOpen held(path);
    ASSERT_TRUE(held.ok());
    try {
      stream.Close();
      FAIL() << "no failure raised";
    } catch (const EFCreateError& e) {
      const std::string prefix = "Cannot create file \"" + Utf8(path) + "\". ";
      // The system may report the blocked replacement with either code, so both texts are
      // accepted.
      EXPECT_TRUE(e.Message() == prefix + test::SystemText(ERROR_SHARING_VIOLATION) ||
                  e.Message() == prefix + test::SystemText(ERROR_ACCESS_DENIED))
          << e.Message();
    }
  }
  EXPECT_EQ(test::ReadFileBytes(path), (test::Bytes{7, 7}));
  // stream is still in scope here, so the failed Close itself must have removed the new file; its
  // destructor has not run yet.
  EXPECT_EQ(Entries(dir.path()), std::vector<std::filesystem::path>{path});
}

// Memory running out at any allocation of a save leaves the old file as it
// was and no new file beside it, from the moment the new file exists.
TEST(Win32FileStreamTest, AllocationFailureAnywhereLeavesNoNewFile) {
  TempDir dir;
  const auto path = dir / "pic.png";
  test::WriteFileBytes(path, {7, 7});
  // Built before the counter is armed, so that the counted allocations belong to the save.
  const std::string name = Utf8(path);
  const std::uint8_t bytes[3] = {1, 2, 3};
  bool saved = false;
  long failing = 0;
  // Each pass lets one more allocation through. If a save makes three and reports every failure,
  // passes 0, 1 and 2 fail, pass 3 saves, and failing ends at 4 because the increment still runs.
  // The limit ends the loop if no pass ever succeeds.
  for (; !saved && failing < 10000; ++failing) {
    allocationsBeforeFailure = failing;
    try {
      TFileStream stream(name, std::nullopt);
      stream.Write(bytes);
      stream.Close();
      saved = true;
    } catch (const std::bad_alloc&) {
    }
    // Disarmed before the checks, which allocate themselves: after a successful pass the count may
    // stand at 0, and the next allocation would throw.
    allocationsBeforeFailure = -1;
    ASSERT_EQ(Entries(dir.path()), std::vector<std::filesystem::path>{path}) << "allocation " << failing;
    if (!saved) {
      ASSERT_EQ(test::ReadFileBytes(path), (test::Bytes{7, 7})) << "allocation " << failing;
    }
  }
  EXPECT_TRUE(saved);
  // A save that never met a failure would succeed on pass 0 and leave failing at 1.
  EXPECT_GT(failing, 1) << "no allocation was failed";
  EXPECT_EQ(test::ReadFileBytes(path), (test::Bytes{1, 2, 3}));
}

TEST(Win32FileStreamTest, RefusesToTruncateTheInputThroughAnyName) {
  TempDir dir;
  const auto path = dir / "pic.png";
  test::WriteFileBytes(path, {9, 9, 9});
  // A hard link is a second name for the same file, so comparing paths would not reveal that the
  // output is the input. The identity must match through both names and differ for another object.
  ASSERT_TRUE(::CreateHardLinkW((dir / "alias.png").c_str(), path.c_str(), nullptr));
  const auto identity = GetFileIdentity(Utf8(path));
  ASSERT_TRUE(identity);
  EXPECT_EQ(GetFileIdentity(Utf8(dir / "alias.png")), identity);
  EXPECT_NE(GetFileIdentity(Utf8(dir.path())), identity);
  EXPECT_THROW(TFileStream(Utf8(dir / "alias.png"), identity), EFCreateError);
  EXPECT_EQ(test::ReadFileBytes(path), (test::Bytes{9, 9, 9}));
}

TEST(Win32MemoryStreamTest, ReadsWhileOthersReadButNotWhileTheyWrite) {
  TempDir dir;
  const auto path = dir / "data.bmp";
  test::WriteFileBytes(path, {1, 2, 3});
  const HANDLE reader = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  TMemoryStream stream;
  EXPECT_NO_THROW(stream.LoadFromFile(Utf8(path)));
  EXPECT_EQ(stream.Size(), 3u);
  ::CloseHandle(reader);
  // This handle shares both reading and writing, so the refusal below must come from the sharing
  // that LoadFromFile itself asks for, which does not admit a writer.
  const HANDLE writer = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_THROW(stream.LoadFromFile(Utf8(path)), EFOpenError);
  ::CloseHandle(writer);
  EXPECT_THROW(stream.LoadFromFile(Utf8(dir.path())), EFOpenError);
}

TEST(Win32MemoryTest, SizesPastTheAddressSpaceAreRefused) {
  if (sizeof(void*) == 4) {
    // Past what a 32-bit pointer difference can span.
    EXPECT_THROW(AllocateZeroed(std::uint64_t{3} << 30), EOutOfMemory);
    // Cut to a 32-bit size this would become 0, so the request has to be checked at its full
    // 64-bit width.
    EXPECT_THROW(AllocateZeroed(std::uint64_t{1} << 32), EOutOfMemory);
  } else {
    // Past any 64-bit address space Windows gives a process (128 TiB).
    EXPECT_THROW(AllocateZeroed(std::uint64_t{1} << 48), EOutOfMemory);
    EXPECT_THROW(AllocateZeroed(std::uint64_t{1} << 63), EOutOfMemory);
  }
}

TEST(Win32UsableProcessorCountTest, FollowsTheProcessAffinityMask) {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system));
  // Keeps the lowest set bit: for a mask of 1100, the complement plus one ends in 0100, and the
  // two share just 0100. The process may not be allowed processor 0, so a fixed mask of 1 could be
  // rejected.
  const DWORD_PTR lowest = process & (~process + 1);
  ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), lowest));
  const unsigned narrowed = UsableProcessorCount();
  // The full mask is restored before the count is checked, so a wrong count does not leave the
  // process on one processor.
  ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), process));
  EXPECT_EQ(narrowed, 1u);
  unsigned all = 0;
  // Each step clears the lowest set bit, so 1100 goes to 1000 and then 0, giving 2. The call below
  // must read the mask afresh, not repeat the narrowed count.
  for (DWORD_PTR m = process; m != 0; m &= m - 1) ++all;
  EXPECT_EQ(UsableProcessorCount(), all);
}

TEST(Win32ModuleTest, CodeAddressesAreFoundInTheirModule) {
  const auto self = LocateCodeAddress(reinterpret_cast<const void*>(&LocateCodeAddress));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->fileName, "win32_platform_test.exe");
  // A module handle is the module's load address, so the expected offset is relative to it and
  // does not depend on where the program was loaded.
  const auto base = reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr));
  EXPECT_EQ(self->offset, reinterpret_cast<std::uintptr_t>(&LocateCodeAddress) - base);
  EXPECT_EQ(ExecutableFileName(), "win32_platform_test.exe");
  const auto kernel = LocateCodeAddress(reinterpret_cast<const void*>(&::GetTickCount));
  ASSERT_TRUE(kernel);
  EXPECT_EQ(kernel->fileName, "kernel32.dll");
  EXPECT_FALSE(LocateCodeAddress(nullptr));
  // A readable address that lies in no module must give no result, just as null does.
  int onTheStack = 0;
  EXPECT_FALSE(LocateCodeAddress(&onTheStack));
}

// The heap's memory given back in the middle of a block: the bytes of the
// partial pages at the edges are kept, the pages can be written again, and
// the heap frees the block as before.
TEST(Win32ReleasePagesTest, EdgesAreKeptAndThePagesStayUsable) {
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  const std::size_t page = info.dwPageSize;
  const std::size_t bytes = 64 * page;
  TByteBuffer buffer = AllocateZeroed(bytes);
  std::fill_n(buffer.get(), bytes, std::uint8_t{0x5A});
  std::uint8_t* const start = buffer.get() + 100;
  const std::size_t length = bytes - 200;
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  // The start is rounded up and the end down, leaving the whole pages inside the range. With
  // 4096-byte pages and a buffer at 65552, start is 65652 and begin 69632; the range ends at
  // 327596 and end is 323584. The first 4080 and last 4112 bytes of the buffer must then survive.
  const std::uintptr_t begin = (address + page - 1) / page * page;
  const std::uintptr_t end = (address + length) / page * page;
  ReleasePages(start, length);
  const auto* const edgeEnd = reinterpret_cast<const std::uint8_t*>(begin);
  const auto* const edgeStart = reinterpret_cast<const std::uint8_t*>(end);
  const std::uint8_t* const first = buffer.get();
  const std::uint8_t* const last = buffer.get() + bytes;
  EXPECT_TRUE(std::all_of(first, edgeEnd, [](std::uint8_t b) { return b == 0x5A; }));
  EXPECT_TRUE(std::all_of(edgeStart, last, [](std::uint8_t b) { return b == 0x5A; }));
  // Writes across the released pages as well. What they hold before this is not checked, just that
  // they take new bytes and keep them.
  std::fill_n(buffer.get(), bytes, std::uint8_t{0x3C});
  EXPECT_TRUE(std::all_of(buffer.get(), buffer.get() + bytes, [](std::uint8_t b) { return b == 0x3C; }));
}

}  // namespace
}  // namespace surfex
