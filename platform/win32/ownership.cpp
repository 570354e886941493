// Who a file belongs to on Windows: the private files that only a run of
// this user could have made, owned by this user and open to this user
// alone, and why an entry that is not one cannot be passed over.

#include "platform/files.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which the security API needs to have seen.
#include <aclapi.h>

#include <string>

#include "platform/error_codes.h"
#include "platform/win32/internal.h"

namespace platform {

using win32::LastError;
using win32::ProcessUser;
using win32::SystemPath;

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

}  // namespace platform
