// The temporaries on Windows: made beside the file they replace under a
// name no other run is likely to pick, with its attributes and security,
// kept from the console handler's thread while they change, renamed over the
// file in the way that leaves other programs their open handles where the
// system has it, and removed by what they are; and the removal of those that
// a killed run left behind.

#include "platform/temporaries.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which the security API needs to have seen.
#include <aclapi.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/directories.h"
#include "platform/internal.h"
#include "platform/paths.h"
#include "platform/win32/internal.h"

namespace platform {

using win32::AsHandle;
using win32::CopySecurity;
using win32::DeleteName;
using win32::Guard;
using win32::IsSeparator;
using win32::KeyOfHandle;
using win32::ProcessUser;
using win32::SystemPath;
using win32::TrackTemporary;
using win32::UntrackTemporary;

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

// A temporary goes by its name, which another program may have given to a
// file of its own since: only the file made here goes. One whose identity
// was never learnt, or whose name cannot even be looked at, goes by its
// name, since a temporary left behind would stay for good.
int RemoveTemporary(const std::string& path, const FileKey& key) {
  if (key == FileKey{}) return win32::RemoveFile(path);
  return RemoveIfStill(path, key) == 0 ? 0 : win32::RemoveFile(path);
}

}  // namespace

namespace win32 {

SetInformationCall SwapRenameCall(SetInformationCall call) {
  return g_rename_call.exchange(call != nullptr ? call : SystemSetInformation);
}

}  // namespace win32

int RemoveLeftTemporaries(const std::string& dir) {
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
    if (IsOwnSingleFile(handle, user)) {
      SetFileInformationByHandle(handle, FileDispositionInfo, &on_close, sizeof on_close);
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

}  // namespace platform
