// The operating system as texsnip sees it: the working directory, one
// directory listing, plain files read and written as bytes, standard output,
// and a few facts about the running executable.
//
// Everything above this layer is portable. Calls report failure as an error
// code from the command's own code space (2 file not found, 3 invalid name,
// 4 too many open files, 5 access denied, 101 disk full, otherwise an
// operating-system number), so a message means the same on every platform.
// The mapping from the native error numbers lives in the implementation file.

#ifndef TEXSNIP_PLATFORM_PLATFORM_H_
#define TEXSNIP_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error_codes.h"

#if defined(_MSC_VER)
#include <intrin.h>
#define TEXSNIP_RETURN_ADDRESS() _ReturnAddress()
#define TEXSNIP_NOINLINE __declspec(noinline)
#else
#define TEXSNIP_RETURN_ADDRESS() __builtin_return_address(0)
#define TEXSNIP_NOINLINE __attribute__((noinline))
#endif

namespace platform {

/// The command line as separate byte strings, argument 0 first. POSIX hands
/// them over already split; Windows splits its raw command line with
/// `splitter`, which the caller supplies so that the rules stay portable.
using CommandLineSplitter = std::vector<std::string> (*)(const std::string& line);
std::vector<std::string> CommandLineArguments(int argc, char** argv, CommandLineSplitter splitter);

/// Puts the process into the state the command relies on: a broken pipe or
/// a file-size limit must surface as a failed write, not as a fatal signal,
/// and a terminating signal must not leave a temporary file behind.
void PrepareProcess();

/// Tests whether `path` names an existing entry that is not a directory
/// (symbolic links followed) and returns 0 with the answer in `*exists`.
/// Only a missing entry, a path component that is missing or no directory,
/// a name too long, a link loop or a refused access answer "no"; any other
/// failure to look (an I/O error, say) returns its error code instead.
int IsExistingNonDirectory(const std::string& path, bool* exists);

/// Tests whether any entry, of whatever kind, is named `path` (a symbolic
/// link is one, wherever it leads) and returns 0 with the answer; only a
/// missing entry or directory answers "no", and any other failure to look
/// returns its error code.
int EntryExists(const std::string& path, bool* exists);

struct DirEntry {
  std::string name;     ///< Bare name, no directory part.
  bool hidden = false;  ///< Hidden by the platform's convention.
  bool other = false;   ///< Not a regular file: a directory, device, pipe...
  /// A directory itself, not a link or other reparse point leading to one.
  bool directory = false;
  /// A symbolic link (or another reparse point), whatever it leads to.
  bool link = false;
};

/// Lists `dir` and returns 0, or the error code of a failure to open or to
/// read the listing; the entries found before a failure are kept. A
/// symbolic link counts as what it leads to: one whose target is missing or
/// loops is `other`, and any other failure to look at its target fails the
/// listing.
int ListDirectory(const std::string& dir, std::vector<DirEntry>& entries);

/// What separates the directories of a path as the system shows it to a
/// user.
#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

/// What ends a line of text that the system's own tools read.
#if defined(_WIN32)
inline constexpr char kLineEnd[] = "\r\n";
#else
inline constexpr char kLineEnd[] = "\n";
#endif

/// True when `path` leads from the root of the file system rather than
/// from the working directory: a link's target, say, which names the file
/// wherever the walk stands.
inline bool IsAbsolutePath(const std::string& path) {
#if defined(_WIN32)
  return (!path.empty() && (path[0] == '/' || path[0] == '\\')) ||
         (path.size() >= 2 && path[1] == ':');
#else
  // A colon is an ordinary byte of a POSIX name.
  return !path.empty() && path[0] == '/';
#endif
}

/// Makes the subdirectory `name` of the working directory the working
/// directory, never through a symbolic link or other reparse point: such a
/// name, or one that is no directory (any more), gives code 3. On Windows
/// the process's own working directory stays: the walk's is kept by path,
/// and relative names lead there. A failure leaves the walk where it was.
int EnterDirectory(const std::string& name);

/// The working directory as it was when Hold was called, so that a walk
/// down its subdirectories comes back to the same directory even when
/// names change under it. It holds no descriptor, so that a walk of any
/// depth holds a bounded number of them.
class HeldDirectory {
 public:
  HeldDirectory() = default;
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;

  /// Holds the working directory. Returns 0 or an error code.
  int Hold();
  /// Makes the held directory the working directory again, from one of
  /// its subdirectories that the walk entered. Returns 0, or an error code:
  /// 3 when the way up no longer leads to it (the subdirectory was moved).
  int Return() const;

 private:
  std::uint64_t device_ = 0;  // POSIX: which directory it is
  std::uint64_t inode_ = 0;
#if defined(_WIN32)
  std::size_t depth_ = 0;  // the directories the walk had entered
#endif
};

/// Every name in `dir`, hidden ones included, in no particular order.
/// Returns 0, or the error code of a listing that failed to start or part
/// way (the names found before are kept).
int ListNames(const std::string& dir, std::vector<std::string>* names);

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

/// How one try at a lock between runs of the command came out.
enum class LockOutcome {
  kTaken,
  /// Another run, or a user who may write what the lock guards, holds it:
  /// the caller may try again.
  kBusy,
  /// The file system takes no locks (some network file systems).
  kNoLocks,
  /// Only a user who may not write what the lock guards holds it, which
  /// anyone who may read it can do; that is no run working there, and it
  /// is not waited for.
  kReaderHolds,
};

/// Who holds a lock, as far as the system tells: the process, or -1.
struct LockHolder {
  long pid = -1;
};

/// Keeps other runs of the command out of a directory while it lives.
/// Other programs are not held up.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  /// Tries once, without waiting, to take the lock of `dir`. Returns 0 with
  /// the outcome (and, when it is held, the holder where the system tells
  /// it), or an error code when the directory cannot be opened or locked.
  int TryTake(const std::string& dir, LockOutcome* outcome, LockHolder* holder);

