#pragma once

#include <windows.h>

// Private to win32/: holding the console's interruptions while the file
// stream does what must not be cut short.
namespace surfex {

// While one exists, Ctrl-C, Ctrl-Break and the console closing wait; when
// it goes they act as usual (RemoveOnInterruption). One at a time, on the
// thread that made it.
class THeldInterruptions {
 public:
  THeldInterruptions();
  ~THeldInterruptions();
  THeldInterruptions(const THeldInterruptions&) = delete;
  THeldInterruptions& operator=(const THeldInterruptions&) = delete;
};

// The console handler the program installs, on the first RemoveOnInterruption
// or THeldInterruptions: waits while interruptions are held, removes the
// file RemoveOnInterruption names, and returns FALSE so that the system's
// handler ends the process. Tests call it as the system does, on a thread
// of its own, where Wine gives them no console to send an event through.
BOOL WINAPI HandleConsoleEvent(DWORD event);

}  // namespace surfex
