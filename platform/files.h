// Files read and written as bytes: their identity and version, the links
// a sweep may follow to them, the mark of a pending rewrite through one, and
// the copy and removal of files.

#ifndef TEXSNIP_PLATFORM_FILES_H_
#define TEXSNIP_PLATFORM_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/locks.h"

namespace platform {

/// What tells one file from another on the same system, whatever its names.
struct FileKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileKey& other) const {
    return device == other.device && inode == other.inode;
  }
};

/// Removes the name `path` only while it still leads to the file `key`
/// (links not followed), so that an entry swapped in meanwhile stays.
int RemoveIfStill(const std::string& path, const FileKey& key);

/// Which file a name leads to and which state its content is in. Two equal
/// versions are the same file (device and file number) with the same size,
/// modification time and change time, so that, as far as the system can
/// tell without reading it, nobody has written it in between. The times
/// are in nanoseconds from the system's epoch; only their equality counts.
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const FileVersion& other) const {
    return device == other.device && file == other.file && size == other.size &&
           modified_ns == other.modified_ns && changed_ns == other.changed_ns;
  }
  bool operator!=(const FileVersion& other) const { return !(*this == other); }
  /// Which file this is a version of.
  FileKey Key() const { return FileKey{device, file}; }
};

/// True for the code of a refused SetMark that says the file system keeps
/// no marks at all, rather than that this one failed.
bool KeepsNoMarks(int code);

/// True when `after` can be the version `before` with a mark set since
/// (File::SetMark) and nothing written: the same file and size and, where
/// a mark leaves it as it was, the same modification time.
bool OnlyMarkedSince(const FileVersion& before, const FileVersion& after);

/// The version of the file `path` leads to now, symbolic links followed.
int VersionOf(const std::string& path, FileVersion* version);

/// How far a sweep may trust a symbolic link among its sources.
enum class LinkTrust {
  /// It leads to no regular file now, or is no link any more: passed over,
  /// as the listing passes over what is no file.
  kNoFile,
  /// The link itself belongs to the user the command runs as.
  kOurs,
  /// Another user's link, to a file that lies in the tree being swept.
  kInside,
  /// Another user's link that leads out of the tree: following it would let
  /// that user choose which of this user's files the run rewrites.
  kForeign,
};

/// Judges the symbolic link `name` of the working directory for a sweep of
/// the tree whose top directory is `top`: with `below`, every directory
/// under it belongs to the tree too, otherwise the top alone. Returns 0
/// with the answer in `*trust` and, but for kNoFile, the file the link
/// leads to in `*target`, which is the only file a source reached through
/// it may then be: a link swapped since is not followed. A link that is
/// gone returns its code, as the open of a source that is gone does.
/// Windows trusts every link as kOurs.
int JudgeLink(const std::string& name, const FileKey& top, bool below, LinkTrust* trust,
              FileKey* target);

/// What the listing of a sweep found behind the name of a source, which
/// the name must still lead to when the source is opened: the entry itself
/// (`link` false), never a symbolic link put in its place since, or, for a
/// link that the sweep follows, the one file `target` that JudgeLink found.
/// Windows follows a reparse point put in place of a listed file as before.
struct Listed {
  bool link = false;
  FileKey target;
};

