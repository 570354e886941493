// What the files of the Windows platform layer share below the portable
// interface. Its unit tests reach some of it: the conversion of the
// command's UTF-8 paths into the UTF-16 paths the system takes, and the
// rule that tells what a reparse point in a listing counts as, since Wine
// can make neither a device name misread nor a real link; the call that
// renames a temporary, which a test can stand in for, since Wine lacks the
// rename that replaces an open file and a newer Windows has it; and the
// removal of a name, which the temporaries go by. The rest serves the files
// of platform/win32/ alone: the code of a failed call, the user the process
// runs as, the lock the console handler takes turns with, the table of
// temporaries in flight, and the calls on open handles that more than one
// file makes.

#ifndef TEXSNIP_PLATFORM_WIN32_INTERNAL_H_
#define TEXSNIP_PLATFORM_WIN32_INTERNAL_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/error_codes.h"
#include "platform/files.h"
#include "platform/temporaries.h"

namespace platform {
namespace win32 {

/// Removes the name `path`, once more when that fails; a name that is
/// already gone, or a directory on the way that is gone, is no failure.
int RemoveFile(const std::string& path);

/// UTF-8 to UTF-16; false for bytes that are no UTF-8, or hold a NUL.
bool Widen(const std::string& utf8, std::wstring* wide);

/// UTF-16 to UTF-8; false for a lone surrogate, which UTF-8 cannot carry.
bool Narrow(const std::wstring& wide, std::string* utf8);

/// `path` made full by the system, its last name kept as it stands.
/// Returns 0 or an error code (3 for a path that is no UTF-8).
int FullPath(const std::string& path, std::wstring* full);

/// `relative`, a path whose names are parted by "\\" or "/", in the
/// directory `base`, a verbatim full path: "." names are dropped, ".." goes
/// up a name (never above the volume's root or the share), and every other
/// name is kept as it stands, device names and trailing dots and blanks
/// included, as Linux keeps them.
std::wstring InDirectory(const std::wstring& base, const std::wstring& relative);

/// A full path behind the prefix that makes the system take it verbatim:
/// "\\?\C:\d\n" for "C:\d\n", "\\?\UNC\server\share\n" for
/// "\\server\share\n"; a path that is verbatim already, or a device's
/// ("\\.\"), stays as it is.
std::wstring VerbatimPath(const std::wstring& full);

/// What a listing shows of an entry: its find data, and the system path of
/// the directory listed with a separator, to which the entry's name adds.
/// Returns 0 to go on, or an error code that ends the listing.
using FoundVisit = std::function<int(const WIN32_FIND_DATAW& found, const std::wstring& in)>;

/// Calls `visit` for every entry of `dir` but "." and "..", until a visit
/// returns an error code. Returns 0 at the listing's normal end, an empty
/// directory included, the code a visit returned, or the code of a failure
/// to start or to go on.
int ForEachFound(const std::string& dir, const FoundVisit& visit);

/// What an entry that is a reparse point counts as, from the result of
/// opening what it leads to: `open_error` is 0 when that open succeeded,
/// and then `target_attributes` are the attributes of the target. Sets
/// `*file` and returns 0, or returns the error code of a failure that
/// must fail the listing.
int ClassifyLinkTarget(DWORD open_error, DWORD target_attributes, bool* file);

/// Whether replacing a file by a new one would lose what the file system
/// keeps of it beside its bytes and its list of rights: content it
/// encrypts or compresses (`attributes`), or streams beyond the main one
/// (`extra_streams`). Such a file is rewritten in place, where it keeps
/// them.
bool RenameWouldLose(DWORD attributes, bool extra_streams);

/// The call through which a temporary is renamed over its file, in the form
/// of SetFileInformationByHandle.
using SetInformationCall = BOOL(WINAPI*)(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info,
                                         DWORD size);

/// Makes `call` the one that renames temporaries (null for the system's
/// own) and returns the one it replaces. The unit tests put a stand-in here
/// to show both systems: one that has the rename that replaces an open
/// file, and one that does not know it.
SetInformationCall SwapRenameCall(SetInformationCall call);

/// Whether the FILE_STREAM_INFO entries in the `size` bytes at `listing`
/// name a stream beside the main one ("::$DATA"). A listing whose entries
/// run past its end counts as having one.
bool ListsExtraStream(const void* listing, std::size_t size);

/// Whether the open file `file` has a stream beside its main one (an
/// alternate data stream, such as the zone mark a download gets). The
/// handle is asked, not a name, so that the answer is about the file held
/// even when its name has been given to another meanwhile. A file system
/// that keeps no streams, or a system that cannot list them, has none to
/// lose. Returns 0 or an error code.
int HasExtraStreams(HANDLE file, bool* extra);

/// The code of the last failed call.
inline int LastError() { return ErrorCode(static_cast<int>(GetLastError())); }

/// The handle a File or a lock keeps as a number.
inline HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

inline bool IsSeparator(char c) { return c == '\\' || c == '/'; }

inline std::string::size_type LastSeparator(const std::string& path) {
  return path.find_last_of("\\/");
}

/// ReadFile and WriteFile take a 32-bit count; larger requests go in pieces.
constexpr std::size_t kMaxRequest = std::size_t{1} << 30;

inline DWORD RequestSize(std::size_t size) {
  return static_cast<DWORD>(size < kMaxRequest ? size : kMaxRequest);
}

/// A path whose resolution met a link it was told not to follow, nor named.
constexpr DWORD kStoppedOnSymlink = 681;

/// The user the process runs as, read from its token once: the owner and the
/// only user of a journal, and the one a journal found on the disk must
/// belong to.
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

/// UTF-16 to UTF-8 for text that is shown, not used as a name: a lone
/// surrogate becomes U+FFFD instead of failing.
std::string NarrowForShow(const wchar_t* wide, std::size_t size);

/// The path every file call takes for `path`: full, in UTF-16, and
/// verbatim. Returns 0 or an error code; a path that is no UTF-8 cannot
/// name a Windows file and is an invalid name (kPathNotFound).
int SystemPath(const std::string& path, std::wstring* system_path);

/// The verbatim path of the directory the walk stands in (EnterDirectory),
/// or null while it stands in the working directory.
const std::wstring* WalkDirectory();

/// Opens what `system_path` leads to, links followed, for its attributes
/// alone. Returns 0 with them in `*attributes`, or the system's error.
DWORD LookThrough(const std::wstring& system_path, DWORD* attributes);

/// Takes the lock that the console handler takes for good before it removes
/// the temporaries and ends the process, or only counts one more hold where
/// this thread holds it already; ReleaseHold lets the outermost hold go.
void AcquireHold();
void ReleaseHold();

/// Keeps the console handler out while it lives: each step that must not be
/// cut (a rename, the making or removal of a temporary) holds one.
class Guard {
 public:
  Guard() { AcquireHold(); }
  ~Guard() { ReleaseHold(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

/// Puts the temporary `path`, a system path, in the table that the console
/// handler removes temporaries from; returns its slot, or -1 when there is
/// no room or no memory for it.
int TrackTemporary(const std::wstring& path);
/// Takes the temporary in `slot` (none for -1) out of the table.
void UntrackTemporary(int slot);

/// The key of an open file: the volume's serial number and the file's index
/// on it, which every name of the file shares; and, when `links` is given,
/// how many names it has.
int KeyOfHandle(HANDLE handle, FileKey* key, std::uint64_t* links);

/// DeleteFileW, once more when it fails; a name already gone, or a
/// directory on the way that is gone, counts as removed.
int DeleteName(const std::wstring& path);

/// Writes all `size` bytes to `handle`; `*written`, when given, tells how
/// many were taken.
int WriteAll(HANDLE handle, const void* buffer, std::size_t size, std::size_t* written);

/// Where a read, a write or a lock at `offset` of a handle goes.
OVERLAPPED At(std::uint64_t offset);

/// Whether `handle` is open on a plain file of a disk: not a console, a
/// device or a pipe, and not a directory. Returns 0 with the answer in
/// `*plain`, or the code of a failure to ask.
int IsPlainDiskFile(HANDLE handle, bool* plain);

/// Gives the new file `to` the owner, group and list of rights of `from`.
CreateOutcome CopySecurity(HANDLE from, HANDLE to);

}  // namespace win32
}  // namespace platform

#endif  // TEXSNIP_PLATFORM_WIN32_INTERNAL_H_
