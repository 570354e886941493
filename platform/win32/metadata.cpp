// What a file holds beside its bytes on Windows: the alternate data stream
// that marks a pending rewrite through it, the owner, group and list of
// rights that a temporary takes over from the file it replaces, and what a
// rename would lose, which keeps a file from being replaced.

#include "platform/files.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which the security API needs to have seen.
#include <aclapi.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/error_codes.h"
#include "platform/internal.h"
#include "platform/win32/internal.h"

namespace platform {

using win32::AsHandle;
using win32::LastError;
using win32::SystemPath;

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

namespace win32 {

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

bool RenameWouldLose(DWORD attributes, bool extra_streams) {
  return (attributes & (FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_COMPRESSED)) != 0 ||
         extra_streams;
}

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

}  // namespace platform
