// The platform layer on Windows, through the wide ("W") calls of kernel32.
//
// The command's strings are UTF-8 bytes, as on POSIX; they become UTF-16 here,
// at the boundary, and names from the system become UTF-8 again. Every file
// call takes a full path behind "\\?\", which the system passes on as it
// stands: no code page stands between a name and its file (the manifest's
// UTF-8 code page is then no longer needed for names), no MAX_PATH limit
// applies, and "con.tex", "nul .tex" or "m.tex." name files of those names,
// not a device or another file, as they do on Linux.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which the security API needs to have seen.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <vector>

#include "platform/internal.h"
#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace platform {

namespace {

// The code of the last failed call.
int LastError() { return ErrorCode(static_cast<int>(GetLastError())); }

HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string::size_type LastSeparator(const std::string& path) { return path.find_last_of("\\/"); }

// ReadFile and WriteFile take a 32-bit count; larger requests go in pieces.
constexpr std::size_t kMaxRequest = std::size_t{1} << 30;

DWORD RequestSize(std::size_t size) {
  return static_cast<DWORD>(size < kMaxRequest ? size : kMaxRequest);
}

// The attributes the directory search passes over, besides directories.
// 0x8 marked a volume label in the directory entries of old file systems;
// no Windows header names it any more, but the search may still report it.
constexpr DWORD kVolumeLabel = 0x8;

// The piece a copy within the process moves at a time.
constexpr std::size_t kCopyBuffer = 256 * 1024;

// A quota that runs out, which mingw's headers do not name.
constexpr int kDiskQuotaExceeded = 1295;

// A path whose resolution met a link it was told not to follow, nor named.
constexpr DWORD kStoppedOnSymlink = 681;

// The user the process runs as, read from its token once: the owner and the
// only user of a journal, and the one a journal found on the disk must
// belong to.
class ProcessUser {
 public:
  static const ProcessUser& Get() {
    static const ProcessUser user;
    return user;
  }
  ProcessUser(const ProcessUser&) = delete;
  ProcessUser& operator=(const ProcessUser&) = delete;

  /// The user's SID, or null when the token could not be read.
  PSID sid() const {
    if (error_ != 0) return nullptr;
    return reinterpret_cast<const TOKEN_USER*>(buffer_.data())->User.Sid;
  }
  DWORD error() const { return error_; }

 private:
  ProcessUser() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      error_ = GetLastError();
      return;
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    buffer_.resize(size);
    const bool got =
        size > 0 && GetTokenInformation(token, TokenUser, buffer_.data(), size, &size) != 0;
    if (!got) error_ = GetLastError() != 0 ? GetLastError() : ERROR_INVALID_HANDLE;
    CloseHandle(token);
  }

  std::vector<unsigned char> buffer_;
  DWORD error_ = 0;
};

}  // namespace

namespace win32 {

bool Widen(const std::string& utf8, std::wstring* wide) {
  wide->clear();
  if (utf8.empty()) return true;
  // A NUL would end the name early at the system's side, naming another file.
  if (utf8.find('\0') != std::string::npos || utf8.size() > 0x7FFFFFFF) return false;
  const int size = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (n <= 0) return false;
  wide->resize(static_cast<std::size_t>(n));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, &(*wide)[0], n) == n;
}

bool Narrow(const std::wstring& wide, std::string* utf8) {
  utf8->clear();
  if (wide.empty()) return true;
  if (wide.size() > 0x7FFFFFFF) return false;
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, nullptr, 0,
                                    nullptr, nullptr);
  if (n <= 0) return false;
  utf8->resize(static_cast<std::size_t>(n));
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, &(*utf8)[0], n,
                             nullptr, nullptr) == n;
}

}  // namespace win32

namespace {

using win32::Narrow;
using win32::Widen;

// UTF-16 to UTF-8 for text that is shown, not used as a name: a lone
// surrogate becomes U+FFFD instead of failing.
std::string NarrowForShow(const wchar_t* wide, std::size_t size) {
  if (size == 0 || size > 0x7FFFFFFF) return std::string();
  const int length = static_cast<int>(size);
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, length, &out[0], n, nullptr, nullptr);
  return out;
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
  return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

// A path the system already takes as it stands, or a device's.
bool IsVerbatim(const std::wstring& path) {
  return StartsWith(path, L"\\\\?\\") || StartsWith(path, L"\\\\.\\") ||
         StartsWith(path, L"\\??\\");
}

// GetFullPathNameW of `path`, or false with the system's error.
bool SystemFullPath(const std::wstring& path, std::wstring* full) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), &buffer[0], nullptr);
    if (n == 0) return false;
    if (n < buffer.size()) {
      buffer.resize(n);
      *full = std::move(buffer);
      return true;
    }
    buffer.resize(n);
  }
}

// The directories a walk through subdirectories has entered, the one it
// stands in last. Windows keeps no working directory by a verbatim path, and
// entering "com1" or "old." by name would open the device or lose the dot,
// so the walk never moves the process's working directory: a relative name
// is joined to the last path here instead. Each is held open without
// sharing deletion, so that nobody can rename or remove it, or put a link
// in its place, while the walk stands in it or below.
struct Entered {
  std::wstring path;
  HANDLE pin = INVALID_HANDLE_VALUE;
};
std::vector<Entered> g_entered;

bool IsRelative(const std::wstring& path) {
  return !path.empty() && path[0] != L'\\' && path[0] != L'/' &&
         !(path.size() >= 2 && path[1] == L':');
}

}  // namespace

namespace win32 {

std::wstring InDirectory(const std::wstring& base, const std::wstring& relative) {
  // The names that stay however far ".." goes: the volume ("\\?\C:") or
  // the share ("\\?\UNC\server\share").
  std::wstring joined = base;
  while (joined.size() > 4 && joined.back() == L'\\') joined.pop_back();
  std::size_t floor = joined.find(L'\\', 4);
  if (StartsWith(joined, L"\\\\?\\UNC\\")) {
    floor = joined.find(L'\\', 8);
    if (floor != std::wstring::npos) floor = joined.find(L'\\', floor + 1);
  }
  if (floor == std::wstring::npos) floor = joined.size();
  for (std::size_t at = 0; at <= relative.size();) {
    std::size_t end = relative.find_first_of(L"\\/", at);
    if (end == std::wstring::npos) end = relative.size();
    const std::wstring name = relative.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == L".") continue;
    if (name == L"..") {
      const std::size_t last = joined.find_last_of(L'\\');
      if (last != std::wstring::npos && last >= floor) joined.resize(last);
      continue;
    }
    joined += L'\\';
    joined += name;
  }
  // Without its separator a volume's root ("\\?\C:") names the volume's
  // device, and a share's root is no directory either.
  if (joined.size() <= floor) joined += L'\\';
  return joined;
}

int FullPath(const std::string& path, std::wstring* full) {
  std::wstring wide;
  if (!Widen(path, &wide)) return ErrorCode(ERROR_INVALID_NAME);
  if (IsVerbatim(wide)) {
    *full = std::move(wide);
    return 0;
  }
  // A relative path lies in the directory the walk stands in, by its
  // verbatim path, or else in the working directory: joined name by name,
  // so that a directory on the way named "old." or "com1" is that
  // directory, as it is on Linux, and not what GetFullPathNameW makes of it.
  if (wide.empty() || IsRelative(wide)) {
    if (!g_entered.empty()) {
      *full = InDirectory(g_entered.back().path, wide);
      return 0;
    }
    std::wstring here;
    if (!SystemFullPath(L".", &here)) return LastError();
    *full = InDirectory(VerbatimPath(here), wide);
    return 0;
  }
  // So is a full path, from its volume ("C:\") or its share
  // ("\\server\share"): the system's own rules would read it otherwise.
  const auto separator = [&wide](std::size_t at) {
    return at < wide.size() && (wide[at] == L'\\' || wide[at] == L'/');
  };
  if (wide.size() >= 3 && wide[1] == L':' && separator(2)) {
    *full = InDirectory(L"\\\\?\\" + wide.substr(0, 2) + L"\\", wide.substr(3));
    return 0;
  }
  if (separator(0) && separator(1) && wide.size() > 2 && wide[2] != L'?' && wide[2] != L'.') {
    const std::size_t server_end = wide.find_first_of(L"\\/", 2);
    const std::size_t share_end =
        server_end == std::wstring::npos ? server_end : wide.find_first_of(L"\\/", server_end + 1);
    if (server_end != std::wstring::npos && server_end > 2 && share_end != server_end + 1) {
      const std::wstring share =
          L"\\\\?\\UNC\\" + wide.substr(2, server_end - 2) + L"\\" +
          wide.substr(server_end + 1, share_end == std::wstring::npos ? std::wstring::npos
                                                                      : share_end - server_end - 1);
      *full = InDirectory(
          share, share_end == std::wstring::npos ? std::wstring() : wide.substr(share_end + 1));
      return 0;
    }
  }
  // Only the directory part goes through GetFullPathNameW, which would
  // also turn a last name of "con.tex" into the console and drop the
  // trailing dots and spaces of "m.tex. "; the last name is a name of the
  // directory as it stands, as it is on Linux.
  std::wstring dir;
  std::wstring name;
  const std::wstring::size_type slash = wide.find_last_of(L"\\/");
  if (slash != std::wstring::npos) {
    dir = wide.substr(0, slash + 1);
    name = wide.substr(slash + 1);
  } else if (wide.size() >= 2 && wide[1] == L':') {
    dir = wide.substr(0, 2);  // "C:name" lies in the working directory of drive C
    name = wide.substr(2);
  } else {
    dir = L".";
    name = wide;
  }
  // A path that ends in a separator, "." or ".." names a directory, which
  // the system resolves whole.
  if (name.empty() || name == L"." || name == L"..") {
    dir = wide;
    name.clear();
  }
  std::wstring made;
  if (!SystemFullPath(dir, &made)) return LastError();
  if (!name.empty()) {
    if (made.empty() || made.back() != L'\\') made += L'\\';
    made += name;
  }
  *full = std::move(made);
  return 0;
}

