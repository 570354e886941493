// Files on Windows, through their handles: the opens the sweep and the
// rewrite make, which share what the other programs that hold a file allow,
// reads and writes in pieces the system takes, the versions and keys that
// tell files apart, copies and removals.

#include "platform/files.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "platform/error_codes.h"
#include "platform/win32/internal.h"

namespace platform {

using win32::AsHandle;
using win32::At;
using win32::DeleteName;
using win32::IsPlainDiskFile;
using win32::KeyOfHandle;
using win32::LastError;
using win32::RequestSize;
using win32::SystemPath;
using win32::WriteAll;

namespace win32 {

int KeyOfHandle(HANDLE handle, FileKey* key, std::uint64_t* links) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return LastError();
  key->device = info.dwVolumeSerialNumber;
  key->inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  if (links != nullptr) *links = info.nNumberOfLinks;
  return 0;
}

int DeleteName(const std::wstring& path) {
  for (int attempt = 0;; ++attempt) {
    if (DeleteFileW(path.c_str())) return 0;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
    if (attempt > 0) return ErrorCode(static_cast<int>(error));
  }
}

int RemoveFile(const std::string& path) {
  std::wstring system_path;
  if (const int code = SystemPath(path, &system_path)) return code;
  return DeleteName(system_path);
}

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

OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED where = {};
  where.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

int IsPlainDiskFile(HANDLE handle, bool* plain) {
  *plain = false;
  if (GetFileType(handle) != FILE_TYPE_DISK) return 0;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return LastError();
  *plain = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  return 0;
}

}  // namespace win32

namespace {

// The piece a copy within the process moves at a time.
constexpr std::size_t kCopyBuffer = 256 * 1024;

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

int RemoveIfStill(const std::string& path, const FileKey& key) {
  // Once more after a failure, as DeleteName does: a scanner that has just
  // opened the file may hold it without sharing its deletion for a moment.
  const int code = RemoveIfStillOnce(path, key);
  return code == 0 ? 0 : RemoveIfStillOnce(path, key);
}

File::~File() { Close(); }

int File::OpenRead(const std::string& path) {
  Close();
  std::wstring system_path;
  if (const int code = SystemPath(path, &system_path)) return code;
  const HANDLE handle = OpenForReading(system_path);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  handle_ = reinterpret_cast<std::intptr_t>(handle);
  return 0;
}

int File::OpenForRewrite(const std::string& path) {
  Close();
  return OpenForWriting(path, OPEN_ALWAYS, &handle_);
}

int File::OpenExisting(const std::string& path) {
  Close();
  return OpenForWriting(path, OPEN_EXISTING, &handle_);
}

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

int File::Version(FileVersion* version) { return VersionOfHandle(AsHandle(handle_), version); }

int File::Close() {
  if (handle_ == kNoHandle) return 0;
  const HANDLE handle = AsHandle(handle_);
  handle_ = kNoHandle;
  return CloseHandle(handle) ? 0 : LastError();
}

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

}  // namespace platform