/// An open file that is closed when it goes out of scope. Every call that can
/// fail returns 0 or an error code.
class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  /// Opens an existing file for reading; other readers may share it.
  int OpenRead(const std::string& path);
  /// Opens `path` for reading and writing without truncating it, creating
  /// an empty file when there is none. This is the test of whether a file
  /// may be rewritten: read-only bits, an immutable flag and a read-only
  /// mount all refuse it.
  int OpenForRewrite(const std::string& path);
  /// Opens an existing file for reading and writing; never creates one.
  int OpenExisting(const std::string& path);
  /// Opens an existing file for reading without blocking (a pipe has no
  /// writer to wait for) and keeps it open only when it is a regular file:
  /// `*regular` tells. A name that leads to something else now is no
  /// failure, and with `listed` neither is a name that no longer leads
  /// where the listing found it; a name that is gone, and other failures,
  /// return their code.
  int OpenRegular(const std::string& path, bool* regular, const Listed* listed = nullptr);
  /// Opens `path` for reading when it is a file that only a run of this
  /// user could have made: a regular file, not a link, with one name,
  /// owned by this user and open to this user alone. Anything else is not
  /// opened at all, or not in a way that could block, and `*ours` is false.
  /// Returns an error code only when such a file cannot be looked at or
  /// opened.
  int OpenPrivate(const std::string& path, bool* ours);
  /// Tells, without opening it for writing, whether the file `path`, open
  /// here, may be rewritten: 0, or the code that opening it for writing
  /// would give (read-only bits, an immutable or append-only flag, a
  /// read-only mount).
  int CheckWritable(const std::string& path);
  /// Tries once, without waiting, to hold the file, open for writing, alone
  /// among the runs of the command until it is closed (an advisory lock
  /// that other programs do not see). Returns 0 with the outcome, or an
  /// error code.
  int TryLockExclusive(LockOutcome* outcome, LockHolder* holder);

  /// The mark a rewrite through the file sets on the file itself while its
  /// journal is pending, where every name of the file shows it: an extended
  /// attribute on POSIX, an alternate data stream on Windows. `path` is a
  /// name of this open file, which Windows reaches the stream by. ReadMark
  /// returns 0 with `*marked` false where there is none, or where the file
  /// system keeps no marks at all; SetMark makes the mark durable before it
  /// returns, and a file system that keeps none refuses it; ClearMark takes
  /// a mark that is already gone for no failure.
  int ReadMark(const std::string& path, bool* marked, std::string* mark);
  int SetMark(const std::string& path, const std::string& mark);
  /// Its removal is durable before this returns, as far as the system lets
  /// a handle that may only read make it so.
  int ClearMark(const std::string& path);

  /// Reads at most `size` bytes; `*got` is 0 at the end of the file.
  int Read(void* buffer, std::size_t size, std::size_t* got);
  /// Writes all `size` bytes unless the system refuses; `*written` tells how
  /// many were taken when it does.
  int Write(const void* buffer, std::size_t size, std::size_t* written);
  /// Like Read and Write, at `offset` and without moving the file position.
  int ReadAt(void* buffer, std::size_t size, std::uint64_t offset, std::size_t* got);
  int WriteAt(const void* buffer, std::size_t size, std::uint64_t offset);
  int Truncate(std::uint64_t size);
  int Size(std::uint64_t* size);
  /// Asks the system to start writing the file's data to the disk, without
  /// waiting; a later Sync then has less to wait for. Where the system has
  /// no such request this does nothing.
  void StartWriteBack();
  /// Flushes the file's data to the disk.
  int Sync();
  /// Sync, and everything else the system keeps of the file with it: its
  /// mode, owner and extended attributes, which a flush of the data alone
  /// may leave behind.
  int SyncWhole();
  /// Flushes everything written to the file system that holds the file:
  /// one request for many files. Fails where the system cannot do it.
  int SyncFileSystem();
  /// The key of the open file and, when `links` is given, how many names
  /// (hard links) it has.
  int Key(FileKey* key, std::uint64_t* links = nullptr);
  /// The version of the open file.
  int Version(FileVersion* version);
  /// Closes the file; the result of the close is the result of the call.
  int Close();

  bool IsOpen() const { return handle_ != kNoHandle; }

 private:
  friend class TemporaryFile;
  friend int CopyLeadingBytes(File& from, File& to, std::uint64_t size);
  static constexpr std::intptr_t kNoHandle = -1;
  std::intptr_t handle_ = kNoHandle;
};

/// Why the entry `path` (links not followed), which OpenPrivate did not
/// take for a private file of this user's, cannot be passed over as
/// another user's: it is this user's own, or the system administrator's,
/// which no other user can make (a run under sudo leaves one), and fails
/// for the reason `*fault` gives in words for a report. Otherwise `*fault`
/// is empty and `*owner` names the user who owns it, in the same words.
/// Returns 0, or an error code when the entry cannot be looked at.
int EntryFault(const std::string& path, std::string* fault, std::string* owner);

/// Copies the first `size` bytes of `from` to `to` at its current position,
/// which moves on by `size`; the position of `from` stays where it is. Where
/// the system can, the bytes go from file to file without passing through
/// the process. Fails with an error code, having copied any part, when
/// `from` holds fewer bytes than `size` or a write fails.
int CopyLeadingBytes(File& from, File& to, std::uint64_t size);

}  // namespace platform

#endif  // TEXSNIP_PLATFORM_FILES_H_