std::wstring VerbatimPath(const std::wstring& full) {
  if (IsVerbatim(full)) return full;
  if (StartsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// A link whose target is gone, one that loops, one whose kind of reparse
// point no driver here can follow, or one that leads through something
// that is no directory, is passed over, as Linux passes over a dangling
// or looping symbolic link; anything else that stops the look fails it.
int ClassifyLinkTarget(DWORD open_error, DWORD target_attributes, bool* file) {
  *file = false;
  switch (open_error) {
    case ERROR_SUCCESS:
      *file = (target_attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_CANT_ACCESS_FILE:
    case kStoppedOnSymlink:
      return 0;
    default:
      return ErrorCode(static_cast<int>(open_error));
  }
}

bool RenameWouldLose(DWORD attributes, bool extra_streams) {
  return (attributes & (FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_COMPRESSED)) != 0 ||
         extra_streams;
}

}  // namespace win32

namespace {

// The path every file call takes for `path`: full, in UTF-16, and verbatim.
// Returns 0 or an error code; a path that is no UTF-8 cannot name a
// Windows file and is an invalid name (3).
int SystemPath(const std::string& path, std::wstring* system_path) {
  std::wstring full;
  if (const int code = win32::FullPath(path, &full)) return code;
  *system_path = win32::VerbatimPath(full);
  return 0;
}

// Opens what `system_path` leads to, links followed, for its attributes
// alone. Returns 0 with them in `*attributes`, or the system's error.
DWORD LookThrough(const std::wstring& system_path, DWORD* attributes) {
  const HANDLE handle = CreateFileW(system_path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  BY_HANDLE_FILE_INFORMATION info;
  DWORD error = ERROR_SUCCESS;
  if (GetFileInformationByHandle(handle, &info)) {
    *attributes = info.dwFileAttributes;
  } else {
    error = GetLastError();
  }
  CloseHandle(handle);
  return error;
}

}  // namespace

int ErrorCode(int native_error) {
  // The POSIX layer maps its errno values onto these same numbers, so a
  // message reads the same wherever the command runs.
  switch (native_error) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
      return kFileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
      return kPathNotFound;
    case ERROR_TOO_MANY_OPEN_FILES:
      return kTooManyOpenFiles;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return kAccessDenied;
    case ERROR_INVALID_HANDLE:
      return kInvalidHandle;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return kNotEnoughMemory;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return kSharingViolation;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return kFileExists;
    case ERROR_INVALID_PARAMETER:
      return kInvalidParameter;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
    case kDiskQuotaExceeded:
      return kDiskFull;
    // A reader that has gone away reads as EPIPE does on POSIX.
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return kBrokenPipe;
    case ERROR_FILE_TOO_LARGE:
      return kFileTooLarge;
    case ERROR_IO_DEVICE:
    case ERROR_CRC:
      return kDeviceError;
    default:
      // Windows numbers 100, 101 and 106 are semaphore errors, which must
      // not read "Read beyond end of file" or "Disk full".
      return HasOwnMessage(native_error) ? kDeviceError : native_error;
  }
}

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

void AcquireHold() {
  if (g_hold_depth++ == 0) AcquireSRWLockExclusive(&g_guard);
}

void ReleaseHold() {
  if (--g_hold_depth == 0) ReleaseSRWLockExclusive(&g_guard);
}

class Guard {
 public:
  Guard() { AcquireHold(); }
  ~Guard() { ReleaseHold(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

// The temporaries in flight, for the handler to remove. They are kept as
// the system paths they were made with, so that the handler converts
// nothing.
TemporarySlots<wchar_t> g_temporaries;

int TrackTemporary(const std::wstring& path) {
  wchar_t* copy = new (std::nothrow) wchar_t[path.size() + 1];
  if (copy == nullptr) return -1;
  std::wmemcpy(copy, path.c_str(), path.size() + 1);
  const int slot = g_temporaries.Take(copy);
  if (slot < 0) delete[] copy;
  return slot;
}

void UntrackTemporary(int slot) { delete[] g_temporaries.Release(slot); }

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

namespace {

// Whether a failure to look at a name answers "no such file"; anything
// else (a device that fails, say) means the question could not be answered.
bool AnswersNo(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
    case ERROR_ACCESS_DENIED:
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_CANT_ACCESS_FILE:
    case kStoppedOnSymlink:
      return true;
    default:
      return false;
  }
}

}  // namespace

int EntryExists(const std::string& path, bool* exists) {
  *exists = false;
  std::wstring system_path;
  if (const int code = SystemPath(path, &system_path)) return code;
  // The attributes of the entry itself: a reparse point is not followed.
  if (GetFileAttributesW(system_path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    *exists = true;
    return 0;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
  return ErrorCode(static_cast<int>(error));
}

int IsExistingNonDirectory(const std::string& path, bool* exists) {
  *exists = false;
  // The marker file goes through the same verbatim path as every other
  // name, so that "m.txt." is its own name, as on Linux, and never the file
  // "m.txt"; bytes that are no UTF-8 name no Windows file at all.
  std::wstring system_path;
  if (SystemPath(path, &system_path) != 0) return 0;
  // Looked up by name alone: unlike a directory search, wildcard characters
  // in `path` match nothing but themselves.
  const DWORD attributes = GetFileAttributesW(system_path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return AnswersNo(GetLastError()) ? 0 : LastError();
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return 0;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    *exists = true;
    return 0;
  }
  // A link counts as what it leads to, as stat has it on Linux: a broken
  // one is no file. The rule is the listing's, but for a target that this
  // user may not look at, which answers "no" here as it does above.
  DWORD target = 0;
  const DWORD error = LookThrough(system_path, &target);
  bool file = false;
  const int code = win32::ClassifyLinkTarget(error, target, &file);
  if (code != 0) return AnswersNo(error) ? 0 : code;
  *exists = file;
  return 0;
}

namespace win32 {

int ForEachFound(const std::string& dir, const FoundVisit& visit) {
  std::wstring in;
  if (const int code = SystemPath(dir, &in)) return code;
  if (in.empty() || in.back() != L'\\') in += L'\\';
  const std::wstring pattern = in + L'*';
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : LastError();
  }
  do {
    if (std::wcscmp(found.cFileName, L".") != 0 && std::wcscmp(found.cFileName, L"..") != 0) {
      // The entries after a failure would only be read to be thrown away.
      if (const int code = visit(found, in)) {
        FindClose(search);
        return code;
      }
    }
  } while (FindNextFileW(search, &found));
  // Only the end of the entries ends a listing normally.
  const DWORD end = GetLastError();
  FindClose(search);
  return end == ERROR_NO_MORE_FILES ? 0 : ErrorCode(static_cast<int>(end));
}

}  // namespace win32

int ListDirectory(const std::string& dir, std::vector<DirEntry>& entries) {
  // Every entry, not "*.tex": the pattern would also match longer
  // extensions through their short aliases (a.texx, notes.texinfo), so the
  // caller filters by the long name either way.
  return win32::ForEachFound(dir, [&](const WIN32_FIND_DATAW& found, const std::wstring& in) {
    DirEntry entry;
    const DWORD attributes = found.dwFileAttributes;
    entry.hidden = (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
    entry.other =
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | kVolumeLabel)) != 0;
    entry.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    // A name with a lone surrogate (NTFS keeps any 16-bit units) has no
    // UTF-8 form that would lead back to it: it is listed as something the
    // sweep passes over, under a name that shows what it can.
    if (!Narrow(found.cFileName, &entry.name)) {
      entry.name = NarrowForShow(found.cFileName, std::wcslen(found.cFileName));
      entry.other = true;
      entry.directory = false;
    }
    entry.link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!entry.other && entry.link) {
      // A symbolic link, or another reparse point, counts as what it
      // leads to, as on Linux.
      DWORD target = 0;
      const DWORD error = LookThrough(in + found.cFileName, &target);
      bool file = false;
      if (const int code = win32::ClassifyLinkTarget(error, target, &file)) return code;
      entry.other = !file;
    }
    entries.push_back(std::move(entry));
    return 0;
  });
}

int EnterDirectory(const std::string& name) {
  std::wstring system_path;
  if (const int code = SystemPath(name, &system_path)) return code;
  // Held open as itself, not what a reparse point leads to, and kept open
  // while the walk is in it: the directory checked is the one swept.
  // Traverse access, since the system holds an open that asks only for
  // attributes to no sharing at all: such a handle would pin nothing.
  const HANDLE held = CreateFileW(
      system_path.c_str(), FILE_TRAVERSE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (held == INVALID_HANDLE_VALUE) return LastError();
  BY_HANDLE_FILE_INFORMATION info;
  int code = GetFileInformationByHandle(held, &info) ? 0 : LastError();
  // A link, or anything but a directory, in its place now has no sources of
  // its own; the caller looks again before it passes it over.
  if (code == 0 && ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
                    (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
    code = kPathNotFound;
  }
  if (code != 0) {
    CloseHandle(held);
    return code;
  }
  try {
    g_entered.push_back(Entered{system_path, held});
  } catch (...) {
    CloseHandle(held);
    throw;
  }
  return 0;
}

int HeldDirectory::Hold() {
  depth_ = g_entered.size();
  return 0;
}

int HeldDirectory::Return() const {
  while (g_entered.size() > depth_) {
    CloseHandle(g_entered.back().pin);
    g_entered.pop_back();
  }
  return 0;
}

int ListNames(const std::string& dir, std::vector<std::string>* names) {
  return win32::ForEachFound(dir, [&](const WIN32_FIND_DATAW& found, const std::wstring& /*in*/) {
    names->push_back(NarrowForShow(found.cFileName, std::wcslen(found.cFileName)));
    return 0;
  });
}

namespace {

// The key of an open file: the volume's serial number and the file's index
// on it, which every name of the file shares.
int KeyOfHandle(HANDLE handle, FileKey* key, std::uint64_t* links) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return LastError();
  key->device = info.dwVolumeSerialNumber;
  key->inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  if (links != nullptr) *links = info.nNumberOfLinks;
  return 0;
}

// DeleteFileW, once more when it fails; a name already gone, or a
// directory on the way that is gone, counts as removed.
int DeleteName(const std::wstring& path) {
  for (int attempt = 0;; ++attempt) {
    if (DeleteFileW(path.c_str())) return 0;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
    if (attempt > 0) return ErrorCode(static_cast<int>(error));
  }
}

}  // namespace

namespace win32 {

int RemoveFile(const std::string& path) {
  std::wstring system_path;
  if (const int code = SystemPath(path, &system_path)) return code;
  return DeleteName(system_path);
}

}  // namespace win32

namespace {

// The request to remove a name at once even while other handles hold the
// file (Windows 10 1607 on, NTFS), which mingw's headers name only for a
// later version. Without it the name stays until the last handle goes.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// One attempt of RemoveIfStill.
int RemoveIfStillOnce(const std::string& path, const FileKey& key) {
  std::wstring system_path;
  if (const int code = SystemPath(path, &system_path)) return code;
  // The entry itself, not what a link leads to: a link put in the file's
  // place has a key of its own, and stays. Backup semantics let a
  // directory open too, so that one swapped in is told apart and left.
  const HANDLE handle =
      CreateFileW(system_path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
               ? 0
               : ErrorCode(static_cast<int>(error));
  }
  FileKey found;
  int code = KeyOfHandle(handle, &found, nullptr);
  // The deletion goes through the handle that was compared, so no other
  // entry can take the name in between.
  if (code == 0 && found == key) {
    FILE_DISPOSITION_INFO_EX now = {};
    now.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
    if (!SetFileInformationByHandle(handle, kFileDispositionInfoEx, &now, sizeof now)) {
      // An older system or another file system: the name goes when the
      // last handle to the file is closed.
      FILE_DISPOSITION_INFO on_close = {};
      on_close.DeleteFile = TRUE;
      if (!SetFileInformationByHandle(handle, FileDispositionInfo, &on_close, sizeof on_close)) {
        code = LastError();
      }
    }
  }
  CloseHandle(handle);
  return code;
}

}  // namespace

int RemoveIfStill(const std::string& path, const FileKey& key) {
  // Once more after a failure, as DeleteName does: a scanner that has just
  // opened the file may hold it without sharing its deletion for a moment.
  const int code = RemoveIfStillOnce(path, key);
  return code == 0 ? 0 : RemoveIfStillOnce(path, key);
}

// Windows cannot lock a directory as a file (byte-range locks belong to a
// file's data, and a directory's handle refuses them), and a lock file
// would write in the user's directory, fail in one that may not be
// written and be left behind by a run that is killed; so the lock is a
// named mutex, which the system lets go with the process, and whose name is
// the directory's identity: the serial
// number of its volume and its file index, the same whichever path, link or
// short name leads to it. A file index that another directory shares (the
// 128-bit identities of ReFS cut to 64 bits) only makes one run wait for
// another that it need not have waited for.
//
// The name lies in the global namespace, so that runs in other sessions
// (another user switched in, a remote desktop, a service) are kept out of
// the directory as well; any user may create a mutex there, and every user
// may wait on this one, so that runs of different users take turns in a
// shared directory as they do with the lock of a directory on Linux. A name
// that another program has taken for something else, or for a mutex this
// user may not wait on, fails the call with its error code instead of
// letting the run wait for ever; a program that holds the mutex itself
// makes the run wait, as one that holds the lock of a directory would.
//
// A mutex belongs to the thread that took it: the lock must be released on
// the thread that took it, and a second Take by that same thread does not
// wait for the first. A run that ends without releasing it (killed, say)
// leaves it abandoned, which the next one takes as its own.
namespace {

void ReleaseDirectoryLock(std::intptr_t* handle) {
  if (*handle == -1) return;
  ReleaseMutex(AsHandle(*handle));
  CloseHandle(AsHandle(*handle));
  *handle = -1;
}

// Lets every user wait on the mutex and release it once it is theirs;
// nothing more, so that no one can change its rights or its state.
SECURITY_ATTRIBUTES* MutexSecurity(DWORD* error) {
  static_assert((SYNCHRONIZE | MUTEX_MODIFY_STATE) == 0x00100001, "the rights below");
  static PSECURITY_DESCRIPTOR descriptor = [] {
    PSECURITY_DESCRIPTOR made = nullptr;
    return ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;0x00100001;;;WD)",
                                                                SDDL_REVISION_1, &made, nullptr)
               ? made
               : nullptr;
  }();
  static SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
  if (descriptor == nullptr) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  return &attributes;
}

}  // namespace

DirectoryLock::~DirectoryLock() { ReleaseDirectoryLock(&handle_); }

int DirectoryLock::TryTake(const std::string& dir, LockOutcome* outcome, LockHolder* holder) {
  *holder = LockHolder();
  if (handle_ != -1) {
    *outcome = LockOutcome::kTaken;
    return 0;
  }
  std::wstring system_path;
  if (const int code = SystemPath(dir, &system_path)) return code;
  const HANDLE opened = CreateFileW(system_path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return LastError();
  BY_HANDLE_FILE_INFORMATION info;
  const bool got = GetFileInformationByHandle(opened, &info) != 0;
  const int code = got ? 0 : LastError();
  CloseHandle(opened);
  if (code != 0) return code;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ErrorCode(ERROR_DIRECTORY);
  wchar_t name[64];
  std::swprintf(name, sizeof name / sizeof name[0], L"Global\\texsnip-%08lx-%08lx%08lx",
                static_cast<unsigned long>(info.dwVolumeSerialNumber),
                static_cast<unsigned long>(info.nFileIndexHigh),
                static_cast<unsigned long>(info.nFileIndexLow));
  DWORD error = 0;
  SECURITY_ATTRIBUTES* security = MutexSecurity(&error);
  if (security == nullptr) return ErrorCode(static_cast<int>(error));
  const HANDLE mutex = CreateMutexExW(security, name, 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
  if (mutex == nullptr) return LastError();
  // One look, no wait: the caller decides how long it waits, and says so.
  switch (WaitForSingleObject(mutex, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
      handle_ = reinterpret_cast<std::intptr_t>(mutex);
      *outcome = LockOutcome::kTaken;
      return 0;
    case WAIT_TIMEOUT:
      CloseHandle(mutex);
      *outcome = LockOutcome::kBusy;
      return 0;
    default: {
      const int failed = LastError();
      CloseHandle(mutex);
      return failed;
    }
  }
}

File::~File() { Close(); }

namespace {

// How every reader opens a file, links followed. Shared for writing as well
// as reading: the rewrite opens the same file for writing while this reader
// still holds it, and that open is the test of whether the file may be
// rewritten. A reader that shared reading alone would turn every file into
// a sharing violation there. Shared for deletion too, so that this reader
// never stands in the way of the rename that replaces the file, nor of the
// removal of a temporary it copies from.
HANDLE OpenForReading(const std::wstring& system_path) {
  return CreateFileW(system_path.c_str(), GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

}  // namespace

int File::OpenRead(const std::string& path) {
  Close();
  std::wstring system_path;
  if (const int code = SystemPath(path, &system_path)) return code;
  const HANDLE handle = OpenForReading(system_path);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  handle_ = reinterpret_cast<std::intptr_t>(handle);
  return 0;
}

namespace {

// The sharings a handle that writes a source asks for, least first. Reading
// alone keeps every other writer out while the file is rewritten, and lets
// the command's own reader stay open; but a handle must share whatever the
// handles already open on the file do with it, so a file that another
// program holds for writing (an editor) takes writing shared too, and one
// held with the right to delete takes deletion as well. Each wider sharing
// is asked for only after the system has refused the one before it.
constexpr DWORD kWriteSharings[] = {FILE_SHARE_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE};

// Opens a handle for writing through `open`, which takes the sharing, with
// the least sharing that the handles already open on the file allow; or
// INVALID_HANDLE_VALUE with the last error of the last refusal.
template <typename Open>
HANDLE OpenSharingWhatOthersAllow(Open open) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (const DWORD sharing : kWriteSharings) {
    handle = open(sharing);
    if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION) break;
  }
  return handle;
}

// Opens `path` for reading and writing, sharing as little as the other
// programs that hold it open allow. `disposition` says whether a missing
// file is created.
int OpenForWriting(const std::string& path, DWORD disposition, std::intptr_t* out) {
  std::wstring system_path;
  if (const int code = SystemPath(path, &system_path)) return code;
  const HANDLE handle = OpenSharingWhatOthersAllow([&](DWORD sharing) {
    return CreateFileW(system_path.c_str(), GENERIC_READ | GENERIC_WRITE, sharing, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  });
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  // The system refuses to write a read-only file, except under an emulator
  // run by a superuser; the attribute decides all the same, since the
  // rename would otherwise replace the file and clear it. A file whose
  // attributes cannot be read fails: it might be read-only.
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) {
    const int code = LastError();
    CloseHandle(handle);
    return code;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    CloseHandle(handle);
    return ErrorCode(ERROR_ACCESS_DENIED);
  }
  *out = reinterpret_cast<std::intptr_t>(handle);
  return 0;
}

}  // namespace

int File::OpenForRewrite(const std::string& path) {
  Close();
  return OpenForWriting(path, OPEN_ALWAYS, &handle_);
}

int File::OpenExisting(const std::string& path) {
  Close();
  return OpenForWriting(path, OPEN_EXISTING, &handle_);
}

namespace {

// Whether `handle` is open on a plain file of a disk: not a console, a
// device or a pipe, and not a directory. Returns 0 with the answer in
// `*plain`, or the code of a failure to ask.
int IsPlainDiskFile(HANDLE handle, bool* plain) {
  *plain = false;
  if (GetFileType(handle) != FILE_TYPE_DISK) return 0;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return LastError();
  *plain = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  return 0;
}

}  // namespace

int File::OpenRegular(const std::string& path, bool* regular, const Listed* listed) {
  Close();
  *regular = false;
  // Opened as OpenRead opens a source: a link that leads to a file counts
  // as that file, as it does in the listing. No open here can block: a
  // pipe's name is refused when it has no free end, not waited on.
  std::wstring system_path;
  if (const int code = SystemPath(path, &system_path)) return code;
  const HANDLE handle = OpenForReading(system_path);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    switch (error) {
      // A name that is gone is the caller's to judge, as on the other
      // systems: it was listed a moment ago.
      case ERROR_CANT_RESOLVE_FILENAME:  // a link that loops, as the listing has it
      case ERROR_PIPE_BUSY:
        return 0;
      case ERROR_ACCESS_DENIED: {
        // A directory opens only with backup semantics, so this open refuses
        // it as if access were denied; the entry's attributes tell it from a
        // file that this user may not read (a link to a directory included).
        const DWORD attributes = GetFileAttributesW(system_path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
          return 0;
        }
        break;
      }
      default:
        break;
    }
    return ErrorCode(static_cast<int>(error));
  }
  bool plain = false;
  int code = IsPlainDiskFile(handle, &plain);
  // A link turned to another file since the sweep judged it is passed over.
  if (code == 0 && plain && listed != nullptr && listed->link) {
    FileKey key;
    code = KeyOfHandle(handle, &key, nullptr);
    plain = code == 0 && key == listed->target;
  }
  if (code != 0 || !plain) {
    CloseHandle(handle);
    return code;
  }
  handle_ = reinterpret_cast<std::intptr_t>(handle);
  *regular = true;
  return 0;
}

int File::CheckWritable(const std::string& path) {
  // The test is an open for writing, as OpenForRewrite makes it, closed at
  // once: an open writes nothing, so it changes neither the bytes nor a time
  // of the file, and the system reports a change to those who watch the
  // directory only when something is written (a program that caches the
  // file under an oplock is asked to flush, which changes nothing either).
  // The file is reopened through this handle rather than by name, so the
  // answer is about this very file whatever the name leads to now; like the
  // rewrite's open, it shares what the other programs that hold the file
  // allow, so that it is refused only where the rewrite would be. The name
  // serves only a file that is not open here.
  std::wstring system_path;
  if (!IsOpen()) {
    if (const int code = SystemPath(path, &system_path)) return code;
  }
  const auto open = [&](DWORD access, DWORD sharing) {
    return IsOpen() ? ReOpenFile(AsHandle(handle_), access, sharing, 0)
                    : CreateFileW(system_path.c_str(), access, sharing, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE handle = OpenSharingWhatOthersAllow(
      [&](DWORD sharing) { return open(GENERIC_READ | GENERIC_WRITE, sharing); });
  if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION) {
    // Another program holds the file without sharing its writing, but may
    // share its deletion: then the rename can still replace the file, with
    // the semantics that leave that program its open file, and nothing
    // else can. The file system checks an open's rights before the sharing
    // of the handles already open, so the refusal was no lack of rights.
    handle =
        open(DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (handle == INVALID_HANDLE_VALUE) return ErrorCode(ERROR_SHARING_VIOLATION);
  }
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  // As in OpenForWriting: the attribute decides even where the open does
  // not heed it.
  BY_HANDLE_FILE_INFORMATION info;
  int code = 0;
  if (!GetFileInformationByHandle(handle, &info)) {
    code = LastError();
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    code = ErrorCode(ERROR_ACCESS_DENIED);
  }
  CloseHandle(handle);
  return code;
}

int File::Read(void* buffer, std::size_t size, std::size_t* got) {
  *got = 0;
  DWORD n = 0;
  if (!ReadFile(AsHandle(handle_), buffer, RequestSize(size), &n, nullptr)) {
    // The writer of a pipe has gone: that is its end, not an error.
    if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return LastError();
  }
  *got = n;
  return 0;
}

namespace {

int WriteAll(HANDLE handle, const void* buffer, std::size_t size, std::size_t* written) {
  const char* bytes = static_cast<const char*>(buffer);
  std::size_t done = 0;
  int code = 0;
  while (done < size) {
    DWORD n = 0;
    if (!WriteFile(handle, bytes + done, RequestSize(size - done), &n, nullptr)) {
      code = LastError();
      break;
    }
    if (n == 0) {
      code = ErrorCode(ERROR_IO_DEVICE);
      break;
    }
    done += n;
  }
  if (written != nullptr) *written = done;
  return code;
}

// ReadFile and WriteFile at an offset move the file position of a handle
// opened for plain (not overlapped) access; these put it back, as pread and
// pwrite leave it.
class KeepPosition {
 public:
  explicit KeepPosition(HANDLE handle) : handle_(handle) {
    const LARGE_INTEGER zero = {};
    kept_ = SetFilePointerEx(handle_, zero, &position_, FILE_CURRENT) != 0;
  }
  ~KeepPosition() {
    if (kept_) SetFilePointerEx(handle_, position_, nullptr, FILE_BEGIN);
  }
  KeepPosition(const KeepPosition&) = delete;
  KeepPosition& operator=(const KeepPosition&) = delete;

 private:
  HANDLE handle_;
  LARGE_INTEGER position_ = {};
  bool kept_ = false;
};

OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED where = {};
  where.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

}  // namespace

int File::Write(const void* buffer, std::size_t size, std::size_t* written) {
  return WriteAll(AsHandle(handle_), buffer, size, written);
}

int File::ReadAt(void* buffer, std::size_t size, std::uint64_t offset, std::size_t* got) {
  *got = 0;
  const KeepPosition keep(AsHandle(handle_));
  OVERLAPPED where = At(offset);
  DWORD n = 0;
  if (!ReadFile(AsHandle(handle_), buffer, RequestSize(size), &n, &where)) {
    // Reading at or past the end is an end, as pread reports it.
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return LastError();
  }
  *got = n;
  return 0;
}

int File::WriteAt(const void* buffer, std::size_t size, std::uint64_t offset) {
  const KeepPosition keep(AsHandle(handle_));
  const char* bytes = static_cast<const char*>(buffer);
  while (size > 0) {
    OVERLAPPED where = At(offset);
    DWORD n = 0;
    if (!WriteFile(AsHandle(handle_), bytes, RequestSize(size), &n, &where)) return LastError();
    if (n == 0) return ErrorCode(ERROR_IO_DEVICE);
    bytes += n;
    size -= n;
    offset += n;
  }
  return 0;
}

int File::Truncate(std::uint64_t size) {
  // Unlike SetEndOfFile, this leaves the file position alone.
  FILE_END_OF_FILE_INFO end = {};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(AsHandle(handle_), FileEndOfFileInfo, &end, sizeof end)
             ? 0
             : LastError();
}

int File::Size(std::uint64_t* size) {
  LARGE_INTEGER bytes;
  if (!GetFileSizeEx(AsHandle(handle_), &bytes)) return LastError();
  *size = static_cast<std::uint64_t>(bytes.QuadPart);
  return 0;
}

void File::StartWriteBack() {
  // Windows has no request to start write-back without waiting for it.
}

int File::Sync() { return FlushFileBuffers(AsHandle(handle_)) ? 0 : LastError(); }

// A flush writes the file's metadata too.
int File::SyncWhole() { return Sync(); }

int File::SyncFileSystem() {
  // A volume flush needs administrator rights, so the caller flushes file
  // by file instead.
  return ErrorCode(ERROR_NOT_SUPPORTED);
}

int File::Key(FileKey* key, std::uint64_t* links) {
  return KeyOfHandle(AsHandle(handle_), key, links);
}

namespace {

// The alternate data stream that marks a file whose rewrite through itself
// is pending. A stream belongs to the file, so every hard link shows it,
// and a rename of another file over it takes it away.
constexpr wchar_t kMarkStream[] = L":texsnip.journal";

// The mark's stream of the file `path`.
int MarkStreamPath(const std::string& path, std::wstring* stream) {
  if (const int code = SystemPath(path, stream)) return code;
  *stream += kMarkStream;
  return 0;
}

// True for the answers of a file system that keeps no streams (FAT), or of
// a name that can have none.
bool KeepsNoStreams(DWORD error) {
  return error == ERROR_INVALID_NAME || error == ERROR_INVALID_PARAMETER ||
         error == ERROR_NOT_SUPPORTED || error == ERROR_DIRECTORY;
}

}  // namespace

int File::ReadMark(const std::string& path, bool* marked, std::string* mark) {
  *marked = false;
  mark->clear();
  std::wstring stream;
  if (const int code = MarkStreamPath(path, &stream)) return code;
  const HANDLE handle = CreateFileW(stream.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || KeepsNoStreams(error)) return 0;
    return ErrorCode(static_cast<int>(error));
  }
  *marked = true;
  mark->assign(kMarkMaxSize, '\0');
  DWORD got = 0;
  const BOOL read = ReadFile(handle, &(*mark)[0], static_cast<DWORD>(kMarkMaxSize), &got, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(handle);
  if (!read) {
    mark->clear();
    return ErrorCode(static_cast<int>(error));
  }
  mark->resize(got);
  return 0;
}

int File::SetMark(const std::string& path, const std::string& mark) {
  std::wstring stream;
  if (const int code = MarkStreamPath(path, &stream)) return code;
  const HANDLE handle =
      CreateFileW(stream.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  // The write through this handle must leave the file's times as they are,
  // so that an edit made meanwhile still shows in them.
  FILETIME keep;
  keep.dwLowDateTime = 0xFFFFFFFF;
  keep.dwHighDateTime = 0xFFFFFFFF;
  SetFileTime(handle, nullptr, &keep, &keep);
  DWORD written = 0;
  // The stream's own flush makes it durable, its size and entry among the
  // file's streams with it.
  const bool done =
      WriteFile(handle, mark.data(), static_cast<DWORD>(mark.size()), &written, nullptr) &&
      written == mark.size() && FlushFileBuffers(handle);
  const DWORD error = GetLastError();
  CloseHandle(handle);
  return done ? 0 : ErrorCode(static_cast<int>(error == 0 ? ERROR_WRITE_FAULT : error));
}

int File::ClearMark(const std::string& path) {
  std::wstring stream;
  if (const int code = MarkStreamPath(path, &stream)) return code;
  if (!DeleteFileW(stream.c_str())) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || KeepsNoStreams(error)) return 0;
    return ErrorCode(static_cast<int>(error));
  }
  // A handle that may only read cannot flush; the system's log of the
  // volume then keeps the removal in order with what follows it.
  if (!FlushFileBuffers(AsHandle(handle_)) && GetLastError() != ERROR_ACCESS_DENIED) {
    return LastError();
  }
  return 0;
}

bool KeepsNoMarks(int code) {
  for (const DWORD error :
       {ERROR_INVALID_NAME, ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED, ERROR_DIRECTORY}) {
    if (code == ErrorCode(static_cast<int>(error))) return true;
  }
  return false;
}

int File::Close() {
  if (handle_ == kNoHandle) return 0;
  const HANDLE handle = AsHandle(handle_);
  handle_ = kNoHandle;
  return CloseHandle(handle) ? 0 : LastError();
}

namespace {

// The byte that the runs of the command lock, far past the end of any real
// file: Windows lets a lock lie beyond the end, and a lock keeps others
// from the bytes it covers alone, so the reads and writes of other programs,
// which never reach it, go on as before; only another run, locking the same
// byte, waits. It stays below 2^63, the largest offset the system takes.
constexpr std::uint64_t kLockOffset = 0x7FFFFFFFFFFFFFFEu;

}  // namespace

int File::TryLockExclusive(LockOutcome* outcome, LockHolder* holder) {
  *holder = LockHolder();
  OVERLAPPED where = At(kLockOffset);
  if (LockFileEx(AsHandle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &where)) {
    *outcome = LockOutcome::kTaken;
    return 0;
  }
  const DWORD error = GetLastError();
  switch (error) {
    case ERROR_LOCK_VIOLATION:
    case ERROR_IO_PENDING:
      *outcome = LockOutcome::kBusy;
      return 0;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      // A file system without byte-range locks (some network shares).
      *outcome = LockOutcome::kNoLocks;
      return 0;
    default:
      return ErrorCode(static_cast<int>(error));
  }
}

void Pause(unsigned milliseconds) { Sleep(milliseconds); }

// Only the outermost hold takes the lock, so that an inner one (around the
// creation of a temporary, say) neither deadlocks nor lets the handler in
// while the outer one still needs it kept out.
TerminationHold::TerminationHold() { AcquireHold(); }

TerminationHold::~TerminationHold() { ReleaseHold(); }

void PreferLargePages(void* /*buffer*/, std::size_t /*size*/) {
  // Large pages need a privilege that ordinary users lack; there is no hint
  // to give short of that.
}

namespace {

// The UTF-16 units a console takes in one write: older consoles refuse a
// write far past 64 KB.
constexpr std::size_t kConsolePiece = 8192;

// Shows UTF-8 bytes on a console, which takes text as UTF-16 whatever its
// code page: the bytes as they are would show as the console's code page
// reads them. Bytes that are no UTF-8 show as U+FFFD. The command writes
// whole lines, so no character is split between two calls.
int WriteConsoleText(HANDLE console, const char* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const int take = static_cast<int>(std::min<std::size_t>(size - done, kMaxRequest));
    const int n = MultiByteToWideChar(CP_UTF8, 0, bytes + done, take, nullptr, 0);
    if (n <= 0) return LastError();
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes + done, take, &wide[0], n);
    std::size_t at = 0;
    while (at < wide.size()) {
      std::size_t piece = std::min(wide.size() - at, kConsolePiece);
      // A surrogate pair stays whole.
      if (at + piece < wide.size() && IS_HIGH_SURROGATE(wide[at + piece - 1]) && piece > 1) --piece;
      DWORD written = 0;
      if (!WriteConsoleW(console, wide.data() + at, static_cast<DWORD>(piece), &written, nullptr)) {
        return LastError();
      }
      if (written == 0) return ErrorCode(ERROR_IO_DEVICE);
      at += written;
    }
    done += static_cast<std::size_t>(take);
  }
  return 0;
}

}  // namespace

namespace {

// Writes to one of the standard handles. A console gets text; a pipe or a
// file gets the bytes as they are, as on Linux, for the program or file on
// the other end to read as UTF-8.
int WriteStandardHandle(DWORD which, const void* buffer, std::size_t size) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return ErrorCode(ERROR_INVALID_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    return WriteConsoleText(handle, static_cast<const char*>(buffer), size);
  }
  return WriteAll(handle, buffer, size, nullptr);
}

}  // namespace

int WriteStandardOutput(const void* buffer, std::size_t size) {
  return WriteStandardHandle(STD_OUTPUT_HANDLE, buffer, size);
}

int WriteStandardError(const void* buffer, std::size_t size) {
  return WriteStandardHandle(STD_ERROR_HANDLE, buffer, size);
}

namespace {

// The path of the file a link leads to, in the form the other calls take
// ("C:\dir\name" or "\\server\share\name", not "\\?\C:\dir\name").
// A full path without the verbatim prefix, as a user writes it, and as
// journals have always recorded the files that links lead to.
std::wstring PlainPath(std::wstring path) {
  if (StartsWith(path, L"\\\\?\\UNC\\")) {
    path.replace(0, 8, L"\\\\");
  } else if (StartsWith(path, L"\\\\?\\") && path.size() > 6 && path[5] == L':') {
    path.erase(0, 4);
  }
  return path;
}

int FinalPath(const std::wstring& system_path, std::string* final_path) {
  const HANDLE handle = CreateFileW(system_path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  std::wstring buffer(MAX_PATH, L'\0');
  DWORD n = 0;
  for (;;) {
    n = GetFinalPathNameByHandleW(handle, &buffer[0], static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n < buffer.size()) break;
    buffer.resize(n);
  }
  const int code = n == 0 ? LastError() : 0;
  CloseHandle(handle);
  if (code != 0) return code;
  buffer.resize(n);
  return Narrow(PlainPath(buffer), final_path) ? 0 : ErrorCode(ERROR_INVALID_NAME);
}

}  // namespace

int ResolvePath(const std::string& path, std::string* resolved) {
  // A rename needs full paths; and for a link, the path of what it leads to,
  // so that the temporary is made beside the real file and the link stays.
  std::wstring full;
  if (const int code = win32::FullPath(path, &full)) return code;
  const std::wstring system_path = win32::VerbatimPath(full);
  const DWORD attributes = GetFileAttributesW(system_path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastError();
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return FinalPath(system_path, resolved);
  return Narrow(PlainPath(full), resolved) ? 0 : ErrorCode(ERROR_INVALID_NAME);
}

bool IsAbsolutePath(const std::string& path) {
  return (!path.empty() && IsSeparator(path[0])) || (path.size() >= 2 && path[1] == ':');
}

std::string DirectoryOf(const std::string& path) {
  const std::string::size_type slash = LastSeparator(path);
  if (slash == std::string::npos) {
    // "C:name" lies in the working directory of drive C.
    return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
  }
  // The separator of a root stays: "\" and "C:\".
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

int SyncDirectory(const std::string& dir) {
  // A rename changes the directory's index, and on NTFS that change is in
  // the file system's journal, which the flush of the renamed file wrote
  // already (RenameOver makes it). The directory itself is flushed too
  // where the system lets a directory be opened for writing and flushed; a
  // file system or a user that refuses it (FAT, a share, no right to write
  // the directory) has no other way to be asked, which doc/windows.md
  // tells.
  std::wstring system_path;
  if (const int code = SystemPath(dir, &system_path)) return code;
  const HANDLE handle = CreateFileW(system_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const auto refused = [](DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION ||
           error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_PARAMETER;
  };
  if (handle == INVALID_HANDLE_VALUE) return refused(GetLastError()) ? 0 : LastError();
  int code = 0;
  if (!FlushFileBuffers(handle) && !refused(GetLastError())) code = LastError();
  CloseHandle(handle);
  return code;
}

namespace {

// Attributes that a rewritten file keeps. Read-only never gets this far,
// and the temporary's own hidden attribute must not pass to the file.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// A name no other run is likely to pick at the same moment: the process
// number, a clock and a counter, made into letters and digits.
std::string TemporaryName(const std::string& prefix, unsigned attempt) {
  static std::atomic<unsigned> counter{0};
  LARGE_INTEGER now = {};
  QueryPerformanceCounter(&now);
  std::uint64_t seed = static_cast<std::uint64_t>(now.QuadPart) * 0x9E3779B97F4A7C15u;
  seed ^= (static_cast<std::uint64_t>(GetCurrentProcessId()) << 20) ^ attempt ^
          (static_cast<std::uint64_t>(counter++) << 40);
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = prefix;
  for (std::size_t i = 0; i < kTemporaryRandomSize; ++i) {
    name += kLetters[seed % 36];
    seed /= 36;
  }
  return name;
}

// Creates a new file in `dir`, named `prefix` and six random characters,
// and tracks it for the control handler, whose thread the caller keeps out
// meanwhile. Returns its handle, or INVALID_HANDLE_VALUE with the error in
// `*error`.
HANDLE CreateUnique(const std::string& dir, const std::string& prefix, DWORD attributes,
                    SECURITY_ATTRIBUTES* security, std::string* path, int* slot, DWORD* error) {
  std::string in = dir;
  if (in.empty() || !IsSeparator(in.back())) in += '\\';
  // Owner and group can be given only through a handle with the right to
  // write the owner, which a user who may create files does not always
  // hold; without it, CopySecurity gives what it can and tells the rest.
  const DWORD rights = GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC | DELETE;
  DWORD owner_right = WRITE_OWNER;
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    std::string name = in + TemporaryName(prefix, attempt);
    std::wstring system_name;
    if (const int code = SystemPath(name, &system_name)) {
      *error = static_cast<DWORD>(code == kPathNotFound ? ERROR_INVALID_NAME : code);
      return INVALID_HANDLE_VALUE;
    }
    // Shared for deletion so that the control handler can remove it while
    // it is open.
    HANDLE handle = CreateFileW(system_name.c_str(), rights | owner_right, FILE_SHARE_DELETE,
                                security, CREATE_NEW, attributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE && owner_right != 0 &&
        GetLastError() == ERROR_ACCESS_DENIED) {
      owner_right = 0;
      handle = CreateFileW(system_name.c_str(), rights, FILE_SHARE_DELETE, security, CREATE_NEW,
                           attributes, nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE) {
      *error = GetLastError();
      if (*error == ERROR_FILE_EXISTS || *error == ERROR_ALREADY_EXISTS) continue;
      return INVALID_HANDLE_VALUE;
    }
    *slot = TrackTemporary(system_name);
    if (*slot < 0) {
      // A file the handler does not know of could outlive a Ctrl-C.
      CloseHandle(handle);
      DeleteName(system_name);
      *error = ERROR_NOT_ENOUGH_MEMORY;
      return INVALID_HANDLE_VALUE;
    }
    *path = std::move(name);
    return handle;
  }
  return INVALID_HANDLE_VALUE;
}

// The security descriptor follows the content: the owner, the group and
// the list of rights. An owner, group or list of rights that this user may
// not give means a rename would hand the file to someone else or open it to
// others, so any of them is a reason to rewrite in place; any other failure
// fails the file, so that no right is ever dropped in silence.
CreateOutcome CopySecurity(HANDLE from, HANDLE to) {
  const auto refused = [](DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_OWNER ||
                   error == ERROR_INVALID_PRIMARY_GROUP || error == ERROR_PRIVILEGE_NOT_HELD
               ? CreateOutcome::kInPlace
               : CreateOutcome::kFailed;
  };
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = GetSecurityInfo(
      from, SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
      &group, &dacl, nullptr, &descriptor);
  if (got != ERROR_SUCCESS) {
    // Where the system keeps no descriptors there is nothing to copy.
    return got == ERROR_NOT_SUPPORTED || got == ERROR_INVALID_FUNCTION ? CreateOutcome::kCreated
                                                                       : CreateOutcome::kFailed;
  }
  CreateOutcome outcome = CreateOutcome::kCreated;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    LocalFree(descriptor);
    return CreateOutcome::kFailed;
  }
  // The owner and the group are each given when the new file's differ,
  // the group whatever the owner: a new file takes the token's primary
  // group, which need not be the file's. Naming even the same owner or
  // group anew asks for the right to write the owner, which the handle may
  // lack.
  // Should the new file's not be readable, both are given.
  bool same_owner = owner == nullptr;
  bool same_group = group == nullptr;
  PSID new_owner = nullptr;
  PSID new_group = nullptr;
  PSECURITY_DESCRIPTOR new_descriptor = nullptr;
  if (GetSecurityInfo(to, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                      &new_owner, &new_group, nullptr, nullptr, &new_descriptor) == ERROR_SUCCESS) {
    same_owner = owner == nullptr || new_owner == nullptr || EqualSid(owner, new_owner) != 0;
    same_group = group == nullptr || new_group == nullptr || EqualSid(group, new_group) != 0;
  }
  if (new_descriptor != nullptr) LocalFree(new_descriptor);
  if (!same_owner || !same_group) {
    const SECURITY_INFORMATION which = (same_owner ? 0 : OWNER_SECURITY_INFORMATION) |
                                       (same_group ? 0 : GROUP_SECURITY_INFORMATION);
    const DWORD set = SetSecurityInfo(to, SE_FILE_OBJECT, which, same_owner ? nullptr : owner,
                                      same_group ? nullptr : group, nullptr, nullptr);
    if (set != ERROR_SUCCESS) outcome = refused(set);
  }
  // A list that is present is copied, a null one (which lets everyone in)
  // as null: left out, the new file would keep the list it inherited from
  // the directory, and someone the file let in would be shut out.
  if (outcome == CreateOutcome::kCreated && (control & SE_DACL_PRESENT) != 0) {
    // Rights inherited from the directory stay inherited; a list the user
    // protected from inheritance stays protected.
    const SECURITY_INFORMATION which =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                            : UNPROTECTED_DACL_SECURITY_INFORMATION);
    const DWORD set = SetSecurityInfo(to, SE_FILE_OBJECT, which, nullptr, nullptr, dacl, nullptr);
    if (set != ERROR_SUCCESS) outcome = refused(set);
  }
  LocalFree(descriptor);
  return outcome;
}

// A descriptor whose list of rights lets this user alone in, as the mode
// 0600 of the POSIX layer does: a journal holds the old bytes of a source,
// the very blocks a run is there to remove.
class PrivateDescriptor {
 public:
  PrivateDescriptor() {
    const PSID sid = ProcessUser::Get().sid();
    if (sid == nullptr) {
      error_ = ProcessUser::Get().error();
      return;
    }
    const DWORD acl_size =
        static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    acl_.resize(acl_size);
    ACL* acl = reinterpret_cast<ACL*>(acl_.data());
    // The owner is the user, named here: left out, it would be the token's
    // default owner, which for an elevated administrator is the group of
    // administrators, and the next run would not know the journal for its
    // own (File::OpenPrivate asks for this user).
    if (!InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&descriptor_, sid, FALSE) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      error_ = GetLastError();
      return;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  PrivateDescriptor(const PrivateDescriptor&) = delete;
  PrivateDescriptor& operator=(const PrivateDescriptor&) = delete;

  /// The attributes to create a file with, or null after a failure.
  SECURITY_ATTRIBUTES* attributes() { return error_ == 0 ? &attributes_ : nullptr; }
  DWORD error() const { return error_; }

 private:
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_ = {};
  SECURITY_ATTRIBUTES attributes_ = {};
  DWORD error_ = 0;
};

}  // namespace

namespace win32 {

bool ListsExtraStream(const void* listing, std::size_t size) {
  static const wchar_t kMain[] = L"::$DATA";
  const std::size_t main_bytes = (sizeof kMain / sizeof kMain[0] - 1) * sizeof(wchar_t);
  static const wchar_t kMark[] = L":texsnip.journal:$DATA";
  const std::size_t mark_bytes = (sizeof kMark / sizeof kMark[0] - 1) * sizeof(wchar_t);
  const unsigned char* const bytes = static_cast<const unsigned char*>(listing);
  const std::size_t header = offsetof(FILE_STREAM_INFO, StreamName);
  std::size_t at = 0;
  for (;;) {
    // A listing that runs past its own end cannot be read: the answer that
    // loses nothing is that the file has more than its main stream.
    if (at > size || size - at < header) return true;
    FILE_STREAM_INFO entry;
    std::memcpy(&entry, bytes + at, header);
    if (entry.StreamNameLength > size - at - header) return true;
    // The mark of a pending rewrite is no content of the user's: a rename
    // that replaces the file is meant to take it away.
    if ((entry.StreamNameLength != main_bytes ||
         std::memcmp(bytes + at + header, kMain, main_bytes) != 0) &&
        (entry.StreamNameLength != mark_bytes ||
         std::memcmp(bytes + at + header, kMark, mark_bytes) != 0)) {
      return true;
    }
    if (entry.NextEntryOffset == 0) return false;
    at += entry.NextEntryOffset;
  }
}

int HasExtraStreams(HANDLE file, bool* extra) {
  *extra = false;
  // Room for the longest entry there can be, a name of 255 characters
  // between the colons, with plenty to spare; aligned as the entries are.
  std::uint64_t listing[512];
  if (GetFileInformationByHandleEx(file, FileStreamInfo, listing, sizeof listing)) {
    *extra = ListsExtraStream(listing, sizeof listing);
    return 0;
  }
  switch (const DWORD error = GetLastError()) {
    case ERROR_HANDLE_EOF:
      // The listing is empty.
      return 0;
    case ERROR_MORE_DATA:
      // More entries than fit, so more than one: no file has two main
      // streams.
      *extra = true;
      return 0;
    case ERROR_INVALID_FUNCTION:
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_PARAMETER:
      // A file system that keeps no streams, or a system that cannot list
      // them (Wine 8.0 answers ERROR_INVALID_FUNCTION), has none to lose.
      return 0;
    default:
      return ErrorCode(static_cast<int>(error));
  }
}

}  // namespace win32

namespace {

// What TemporaryName makes the random part of a name of.
bool IsRandomCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// True when the file open as `handle` is a regular one of this user's with
// one name.
bool IsOwnSingleFile(HANDLE handle, PSID user) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      info.nNumberOfLinks != 1) {
    return false;
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool own = owner != nullptr && EqualSid(owner, user);
  LocalFree(descriptor);
  return own;
}

}  // namespace

int RemoveLeftTemporaries(const std::string& dir, std::size_t* removed) {
  *removed = 0;
  std::vector<std::string> names;
  if (const int code = ListNames(dir, &names)) return code;
  const PSID user = ProcessUser::Get().sid();
  if (user == nullptr) return 0;
  for (const std::string& name : names) {
    if (!IsTemporaryName(name, IsRandomCharacter)) continue;
    std::wstring system_path;
    if (SystemPath(dir == "." ? name : dir + "\\" + name, &system_path) != 0) continue;
    // Sharing nothing: a live run holds its temporary open for reading and
    // writing, which refuses this open, and one that died let go.
    const HANDLE handle =
        CreateFileW(system_path.c_str(), DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES, 0, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) continue;
    FILE_DISPOSITION_INFO on_close = {};
    on_close.DeleteFile = TRUE;
    if (IsOwnSingleFile(handle, user) &&
        SetFileInformationByHandle(handle, FileDispositionInfo, &on_close, sizeof on_close)) {
      ++*removed;
    }
    CloseHandle(handle);
  }
  return 0;
}

CreateOutcome TemporaryFile::CreateBeside(const std::string& target, File& original) {
  Discard();
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(AsHandle(original.handle_), &info)) return CreateOutcome::kFailed;
  // A new file would lose the encryption or compression the file system
  // gives this one, and its alternate streams, which the rename drops
  // without a word; through itself the file keeps them all.
  // The file asked is the one held open, whatever its name leads to by now.
  bool extra_streams = false;
  if (win32::HasExtraStreams(AsHandle(original.handle_), &extra_streams) != 0) {
    return CreateOutcome::kFailed;
  }
  if (win32::RenameWouldLose(info.dwFileAttributes, extra_streams)) return CreateOutcome::kInPlace;
  // Hidden while it exists, and not a .tex name, so that a sweep never
  // takes it for a source even if the process is killed and leaves it
  // behind. The hidden attribute goes only once the rename has been made,
  // so that no name of the directory that a sweep would take ever leads to
  // the temporary.
  const DWORD attributes = (info.dwFileAttributes & kKeptAttributes) | FILE_ATTRIBUTE_HIDDEN;
  const Guard guard;
  DWORD error = 0;
  const HANDLE handle = CreateUnique(DirectoryOf(target), kTemporaryPrefix, attributes, nullptr,
                                     &path_, &slot_, &error);
  if (handle == INVALID_HANDLE_VALUE) {
    switch (error) {
      case ERROR_ACCESS_DENIED:
      case ERROR_WRITE_PROTECT:
        // A directory this user may not write: the file can still be
        // rewritten through itself.
        return CreateOutcome::kInPlace;
      case ERROR_TOO_MANY_OPEN_FILES:
        return CreateOutcome::kNoDescriptors;
      default:
        return CreateOutcome::kFailed;
    }
  }
  file_.handle_ = reinterpret_cast<std::intptr_t>(handle);
  if (KeyOfHandle(handle, &key_, nullptr) != 0) {
    Discard();
    return CreateOutcome::kFailed;
  }
  const CreateOutcome security = CopySecurity(AsHandle(original.handle_), handle);
  if (security != CreateOutcome::kCreated) Discard();
  return security;
}

int TemporaryFile::CreateIn(const std::string& dir, const std::string& prefix) {
  Discard();
  static PrivateDescriptor private_descriptor;
  if (private_descriptor.attributes() == nullptr) {
    return ErrorCode(static_cast<int>(private_descriptor.error()));
  }
  const Guard guard;
  DWORD error = 0;
  const HANDLE handle = CreateUnique(dir, prefix, FILE_ATTRIBUTE_HIDDEN,
                                     private_descriptor.attributes(), &path_, &slot_, &error);
  if (handle == INVALID_HANDLE_VALUE) return ErrorCode(static_cast<int>(error));
  file_.handle_ = reinterpret_cast<std::intptr_t>(handle);
  if (const int code = KeyOfHandle(handle, &key_, nullptr)) {
    Discard();
    // A refusal here is no directory that may not be written, which the
    // caller would take code 5 for.
    return code == kAccessDenied ? ErrorCode(ERROR_GEN_FAILURE) : code;
  }
  return 0;
}

namespace {

// Whether the list of rights `dacl` lets in this user alone, as CreateIn
// makes it. Every entry must allow, and name the user or the local system
// account: the system account reads and writes every file whatever a list
// says (it holds the backup and restore privileges), so its entry opens the
// file to no one new, and Wine, which derives the list from the Unix mode
// bits, always reports one. Any other entry, a list that denies instead, or
// no list at all (which lets everyone in) is not what a run of this user
// made. Protection from inheritance is not asked for: what counts is who may
// write the file now, and Wine does not report the flag.
bool OnlyForUser(const ACL* dacl, PSID user) {
  if (dacl == nullptr) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &entry)) return false;
    const ACE_HEADER* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    const PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
    if (!EqualSid(sid, user) && !IsWellKnownSid(sid, WinLocalSystemSid)) return false;
  }
  return true;
}

// Whether the file open as `handle` (the entry itself, not what a link
// leads to) is one that only a run of this user could have made: a plain
// file of a disk, not a link or other reparse point, with one name, owned by
// this user and open to this user alone. Returns 0 with the answer in
// `*private_file`, or the code of a failure to look.
int IsPrivateFile(HANDLE handle, bool* private_file) {
  *private_file = false;
  if (GetFileType(handle) != FILE_TYPE_DISK) return 0;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return LastError();
  // A second name could be anyone's way to the same bytes.
  if ((info.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      info.nNumberOfLinks != 1) {
    return 0;
  }
  const PSID user = ProcessUser::Get().sid();
  if (user == nullptr) return ErrorCode(static_cast<int>(ProcessUser::Get().error()));
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = GetSecurityInfo(handle, SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                    nullptr, &dacl, nullptr, &descriptor);
  if (got != ERROR_SUCCESS) {
    // A file system that keeps no owners (FAT) lets every user write every
    // file: nothing on it can be told for this user's alone.
    return got == ERROR_NOT_SUPPORTED || got == ERROR_INVALID_FUNCTION || got == ERROR_ACCESS_DENIED
               ? 0
               : ErrorCode(static_cast<int>(got));
  }
  *private_file = owner != nullptr && EqualSid(owner, user) && OnlyForUser(dacl, user);
  LocalFree(descriptor);
  return 0;
}

}  // namespace

int EntryFault(const std::string& /*path*/, std::string* fault, std::string* owner) {
  fault->clear();
  *owner = "its access list is not one that a run of this user makes";
  return 0;
}

int File::OpenPrivate(const std::string& path, bool* ours) {
  Close();
  *ours = false;
  // First opened for its attributes and its security alone, which no
  // sharing mode stands against and which reads none of its bytes; the entry
  // itself, not what a link leads to, and a directory too, to be told for
  // what it is. Another user's entry that this one may not even look at is
  // not ours.
  std::wstring system_path;
  if (SystemPath(path, &system_path) != 0) return 0;
  const HANDLE look =
      CreateFileW(system_path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (look == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                   error == ERROR_ACCESS_DENIED
               ? 0
               : ErrorCode(static_cast<int>(error));
  }
  bool trusted = false;
  int code = IsPrivateFile(look, &trusted);
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (code == 0 && trusted) {
    // Then opened for reading through the handle that was looked at, so that
    // no other entry can take the name in between. Shared for deletion as
    // well, so that the journal can be removed while it is read. A list that
    // does not let this user read is not one that CreateIn makes; a run that
    // still holds the journal, without sharing it, makes it one that cannot
    // be opened.
    handle = ReOpenFile(look, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        FILE_FLAG_SEQUENTIAL_SCAN);
    if (handle == INVALID_HANDLE_VALUE) {
      code = GetLastError() == ERROR_ACCESS_DENIED ? 0 : LastError();
    }
  }
  CloseHandle(look);
  if (handle != INVALID_HANDLE_VALUE) {
    handle_ = reinterpret_cast<std::intptr_t>(handle);
    *ours = true;
  }
  return code;
}

namespace {

// The waits between the attempts of a rename that another program stands
// in the way of. A scanner, an indexer or a sync client opens a file that
// has just been written for a few milliseconds, and the system will not
// replace a name whose file is open; growing waits of about one second in
// all outlast that, while a program that holds the file for longer (an
// editor, say) costs each file no more than that second before it is
// rewritten in place.
constexpr DWORD kRenameWaits[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};

// The information class and flags of the rename that replaces a file other
// programs hold open (Windows 10 1809 and later, on NTFS): those programs
// keep the old file through their handles, provided they share its
// deletion, and the name leads to the new one. mingw-w64 declares them only
// for builds that require that system, which this one does not.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

BOOL WINAPI SystemSetInformation(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info,
                                 DWORD size) {
  return SetFileInformationByHandle(handle, kind, info, size);
}

std::atomic<win32::SetInformationCall> g_rename_call{SystemSetInformation};

// Whether a rename's error says that the system or the file system does
// not know the information class or its flags, rather than refusing this
// rename: an older system, FAT, a share or an emulator.
bool UnknownToTheSystem(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED ||
         error == ERROR_INVALID_LEVEL;
}

// Renames the file open as `handle` to `to`, replacing what is there, with
// the information class `kind`; 0 or the system's error.
DWORD RenameHandle(HANDLE handle, const std::wstring& to, FILE_INFO_BY_HANDLE_CLASS kind) {
  const std::size_t name_bytes = to.size() * sizeof(wchar_t);
  const std::size_t size = offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t);
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]());
  if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.get());
  if (kind == kFileRenameInfoEx) {
    // The flags share their place with the one-byte switch of the older
    // class.
    const DWORD flags = kRenameReplaceIfExists | kRenamePosixSemantics;
    std::memcpy(buffer.get(), &flags, sizeof flags);
  } else {
    info->ReplaceIfExists = TRUE;
  }
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, to.data(), name_bytes);
  return g_rename_call.load()(handle, kind, info, static_cast<DWORD>(size)) ? 0 : GetLastError();
}

