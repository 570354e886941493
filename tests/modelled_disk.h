// A disk that keeps only what was made durable. A recorded run of the
// command is replayed call by call onto a model of the files and
// directories of a test tree; at any point in between, the model gives
// the states that a power cut there could leave on the disk, and writes
// any of them out as a real tree. What is kept and what may be lost is
// told in doc/crashes.md, under "Power cuts, modelled".

#ifndef TEXSNIP_TESTS_MODELLED_DISK_H_
#define TEXSNIP_TESTS_MODELLED_DISK_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/strace_record.h"

namespace testing_support {

/// The unit in which a file's data reaches the disk or is lost.
inline constexpr std::size_t kDiskBlock = 4096;

/// How the changes to names (create, link, unlink, rename) and to an
/// inode's metadata (mode, owner, extended attributes) that are not yet
/// durable may be lost.
enum class MetadataOrder {
  // One ordered log for the whole file system, as ext4's journal keeps
  // one: whatever survives is a prefix of it.
  kOneLog,
  // A log for each directory's entries and one for each inode's metadata:
  // whatever survives is a prefix of each, each independently of the
  // others.
  kLogPerObject,
};

const char* OrderName(MetadataOrder order);

/// One state a power cut may leave: for each way in which the disk may
/// differ at that point, the option it took.
struct CrashState {
  std::vector<int> choice;
};

/// What a power cut may have left of a journal, by its bytes alone.
enum class JournalShape {
  kWhole,      // its magic in place, and complete and consistent where it is sealed
  kCut,        // its magic in place; unsealed, or cut short
  kNoHeader,   // its first bytes lost (zeros, say) where its size reached the disk
  kLostBlock,  // sealed, of its full size, but failing its checksum: a block of it was lost
};

JournalShape ShapeOfJournal(const std::string& bytes);

class ModelledDisk {
 public:
  /// One way in which the disk may differ at a point of the run.
  struct Dimension {
    enum Kind { kSize, kBlock, kLog } kind = kSize;
    int inode = -1;                    // kSize, kBlock
    std::size_t block = 0;             // kBlock
    std::vector<std::uint64_t> sizes;  // kSize: the durable size, then each one since
    std::string log;                   // kLog: which log
    std::vector<std::size_t> ops;      // kLog: the log's operations, in order
    std::size_t least = 0;             // kLog: how many must be kept, the durable ones
    int options = 1;
  };

  /// The ways in which the disk may differ at the present point.
  struct Space {
    MetadataOrder order = MetadataOrder::kOneLog;
    std::vector<Dimension> dimensions;
  };

  /// Reads the tree at `root` (directories and regular files, their bytes,
  /// mode, owner and extended attributes, their hard links), all of it
  /// durable. `cwd` is where the command is run, inside it. False, with
  /// *why, for anything the model has no room for (a symbolic link, say).
  bool Scan(const std::string& root, const std::string& cwd, std::string* why);

  /// Replays one recorded call of the command. *changed tells whether the
  /// call changed the disk, in the cache or durably. False, with *why, for
  /// a call that touches the tree in a way the model does not know, which
  /// must fail the test rather than pass unseen.
  bool Apply(const RecordedCall& call, bool* changed, std::string* why);

  /// The ways in which the disk may differ now, under `order`.
  Space Crashes(MetadataOrder order) const;

  /// States of `space`: every one where there are no more than
  /// `enumerate_all`; otherwise everything lost, everything kept, each
  /// way taken alone from each of those two (each block alone, where no
  /// more than `cap` states come of it, an even spread of the blocks
  /// otherwise), and `mixed` states drawn from `seed`.
  static std::vector<CrashState> Sample(const Space& space, std::size_t enumerate_all,
                                        std::size_t cap, std::size_t mixed, std::uint64_t seed);

  /// An identity of the tree that `state` leaves, equal for equal trees.
  /// False for a state that cannot be (a rename kept in the log of one
  /// directory and lost in the other's).
  bool Fingerprint(const Space& space, const CrashState& state, std::uint64_t* fingerprint) const;

  /// What `state` changes from the disk as the cache holds it, in words.
  std::string Describe(const Space& space, const CrashState& state) const;

