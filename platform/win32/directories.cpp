// Directories on Windows: whether a name is taken, the listing of a
// directory, the walk into its subdirectories, which keeps the directory it
// stands in by its verbatim path and holds each one entered open, and the
// flush of a directory's entries.

#include "platform/directories.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "platform/error_codes.h"
#include "platform/win32/internal.h"

namespace platform {

using win32::kStoppedOnSymlink;
using win32::LastError;
using win32::LookThrough;
using win32::Narrow;
using win32::NarrowForShow;
using win32::SystemPath;

namespace {

// The attributes the directory search passes over, besides directories.
// 0x8 marked a volume label in the directory entries of old file systems;
// no Windows header names it any more, but the search may still report it.
constexpr DWORD kVolumeLabel = 0x8;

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

}  // namespace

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

const std::wstring* WalkDirectory() { return g_entered.empty() ? nullptr : &g_entered.back().path; }

}  // namespace win32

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

}  // namespace platform