// One attempt to put the temporary `from`, whose identity is `key`, in
// place of `to`. Returns 0 with `*moved` open for writing on the file now
// named `to`, or the system's error. The rename that replaces an open file
// comes first; where the system does not have it, a plain rename through
// the same handle, which another program's handle on the file refuses.
// ReplaceFileW is no way round that: under Wine it leaves the file it
// replaces behind under a name of its own each time it is tried on a
// held file, and it moves the held file aside in steps that a crash can
// cut between, with no file under the name at all.
DWORD MoveOnce(const std::wstring& from, const std::wstring& to, const FileKey& key,
               HANDLE* moved) {
  *moved = INVALID_HANDLE_VALUE;
  HANDLE handle =
      CreateFileW(from.c_str(), DELETE | GENERIC_WRITE | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  // The temporary goes by its name, which must still lead to the file made
  // here.
  FileKey found;
  if (KeyOfHandle(handle, &found, nullptr) != 0 || !(found == key)) {
    CloseHandle(handle);
    return ERROR_FILE_NOT_FOUND;
  }
  DWORD error = RenameHandle(handle, to, kFileRenameInfoEx);
  if (error != 0 && UnknownToTheSystem(error)) error = RenameHandle(handle, to, FileRenameInfo);
  if (error != 0) {
    CloseHandle(handle);
    return error;
  }
  *moved = handle;
  return 0;
}

}  // namespace