  /// Writes the tree that `state` leaves out at `out_root`, which must not
  /// exist yet and must be a path as long as the scanned root: journals
  /// name their file by its path, device and inode, which are made those
  /// of the copy (and their checksum made again where it held).
  bool WriteOut(const Space& space, const CrashState& state, const std::string& out_root,
                std::string* why) const;

  /// "" when the tree at the scanned root is what the model holds with
  /// everything kept; otherwise the first difference.
  std::string CompareWithTree() const;

 private:
  struct Meta {
    unsigned mode = 0;
    unsigned uid = 0;
    unsigned gid = 0;
    std::map<std::string, std::string> xattrs;
    bool operator==(const Meta& other) const {
      return mode == other.mode && uid == other.uid && gid == other.gid && xattrs == other.xattrs;
    }
  };
  struct Version {
    std::shared_ptr<const std::string> bytes;  // one block
    std::uint64_t hash = 0;
  };
  struct Inode {
    bool directory = false;
    Meta meta;                                             // as the cache holds it
    std::map<std::string, int> entries;                    // a directory's, as the cache holds them
    std::string bytes;                                     // a file's, as the cache holds them
    std::string durable;                                   // what the disk holds
    std::vector<std::uint64_t> durable_hashes;             // of each block of `durable`
    std::vector<std::uint64_t> sizes;                      // each size taken since the last flush
    std::map<std::size_t, std::vector<Version>> versions;  // of each block since then
    std::uint64_t device = 0;  // in the scanned tree; 0 for a file made since
    std::uint64_t number = 0;
  };
  struct Op {
    enum Kind { kCreate, kLink, kUnlink, kRename, kMode, kOwner, kSetXattr, kRemoveXattr } kind;
    int dir = -1;
    std::string name;
    int dir2 = -1;  // a rename's target
    std::string name2;
    int inode = -1;
    Meta meta;  // a create's, or the mode and owner set
    std::string key;
    std::string value;
    std::vector<std::string> logs;  // the logs it belongs to, one per object
    bool durable = false;
  };
  struct Description {
    int inode = -1;
    std::uint64_t position = 0;
    bool append = false;
  };
  // The tree a state leaves.
  struct Image {
    std::map<int, std::map<std::string, int>> entries;
    std::map<int, Meta> meta;
    std::map<int, std::uint64_t> size;
    std::map<std::pair<int, std::size_t>, int> block;  // the option of each block that has some
  };

  static std::string View(const std::string& bytes, std::size_t block);
  std::string Normalize(const std::string& path) const;
  bool InTree(const std::string& path) const;
  int Lookup(const std::string& path) const;
  bool Parent(const std::string& path, int* dir, std::string* name) const;
  std::string Resolve(const std::string& dir_arg, const std::string& path) const;
  std::string PathOf(int inode) const;
  bool TouchesTree(const RecordedCall& call) const;

  void Record(Op op);
  // Notes the block's new version, or the file's new size, where it
  // differs from the one before.
  static void NoteBlock(Inode& inode, std::size_t block);
  static void NoteSize(Inode& inode);
  void Write(int inode, std::uint64_t offset, const std::string& data);
  void Truncate(int inode, std::uint64_t size);
  void Flush(int inode, bool metadata);
  void FlushDirectory(int dir);
  void FlushAll();
  int Make(bool directory, int dir, const std::string& name, unsigned mode);

  bool Build(const Space& space, const CrashState& state, Image* image) const;
  std::string Bytes(const Image& image, int inode) const;

  std::string root_;
  std::string cwd_;
  unsigned umask_ = 022;
  unsigned uid_ = 0;
  unsigned gid_ = 0;
  int pid_ = 0;
  std::vector<Inode> inodes_;  // the root directory first
  std::map<int, std::map<std::string, int>> first_entries_;
  std::map<int, Meta> first_meta_;
  std::vector<Op> ops_;
  std::map<int, std::shared_ptr<Description>> descriptors_;
};

}  // namespace testing_support

#endif  // TEXSNIP_TESTS_MODELLED_DISK_H_
