// The process on Windows: its command line, read wide, the console events
// that end it and the lock that makes the handler of those events take turns
// with the steps that must not be cut, the table of temporaries the handler
// removes, and what the process knows of its own executable.

#include "platform/process.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "platform/internal.h"
#include "platform/win32/internal.h"

namespace platform {

using win32::AcquireHold;
using win32::LastSeparator;
using win32::NarrowForShow;
using win32::ReleaseHold;

std::vector<std::string> CommandLineArguments(int /*argc*/, char** /*argv*/,
                                              CommandLineSplitter splitter) {
  // The runtime's own argv splits by other rules (backslashes escape quotes
  // there); the command's rules are the splitter's. The line is read wide,
  // so that a name outside the ANSI code page arrives as it was typed
  // whatever the code page; a lone surrogate, which names no file a user
  // could type, becomes U+FFFD.
  const wchar_t* line = GetCommandLineW();
  return splitter(line != nullptr ? NarrowForShow(line, std::wcslen(line)) : "");
}

namespace {

// Ctrl-C, Ctrl-Break and closing the console end the process from a thread
// of the system's, while the main thread may be in the middle of a rename or
// a rewrite in place. This lock makes the two take turns: the main thread
// holds it across each step that must not be cut, and the handler takes it
// for good before it removes the temporaries and ends the process.
SRWLOCK g_guard = SRWLOCK_INIT;

// How deeply the current thread holds the lock. An SRW lock taken twice by
// one thread deadlocks, and holds nest: a journal is removed, say, within
// the hold around the rewrite it protects.
thread_local int g_hold_depth = 0;

// The temporaries in flight, for the handler to remove. They are kept as
// the system paths they were made with, so that the handler converts
// nothing.
TemporarySlots<wchar_t> g_temporaries;

// Whether the process runs in the session of the services, where no user
// ever logs on: a program started by a service, or by a scheduled task that
// runs whether anyone is logged on or not, lives there.
bool InServiceSession() {
  DWORD session = 0;
  return ProcessIdToSessionId(GetCurrentProcessId(), &session) && session == 0;
}

// The thread that runs the command, for the console handler to stop; set
// before the handler is installed. A thread's pseudo handle would name
// whichever thread used it, so this is a real handle of its own.
HANDLE g_main_thread = nullptr;
DWORD g_main_thread_id = 0;

// Stops the main thread where it stands, and returns once it has stopped,
// before the handler ends the process. Windows ends every thread of a
// process at once, but Wine ends each of the others by a signal, which can
// land while one is inside a system call of Wine's own and holds a lock
// there, and leaves it held: a thread that dies in the middle of a request
// to a device, say, leaves a pending completion that Wine then runs on the
// thread ending the process, which waits for that lock for ever. A thread
// stopped by SuspendThread stops only outside those calls, and Wine ends a
// stopped thread without a signal. SuspendThread only asks for the stop;
// GetThreadContext waits until the thread has stopped, on Windows as under
// Wine. The temporaries are removed before, not after: a thread stopped
// on Windows may hold the heap's lock, which removing a file can need,
// while ending the process needs no lock of the process.
void StopMainThread() {
  // The system runs handlers on threads of their own, but a handler called
  // on the main thread must not stop itself.
  if (g_main_thread == nullptr || GetCurrentThreadId() == g_main_thread_id) return;
  if (SuspendThread(g_main_thread) == static_cast<DWORD>(-1)) return;
  CONTEXT context = {};
  context.ContextFlags = CONTEXT_CONTROL;
  GetThreadContext(g_main_thread, &context);
}

// Every console event that ends the process ends it here, as SIGINT, SIGHUP
// and SIGTERM do on POSIX: Ctrl-C, Ctrl-Break, a closed console, a logoff or
// a shutdown. The system waits for a handler only so long (about five
// seconds for a closed console) before it ends the process all the same, so
// a hold that lasts longer than that cannot be kept; the holds are short.
BOOL WINAPI RemoveTemporariesAndExit(DWORD event) {
  // A program that a service started hears the logoff of every user, and
  // the system's own handler lets it run on through them: ending the run
  // here would cut it short for the logoff of someone else. Passed on, the
  // event reaches that handler, which does nothing with it. A shutdown
  // ends every process, there as anywhere, so it is handled here.
  if (event == CTRL_LOGOFF_EVENT && InServiceSession()) return FALSE;
  // Never released: once the temporaries are gone, the main thread must not
  // go on to rename one of them or start the next file.
  AcquireSRWLockExclusive(&g_guard);
  // Each temporary is open in the main thread, shared for deletion; it
  // goes when the process closes that handle.
  g_temporaries.ForEach([](const wchar_t* path) { DeleteFileW(path); });
  StopMainThread();
  // The status the system's own handler would give; no exit handlers run,
  // since the main thread is frozen wherever it stands.
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

namespace win32 {

void AcquireHold() {
  if (g_hold_depth++ == 0) AcquireSRWLockExclusive(&g_guard);
}

void ReleaseHold() {
  if (--g_hold_depth == 0) ReleaseSRWLockExclusive(&g_guard);
}

int TrackTemporary(const std::wstring& path) {
  wchar_t* copy = new (std::nothrow) wchar_t[path.size() + 1];
  if (copy == nullptr) return -1;
  std::wmemcpy(copy, path.c_str(), path.size() + 1);
  const int slot = g_temporaries.Take(copy);
  if (slot < 0) delete[] copy;
  return slot;
}

void UntrackTemporary(int slot) { delete[] g_temporaries.Release(slot); }

}  // namespace win32

void PrepareProcess() {
  // A missing floppy or card must fail the call, not wait for a dialog box.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // Without the handle the handler ends the process as before, with the
  // main thread running.
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_main_thread,
                       THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, 0)) {
    g_main_thread = nullptr;
  }
  g_main_thread_id = GetCurrentThreadId();
  SetConsoleCtrlHandler(RemoveTemporariesAndExit, TRUE);
}

// Only the outermost hold takes the lock, so that an inner one (around the
// creation of a temporary, say) neither deadlocks nor lets the handler in
// while the outer one still needs it kept out.
TerminationHold::TerminationHold() { AcquireHold(); }

TerminationHold::~TerminationHold() { ReleaseHold(); }

void Pause(unsigned milliseconds) { Sleep(milliseconds); }

std::size_t OpenFileLimit() {
  // Handles are limited by memory alone, far past what a batch holds.
  return static_cast<std::size_t>(-1);
}

void PreferLargePages(void* /*buffer*/, std::size_t /*size*/) {
  // Large pages need a privilege that ordinary users lack; there is no hint
  // to give short of that.
}

std::string ExecutableName(const char* argv0) {
  std::wstring wide(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, &wide[0], static_cast<DWORD>(wide.size()));
    if (n == 0) break;
    // A name that fills the buffer may have been cut, without a terminator.
    if (n < wide.size()) {
      const std::string path = NarrowForShow(wide.data(), n);
      const std::string::size_type slash = LastSeparator(path);
      return slash == std::string::npos ? path : path.substr(slash + 1);
    }
    wide.resize(wide.size() * 2);
  }
  const std::string fallback = argv0 != nullptr ? argv0 : "";
  const std::string::size_type slash = LastSeparator(fallback);
  return slash == std::string::npos ? fallback : fallback.substr(slash + 1);
}

std::uint32_t ImageOffset(const void* code_address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(code_address), &module) ||
      module == nullptr) {
    return 0;
  }
  // The module handle is the address the image was loaded at.
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(code_address) -
                                    reinterpret_cast<std::uintptr_t>(module));
}

}  // namespace platform