 private:
  std::intptr_t handle_ = -1;
};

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

/// `path` with every symbolic link and relative part resolved.
int ResolvePath(const std::string& path, std::string* resolved);

/// The directory that holds `path`: "." for a bare name.
std::string DirectoryOf(const std::string& path);

/// Flushes a directory's entries (a rename, say) to the disk.
int SyncDirectory(const std::string& dir);

/// Why a temporary could not be made beside a file.
enum class CreateOutcome {
  kCreated,
  /// A rename would lose what the user sees of the file: the directory may
  /// not be written or its entries not removed again, or the owner, group,
  /// a set-id bit, an extended attribute or an inode flag cannot be given.
  kInPlace,
  /// The process has no descriptor left; freeing some may help.
  kNoDescriptors,
  /// Anything else (a full disk, an I/O error): the file cannot be rewritten.
  kFailed,
};

enum class RenameOutcome {
  kDone,
  kRefused,  ///< The system will not rename here; rewrite in place instead.
  kFailed,
};

/// Removes from `dir` the temporaries (TemporaryFile::CreateBeside) that a
/// run which died left behind: entries named as such a temporary is, each a
/// regular file of this user's with one name that no live run holds.
/// Another user's, anything else, and one that cannot be removed stay as
/// they are, and fail nothing. Returns 0, or the error code of a listing
/// that failed; `*removed` counts the temporaries removed.
int RemoveLeftTemporaries(const std::string& dir, std::size_t* removed);

/// How many temporaries (TemporaryFile) may exist at once: a terminating
/// signal removes them from a table of this many slots, and a temporary that
/// finds no slot free is not made. A batch of rewrites stages at most this
/// many less two, for the file in hand and a journal beside them.
constexpr std::size_t kTemporarySlots = 2048;

/// A file that replaces another by a rename, so that the other holds either
/// all of its old bytes or all of its new ones. It is hidden and does not
/// end in ".tex", and it never outlives its owner: the destructor removes
/// it, and so does a terminating signal that arrives while it exists.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile() { Discard(); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  /// Creates the file in the directory of `target` (links resolved) with
  /// exactly the owner, group, permission bits (set-id and sticky bits
  /// among them), extended attributes (no others) and inode flags that its
  /// owner may set of `original`. Nothing is left behind unless it returns
  /// kCreated, and the outcome tells why it could not be created there or
  /// one of these could not be reproduced.
  CreateOutcome CreateBeside(const std::string& target, File& original);
  /// Creates an empty file in `dir` named `prefix` and a few random
  /// characters, readable by this user alone (mode 0600 whatever the umask),
  /// removed like any temporary. Returns 0 or an error code; 5 where the
  /// directory may not be written or its entries not removed again.
  int CreateIn(const std::string& dir, const std::string& prefix);

  File& file() { return file_; }
  const std::string& path() const { return path_; }

  /// Renames the file over `target`; afterwards it no longer exists under
  /// its own name, so nothing is left to remove.
  RenameOutcome RenameOver(const std::string& target);

  /// Closes the file, with the result of the close as the result of the
  /// call, but goes on holding it as a live run's (RemoveLeftTemporaries
  /// passes it over) until it is renamed, removed or kept.
  int CloseHeld();

  /// Closes and removes the file, if there is one.
  void Discard();
  /// Discard, with the result of the removal: 0 when the file is gone, or
  /// when its name leads to another file now, which stays. An interrupted
  /// removal is retried, and so once is a failed one.
  int Remove();
  /// Closes the file and leaves it on the disk, no longer removed by the
  /// destructor or a signal.
  void Keep();

 private:
  // Lets go of what holds the file once it is closed.
  void ReleaseHold();

  File file_;
  std::string path_;
  FileKey key_;  // the file made, the only one its removal may take
  int slot_ = -1;
  std::intptr_t hold_ = -1;  // a descriptor or handle that holds it closed
};

/// Holds off every terminating signal that can be caught (Ctrl-C and the
/// console's close on Windows) while it lives, so that a file
/// rewritten through itself is never left half written; a signal that
/// arrives meanwhile takes effect when the outermost holder goes. Holds may
/// nest within one thread.
class TerminationHold {
 public:
  TerminationHold();
  ~TerminationHold();
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;
};

/// Waits `milliseconds`, or less when a signal cuts the wait short.
void Pause(unsigned milliseconds);

/// How many files the process may hold open at once (the soft limit); a
/// very large number where the system sets none.
std::size_t OpenFileLimit();

/// Tells the system that a large buffer is better served by large pages,
/// which cuts the cost of first touching it; only a hint.
void PreferLargePages(void* buffer, std::size_t size);

/// Writes all of `size` bytes to standard output, unbuffered.
int WriteStandardOutput(const void* buffer, std::size_t size);
/// The same for standard error.
int WriteStandardError(const void* buffer, std::size_t size);

/// The last component of the running executable's path, or of `argv0` when
/// the system cannot tell.
std::string ExecutableName(const char* argv0);

/// The offset of `code_address` from the start of the executable image that
/// holds it, so that the same binary gives the same value on every run.
std::uint32_t ImageOffset(const void* code_address);

}  // namespace platform

#endif  // TEXSNIP_PLATFORM_PLATFORM_H_