namespace win32 {

SetInformationCall SwapRenameCall(SetInformationCall call) {
  return g_rename_call.exchange(call != nullptr ? call : SystemSetInformation);
}

}  // namespace win32

int TemporaryFile::CloseHeld() {
  ReleaseHold();
  // A handle that only reads, sharing everything, refuses the open that
  // takes a temporary for one left behind, and stands in the way of no
  // rename or removal.
  if (file_.IsOpen()) {
    const HANDLE held = ReOpenFile(AsHandle(file_.handle_), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (held != INVALID_HANDLE_VALUE) hold_ = reinterpret_cast<std::intptr_t>(held);
  }
  return file_.Close();
}

void TemporaryFile::ReleaseHold() {
  if (hold_ != -1) CloseHandle(AsHandle(hold_));
  hold_ = -1;
}

RenameOutcome TemporaryFile::RenameOver(const std::string& target) {
  std::wstring from;
  std::wstring to;
  {
    const Guard guard;
    if (SystemPath(path_, &from) != 0 || SystemPath(target, &to) != 0)
      return RenameOutcome::kFailed;
    file_.Close();
  }
  for (std::size_t attempt = 0;; ++attempt) {
    {
      // Each attempt is one step that the control handler must not cut;
      // between them it may come in, remove the temporary and end the run.
      const Guard guard;
      // The rename would replace a read-only file and clear the attribute,
      // so one made read-only since it was opened is refused here.
      const DWORD attributes = GetFileAttributesW(to.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return RenameOutcome::kFailed;
      }
      HANDLE moved = INVALID_HANDLE_VALUE;
      const DWORD error = MoveOnce(from, to, key_, &moved);
      if (error == 0) {
        ReleaseHold();
        UntrackTemporary(slot_);
        slot_ = -1;
        path_.clear();
        // The file is no longer the temporary: it takes the attributes of
        // the file it replaced, without the hidden one that the temporary
        // wore until now. Should that fail, the new bytes are in place but
        // hidden from the next sweep, which is no success.
        const DWORD kept =
            attributes != INVALID_FILE_ATTRIBUTES ? (attributes & kKeptAttributes) : 0;
        const DWORD wanted = kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
        bool done =
            SetFileAttributesW(to.c_str(), wanted) || SetFileAttributesW(to.c_str(), wanted);
        // A rename on one volume is a change of metadata, which no flag of
        // the move writes through (MOVEFILE_WRITE_THROUGH serves a move made
        // as a copy). The flush of the file writes its metadata, its new
        // name and attributes among them, and on NTFS the journal that
        // holds the change of the directory with them.
        if (!FlushFileBuffers(moved)) done = false;
        CloseHandle(moved);
        return done ? RenameOutcome::kDone : RenameOutcome::kFailed;
      }
      const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
                        error == ERROR_UNABLE_TO_REMOVE_REPLACED;
      if (!held || attempt == sizeof kRenameWaits / sizeof kRenameWaits[0]) {
        // Another process still has the file open without sharing its
        // deletion, or the directory's rights forbid replacing the entry:
        // the file can still be rewritten through itself.
        return held || error == ERROR_NOT_SAME_DEVICE ? RenameOutcome::kRefused
                                                      : RenameOutcome::kFailed;
      }
    }
    Sleep(kRenameWaits[attempt]);
  }
}

namespace {

// A temporary goes by its name, which another program may have given to a
// file of its own since: only the file made here goes. One whose identity
// was never learnt, or whose name cannot even be looked at, goes by its
// name, since a temporary left behind would stay for good.
int RemoveTemporary(const std::string& path, const FileKey& key) {
  if (key == FileKey{}) return win32::RemoveFile(path);
  return RemoveIfStill(path, key) == 0 ? 0 : win32::RemoveFile(path);
}

}  // namespace

void TemporaryFile::Discard() {
  const Guard guard;
  ReleaseHold();
  file_.Close();
  if (!path_.empty()) RemoveTemporary(path_, key_);
  key_ = FileKey{};
  UntrackTemporary(slot_);
  slot_ = -1;
  path_.clear();
}

int TemporaryFile::Remove() {
  const Guard guard;
  ReleaseHold();
  file_.Close();
  if (!path_.empty()) {
    // On failure the file stays known, so that the destructor and the
    // control handler still try to remove it.
    if (const int code = RemoveTemporary(path_, key_)) return code;
  }
  key_ = FileKey{};
  UntrackTemporary(slot_);
  slot_ = -1;
  path_.clear();
  return 0;
}

void TemporaryFile::Keep() {
  const Guard guard;
  ReleaseHold();
  file_.Close();
  UntrackTemporary(slot_);
  slot_ = -1;
  path_.clear();
  key_ = FileKey{};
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

namespace {

// The version of the file open as `handle`: its identity from the volume
// and file index, its size, and its last write and change times (in units
// of 100 ns, kept as nanoseconds so that they compare as on POSIX).
int VersionOfHandle(HANDLE handle, FileVersion* version) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO times;
  if (!GetFileInformationByHandle(handle, &info) ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &times, sizeof times)) {
    return LastError();
  }
  version->device = info.dwVolumeSerialNumber;
  version->file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  version->size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  version->modified_ns = times.LastWriteTime.QuadPart * 100;
  version->changed_ns = times.ChangeTime.QuadPart * 100;
  return 0;
}

}  // namespace

