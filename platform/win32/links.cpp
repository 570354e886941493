// Links on Windows: what a symbolic link or another reparse point counts as,
// from what it leads to, and the file that the sweep takes a link to lead
// to, which Windows follows whoever made the link.

#include "platform/files.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "platform/win32/internal.h"

namespace platform {

using win32::IsPlainDiskFile;
using win32::KeyOfHandle;
using win32::LastError;
using win32::SystemPath;

namespace win32 {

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

}  // namespace win32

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

}  // namespace platform
