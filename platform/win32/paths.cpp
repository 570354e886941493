// Paths on Windows. The command's strings are UTF-8 bytes, as on POSIX; they
// become UTF-16 here, at the boundary, and names from the system become
// UTF-8 again. Every file call takes a full path behind "\\?\", which the
// system passes on as it stands: no code page stands between a name and its
// file (the manifest's UTF-8 code page is then no longer needed for names),
// no MAX_PATH limit applies, and "con.tex", "nul .tex" or "m.tex." name
// files of those names, not a device or another file, as they do on Linux.

#include "platform/paths.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>
#include <cwchar>
#include <string>

#include "platform/error_codes.h"
#include "platform/win32/internal.h"

namespace platform {

using win32::IsSeparator;
using win32::LastError;
using win32::LastSeparator;
using win32::Narrow;

namespace {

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

bool IsRelative(const std::wstring& path) {
  return !path.empty() && path[0] != L'\\' && path[0] != L'/' &&
         !(path.size() >= 2 && path[1] == L':');
}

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

std::string NarrowForShow(const wchar_t* wide, std::size_t size) {
  if (size == 0 || size > 0x7FFFFFFF) return std::string();
  const int length = static_cast<int>(size);
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, length, &out[0], n, nullptr, nullptr);
  return out;
}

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
    if (const std::wstring* walk = WalkDirectory()) {
      *full = InDirectory(*walk, wide);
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

int SystemPath(const std::string& path, std::wstring* system_path) {
  std::wstring full;
  if (const int code = win32::FullPath(path, &full)) return code;
  *system_path = win32::VerbatimPath(full);
  return 0;
}

}  // namespace win32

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

}  // namespace platform