bool OnlyMarkedSince(const FileVersion& before, const FileVersion& after) {
  // The mark's stream is written with the file's times held (SetMark).
  return before.Key() == after.Key() && before.size == after.size &&
         before.modified_ns == after.modified_ns;
}

int VersionOf(const std::string& path, FileVersion* version) {
  // Opened for its attributes alone and shared every way, so that the look
  // never stands in the way of another program that has the file open.
  std::wstring system_path;
  if (const int code = SystemPath(path, &system_path)) return code;
  const HANDLE handle = CreateFileW(system_path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  const int code = VersionOfHandle(handle, version);
  CloseHandle(handle);
  return code;
}

int File::Version(FileVersion* version) { return VersionOfHandle(AsHandle(handle_), version); }

int JudgeLink(const std::string& name, const FileKey& /*top*/, bool /*below*/, LinkTrust* trust,
              FileKey* target) {
  *trust = LinkTrust::kNoFile;
  *target = FileKey();
  // Every link is followed, as before: only the file it leads to now is
  // taken down, so that the source opened through it is that file.
  std::wstring system_path;
  if (const int code = SystemPath(name, &system_path)) return code;
  const HANDLE handle = CreateFileW(system_path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // A link that loops leads to no file, as the listing has it.
    return GetLastError() == ERROR_CANT_RESOLVE_FILENAME ? 0 : LastError();
  }
  bool plain = false;
  int code = IsPlainDiskFile(handle, &plain);
  if (code == 0 && plain) code = KeyOfHandle(handle, target, nullptr);
  CloseHandle(handle);
  if (code == 0 && plain) *trust = LinkTrust::kOurs;
  return code;
}

int CopyLeadingBytes(File& from, File& to, std::uint64_t size) {
  // Windows copies whole files only, so the bytes pass through a buffer;
  // ReadAt leaves the position of `from` where it was.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyBuffer]);
  if (!buffer) return ErrorCode(ERROR_NOT_ENOUGH_MEMORY);
  std::uint64_t done = 0;
  while (done < size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kCopyBuffer));
    std::size_t got = 0;
    if (const int code = from.ReadAt(buffer.get(), want, done, &got)) return code;
    if (got == 0) return ErrorCode(ERROR_HANDLE_EOF);  // the file is shorter than it was
    std::size_t written = 0;
    if (const int code = to.Write(buffer.get(), got, &written)) return code;
    done += got;
  }
  return 0;
}

std::size_t OpenFileLimit() {
  // Handles are limited by memory alone, far past what a batch holds.
  return static_cast<std::size_t>(-1);
}

}  // namespace platform
