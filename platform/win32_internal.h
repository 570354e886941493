// The parts of the Windows platform layer that its unit tests reach below
// the portable interface: the conversion of the command's UTF-8 paths into
// the UTF-16 paths the system takes, and the rule that tells what a
// reparse point in a listing counts as. Wine can make neither a device name
// misread nor a real link, so these are tested here on their own; and the
// call that renames a temporary, which a test can stand in for, since Wine
// lacks the rename that replaces an open file and a newer Windows has it;
// and the removal of a name, which the temporaries go by.

#ifndef TEXSNIP_PLATFORM_WIN32_INTERNAL_H_
#define TEXSNIP_PLATFORM_WIN32_INTERNAL_H_

#include <windows.h>

#include <cstddef>
#include <functional>
#include <string>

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

}  // namespace win32
}  // namespace platform

#endif  // TEXSNIP_PLATFORM_WIN32_INTERNAL_H_
