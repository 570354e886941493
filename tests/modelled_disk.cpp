/*
 * Replays the system calls that strace recorded from a command on an in-memory copy of a directory
 * tree, and works out the states a crash could have left on the disk. Scan must come first and
 * takes the tree as durable; Apply then follows the calls one by one, noting unflushed block
 * versions, sizes and ordered directory and metadata operations until a flush makes them durable.
 * Crashes turns what is pending into independent dimensions, Sample picks an option for each, and
 * Build makes an image of the choice for Fingerprint and WriteOut. A Space refers by index to the
 * disk it came from.
 */
#include "tests/modelled_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <sstream>
#include <string_view>

namespace testing_support {

namespace {

// std::hash promises equal values for equal input only within one run of the program, so
// fingerprints built on this are not fit to be stored or compared between runs.
std::uint64_t HashOf(const std::string& bytes) { return std::hash<std::string_view>()(bytes); }

// Folds `value` into a running identity.
void Mix(std::uint64_t* sum, std::uint64_t value) {
  *sum ^= value + 0x9e3779b97f4a7c15ull + (*sum << 6) + (*sum >> 2);
}

void MixText(std::uint64_t* sum, const std::string& text) { Mix(sum, HashOf(text)); }

// The sample's own generator, the same on every system.
std::uint64_t SplitMix(std::uint64_t* state) {
  std::uint64_t z = (*state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The journal's layout, as the command writes it: the magic, then device,
// inode, old size, new size, the new bytes' checksum and the path's size,
// 8 bytes each with the least significant first, then the path, the old
// bytes, the new ones and a checksum of everything before it.
constexpr char kJournalMagic[] = "texsnip journal\n";
constexpr std::size_t kMagicSize = sizeof(kJournalMagic) - 1;
constexpr std::size_t kDeviceAt = kMagicSize;
constexpr std::size_t kInodeAt = kMagicSize + 8;
constexpr std::size_t kOldSizeAt = kMagicSize + 16;
constexpr std::size_t kNewSizeAt = kMagicSize + 24;
// The 8 bytes skipped between the new size and this field are the new bytes' checksum, which
// nothing here reads.
constexpr std::size_t kPathSizeAt = kMagicSize + 40;
// 16 + 48 = 64 bytes, so the shortest whole journal, with an empty path and empty texts, has 72.
constexpr std::size_t kHeaderSize = kMagicSize + 48;

// Starts at the last of the 8 bytes, so that each shift moves the more significant ones up: 02 01
// and six zeros give 0x0102. The cast to unsigned char is needed, or a byte from 0x80 up could be
// sign-extended over the bits already read. Callers first make sure that the 8 bytes are there.
std::uint64_t Get64(const std::string& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

void Put64(std::string* bytes, std::size_t at, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) {
    (*bytes)[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

// Sums the first size bytes, so that a checksum stored at the end can be left out. It has to give
// what the command writes into its journal: the xor comes before the multiply and the byte is
// taken unsigned, and a change to either would make whole journals read as damaged.
std::uint64_t Fnv(const std::string& bytes, std::size_t size) {
  std::uint64_t sum = 14695981039346656037ull;
  for (std::size_t i = 0; i < size; ++i) {
    sum ^= static_cast<unsigned char>(bytes[i]);
    sum *= 1099511628211ull;
  }
  return sum;
}

}  // namespace

// Sorts a journal by what a crash left of it. The tests go from the outside in: the magic, a
// length that can hold the header and a checksum, sizes that add up to the exact length, and last
// the checksum. A text shorter than the magic counts as cut, not as lacking a header; one with the
// right length and a wrong checksum has lost a block.
JournalShape ShapeOfJournal(const std::string& bytes) {
  if (bytes.size() >= kMagicSize && bytes.compare(0, kMagicSize, kJournalMagic) != 0) {
    return JournalShape::kNoHeader;
  }
  if (bytes.size() < kHeaderSize + 8) return JournalShape::kCut;
  const std::uint64_t old_size = Get64(bytes, kOldSizeAt);
  const std::uint64_t new_size = Get64(bytes, kNewSizeAt);
  const std::uint64_t path_size = Get64(bytes, kPathSizeAt);
  // With each size below 2^40 the sum of the lengths cannot overflow 64 bits, so sizes read from
  // damaged bytes cannot wrap round to the actual length.
  const std::uint64_t limit = std::uint64_t{1} << 40;
  if (new_size == ~std::uint64_t{0} || old_size >= limit || new_size >= limit ||
      path_size >= limit || bytes.size() != kHeaderSize + path_size + old_size + new_size + 8) {
    return JournalShape::kCut;
  }
  return Fnv(bytes, bytes.size() - 8) == Get64(bytes, bytes.size() - 8) ? JournalShape::kWhole
                                                                        : JournalShape::kLostBlock;
}

namespace {

using KeyMap =
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<std::uint64_t, std::uint64_t>>;

// Makes a journal written for the scanned tree one of the copy at
// `new_root`: the file it names is the copy's, by path, device and inode.
// A journal whose checksum held before holds after; one that did not
// still does not.
void PatchJournal(std::string* journal, const KeyMap& keys, const std::string& old_root,
                  const std::string& new_root) {
  std::string& bytes = *journal;
  if (bytes.size() < kMagicSize || bytes.compare(0, kMagicSize, kJournalMagic) != 0) return;
  // Decided before anything is changed, as the patches below break the checksum.
  const bool whole = ShapeOfJournal(bytes) == JournalShape::kWhole;
  // A cut journal is patched as far as it goes: the device and inode need no more than their own
  // 16 bytes behind the magic, the path the whole header.
  if (bytes.size() >= kInodeAt + 8) {
    const auto found = keys.find({Get64(bytes, kDeviceAt), Get64(bytes, kInodeAt)});
    if (found != keys.end()) {
      Put64(&bytes, kDeviceAt, found->second.first);
      Put64(&bytes, kInodeAt, found->second.second);
    }
  }
  if (bytes.size() >= kHeaderSize) {
    const std::uint64_t path_size = Get64(bytes, kPathSizeAt);
    // The bound on the path size comes first, so the sums after it cannot overflow on a size read
    // from damaged bytes. The byte behind the root must be a slash or the path's end, or /t/ab
    // would pass for a path under /t/a.
    if (path_size <= 65536 && bytes.size() >= kHeaderSize + path_size &&
        path_size >= old_root.size() &&
        bytes.compare(kHeaderSize, old_root.size(), old_root) == 0 &&
        (path_size == old_root.size() || bytes[kHeaderSize + old_root.size()] == '/')) {
      // Replaces in place: the path size field and the place of the checksum stay right because
      // WriteOut insists on roots of equal length.
      bytes.replace(kHeaderSize, old_root.size(), new_root);
    }
  }
  if (whole) Put64(&bytes, bytes.size() - 8, Fnv(bytes, bytes.size() - 8));
}

// Makes the mark of a pending rewrite, `value` of the attribute `key` as
// the recorded run set it, name the copy's journal: its path under
// `new_root` and, where the copy has it, its device and inode there.
std::string PatchMark(const std::string& key, const std::string& value, const std::string& old_root,
                      const std::string& new_root) {
  static const char kMarkAttribute[] = "user.texsnip.journal";
  static const char kMarkPrefix[] = "texsnip journal ";
  const std::size_t prefix = sizeof kMarkPrefix - 1;
  if (key != kMarkAttribute || value.compare(0, prefix, kMarkPrefix) != 0) return value;
  // The value is the prefix, the device, the inode and the path with a space between them. This
  // finds the space behind the inode; what follows is the path, blanks included.
  const std::size_t numbers_end = value.find(' ', value.find(' ', prefix) + 1);
  if (numbers_end == std::string::npos) return value;
  std::string path = value.substr(numbers_end + 1);
  if (path.compare(0, old_root.size(), old_root) != 0) return value;
  path.replace(0, old_root.size(), new_root);
  struct stat st;
  // The journal has to be in the copy before this runs, which is why WriteOut sets attributes
  // last. Where the copy has no such journal there is nothing to look up: the recorded numbers
  // stay and the path alone is changed.
  if (lstat(path.c_str(), &st) != 0) return value.substr(0, numbers_end + 1) + path;
  return kMarkPrefix + std::to_string(static_cast<std::uint64_t>(st.st_dev)) + " " +
         std::to_string(static_cast<std::uint64_t>(st.st_ino)) + " " + path;
}

bool ReadWhole(const std::string& path, std::string* bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bytes->clear();
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) {
      close(fd);
      return false;
    }
    if (got == 0) break;
    bytes->append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return true;
}

bool WriteWhole(const std::string& path, const std::string& bytes) {
  // O_EXCL refuses a path that exists, so a copy cannot write into an older one. The mode is
  // narrow for now; WriteOut sets the recorded one at the end.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return close(fd) == 0;
}

// Asks for each size first and then for the bytes, and shrinks to what the second call returned.
// The l calls look at a link itself rather than its target. A file system without extended
// attributes counts as having none, not as an error.
bool ReadAttributes(const std::string& path, std::map<std::string, std::string>* attributes) {
  attributes->clear();
  const ssize_t size = llistxattr(path.c_str(), nullptr, 0);
  if (size < 0) return errno == ENOTSUP;
  std::string names(static_cast<std::size_t>(size), '\0');
  const ssize_t got = llistxattr(path.c_str(), &names[0], names.size());
  if (got < 0) return false;
  names.resize(static_cast<std::size_t>(got));
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    const char* name = names.c_str() + at;
    const ssize_t length = lgetxattr(path.c_str(), name, nullptr, 0);
    if (length < 0) return false;
    std::string value(static_cast<std::size_t>(length), '\0');
    const ssize_t read_size = lgetxattr(path.c_str(), name, &value[0], value.size());
    if (read_size < 0) return false;
    value.resize(static_cast<std::size_t>(read_size));
    (*attributes)[name] = value;
  }
  return true;
}

// The words of `text`, as a set.
std::set<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::set<std::string> words;
  for (std::string word; in >> word;) words.insert(word);
  return words;
}

// Calls that change nothing on the disk, whatever they are given: looks
// at files and directories, reads that move no offset, locks and hints
// (sync_file_range only starts writing, and makes nothing durable), and
// the process's own affairs.
const std::set<std::string>& ReadOnlyCalls() {
  // Apply passes these before it looks at their arguments, so a name belongs here only if no
  // argument can make the call change the tree. pread64 is in, as it leaves the offset alone; read
  // is not, as the model has to move its own offset along.
  static const std::set<std::string> calls = Words(
      "access faccessat faccessat2 newfstatat fstat stat lstat statx statfs fstatfs readlink "
      "readlinkat getdents getdents64 flistxattr listxattr llistxattr fgetxattr getxattr "
      "lgetxattr getcwd pread64 preadv preadv2 "
      "flock fadvise64 sync_file_range "
      "rt_sigaction rt_sigprocmask rt_sigreturn sigaltstack kill tgkill getrandom brk munmap "
      "mprotect madvise futex exit_group exit getpid gettid getppid getuid geteuid getgid "
      "getegid getgroups prlimit64 getrlimit set_tid_address set_robust_list rseq arch_prctl "
      "clock_gettime clock_nanosleep nanosleep sched_yield sched_getaffinity uname sysinfo poll "
      "ppoll wait4");
  return calls;
}

// The calls the replay follows, which change nothing when they fail.
const std::set<std::string>& FollowedCalls() {
  static const std::set<std::string> calls = Words(
      "openat open creat close dup dup2 dup3 fcntl read readv lseek write pwrite64 ftruncate "
      "truncate fsync fdatasync syncfs copy_file_range rename renameat renameat2 unlink "
      "unlinkat rmdir link linkat mkdir mkdirat fchmod chmod fchmodat fchown chown lchown "
      "fchownat fsetxattr setxattr lsetxattr fremovexattr removexattr lremovexattr chdir "
      "fchdir mmap ioctl");
  return calls;
}

}  // namespace

const char* OrderName(MetadataOrder order) {
  return order == MetadataOrder::kOneLog ? "one log" : "a log per object";
}

// Gives a block at full length: the part past the end of the text is zeros, and so is a block that
// lies wholly past it. Versions can then be compared and hashed without regard to the file's size,
// which is tracked apart.
std::string ModelledDisk::View(const std::string& bytes, std::size_t block) {
  const std::size_t at = block * kDiskBlock;
  std::string view = at < bytes.size() ? bytes.substr(at, kDiskBlock) : std::string();
  view.resize(kDiskBlock, '\0');
  return view;
}

// Works on the text alone: empty parts and single dots fall out and .. takes back one part, so
// /t/a/../b//c becomes /t/b/c and /.. becomes /. Taking back a part is right only where it is no
// symbolic link; Scan admits none in the tree.
std::string ModelledDisk::Normalize(const std::string& path) const {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::string part =
        path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

// The slash test keeps out a sibling that merely shares the beginning: /t/ab is not in /t/a. After
// a Scan the empty path, which Resolve returns when it cannot tell, is not in the tree either.
bool ModelledDisk::InTree(const std::string& path) const {
  return path == root_ || (path.size() > root_.size() &&
                           path.compare(0, root_.size(), root_) == 0 && path[root_.size()] == '/');
}

// Walks down from inode 0, the root, one name at a time, and returns -1 for a path outside, a
// missing name or a file used as a directory. For the root itself the loop does not run. Expects a
// path from Normalize: an empty or dot part would be looked up as a name.
int ModelledDisk::Lookup(const std::string& path) const {
  if (!InTree(path)) return -1;
  int at = 0;
  std::size_t start = root_.size() + 1;
  while (start <= path.size() && path.size() > root_.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string part =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const Inode& dir = inodes_[static_cast<std::size_t>(at)];
    if (!dir.directory) return -1;
    const auto found = dir.entries.find(part);
    if (found == dir.entries.end()) return -1;
    at = found->second;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return at;
}

// Splits a path into the inode of its directory and the last name. The name need not exist yet, so
// this serves creations as well. The root has no parent in the model and gives false.
bool ModelledDisk::Parent(const std::string& path, int* dir, std::string* name) const {
  if (!InTree(path) || path == root_) return false;
  const std::size_t slash = path.rfind('/');
  *dir = Lookup(path.substr(0, slash));
  *name = path.substr(slash + 1);
  return *dir >= 0 && inodes_[static_cast<std::size_t>(*dir)].directory && !name->empty();
}

// Takes a path as a call names it: absolute as it stands, otherwise from the descriptor in dir_arg
// and the path shown with it. An empty path names the descriptor's own file. An empty result means
// the place is unknown.
std::string ModelledDisk::Resolve(const std::string& dir_arg, const std::string& path) const {
  int fd = 0;
  std::string base;
  if (!path.empty() && path[0] == '/') return Normalize(path);
  if (!DecodeDescriptor(dir_arg, &fd, &base)) return "";
  // -100 is AT_FDCWD on Linux; without a path shown beside it, the model's own working directory
  // stands in.
  if (fd == -100 && base.empty()) base = cwd_;
  if (base.empty()) return "";
  return Normalize(path.empty() ? base : base + "/" + path);
}

// Searches breadth first for a name the file has now, after the calls replayed so far, not for one
// in a crash state. A file whose last name was unlinked has none and is given by its number.
std::string ModelledDisk::PathOf(int inode) const {
  if (inode == 0) return ".";
  // A name in the working directory first, where a file has one there:
  // that is the name the command knows it by.
  const int cwd = Lookup(cwd_);
  const std::string cwd_name = cwd_.size() > root_.size() ? cwd_.substr(root_.size() + 1) : "";
  for (const auto& [start, prefix] :
       {std::make_pair(cwd, cwd_name), std::make_pair(0, std::string())}) {
    if (start < 0) continue;
    std::deque<std::pair<int, std::string>> queue = {{start, prefix}};
    std::set<int> seen = {start};
    while (!queue.empty()) {
      const auto [dir, path] = queue.front();
      queue.pop_front();
      for (const auto& [name, child] : inodes_[static_cast<std::size_t>(dir)].entries) {
        const std::string at = path.empty() ? name : path + "/" + name;
        if (child == inode) return at;
        if (inodes_[static_cast<std::size_t>(child)].directory && seen.insert(child).second) {
          queue.push_back({child, at});
        }
      }
    }
  }
  return "a file without a name (inode " + std::to_string(inode) + ")";
}

// Errs on the side of yes, since a no lets an unknown call pass. A string that does not begin with
// a slash counts as a relative path and so as one in the tree, even if the call meant something
// else by it.
bool ModelledDisk::TouchesTree(const RecordedCall& call) const {
  std::vector<std::string> texts = call.args;
  texts.push_back(call.result);
  for (const std::string& text : texts) {
    for (const std::string& path : DecoratedPaths(text)) {
      if (InTree(path)) return true;
    }
    std::string bytes;
    if (DecodeString(text, &bytes) && !bytes.empty()) {
      // A relative name is taken from the working directory, which lies
      // in the tree.
      if (bytes[0] != '/' || InTree(Normalize(bytes))) return true;
    }
  }
  return false;
}

// Loads the tree as the starting point of the replay and takes it as wholly durable: in the model,
// what was there before the run cannot be lost. Inode ids are indexes in order of discovery, the
// root being 0, and later steps rely on them staying fixed. On false the model is half filled and
// why says what was in the way.
bool ModelledDisk::Scan(const std::string& root, const std::string& cwd, std::string* why) {
  *this = ModelledDisk();
  char* real = realpath(root.c_str(), nullptr);
  char* real_cwd = realpath(cwd.c_str(), nullptr);
  if (real == nullptr || real_cwd == nullptr) {
    free(real);
    free(real_cwd);
    *why = "cannot resolve " + root;
    return false;
  }
  root_ = real;
  cwd_ = real_cwd;
  free(real);
  free(real_cwd);
  // The call can read the mask only by setting it, so it is set and put back at once. Make uses
  // it, with the two ids below, for what the command creates, so the command must run under the
  // same ones.
  umask_ = umask(022);
  umask(umask_);
  uid_ = geteuid();
  gid_ = getegid();
  // Device and inode to model id, so that further names of a file become links to the same entry
  // instead of copies.
  std::map<std::pair<std::uint64_t, std::uint64_t>, int> known;
  const auto meta_of = [](const std::string& path, const struct stat& st, Meta* meta) {
    meta->mode = st.st_mode & 07777;
    meta->uid = st.st_uid;
    meta->gid = st.st_gid;
    return ReadAttributes(path, &meta->xattrs);
  };
  struct stat st;
  if (lstat(root_.c_str(), &st) != 0) {
    *why = "cannot look at " + root_;
    return false;
  }
  inodes_.emplace_back();
  inodes_[0].directory = true;
  if (!meta_of(root_, st, &inodes_[0].meta)) {
    *why = "cannot read the attributes of " + root_;
    return false;
  }
  std::deque<std::pair<int, std::string>> queue = {{0, root_}};
  while (!queue.empty()) {
    const auto [dir, path] = queue.front();
    queue.pop_front();
    DIR* listing = opendir(path.c_str());
    if (listing == nullptr) {
      *why = "cannot list " + path;
      return false;
    }
    std::vector<std::string> names;
    while (const struct dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(listing);
    // readdir gives no fixed order; sorting keeps the ids, and with them the order of the
    // dimensions, the same for the same tree.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string at = path + "/" + name;
      if (lstat(at.c_str(), &st) != 0) {
        *why = "cannot look at " + at;
        return false;
      }
      // Links, sockets and devices are refused, not skipped; Normalize and Lookup rely on there
      // being no symbolic links.
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        *why = at + " is neither a directory nor a regular file, which the model has no room for";
        return false;
      }
      const auto key = std::make_pair(static_cast<std::uint64_t>(st.st_dev),
                                      static_cast<std::uint64_t>(st.st_ino));
      const auto found = known.find(key);
      if (found != known.end()) {
        inodes_[static_cast<std::size_t>(dir)].entries[name] = found->second;
        continue;
      }
      const int id = static_cast<int>(inodes_.size());
      known[key] = id;
      inodes_.emplace_back();
      Inode& inode = inodes_.back();
      inode.directory = S_ISDIR(st.st_mode);
      inode.device = key.first;
      inode.number = key.second;
      if (!meta_of(at, st, &inode.meta)) {
        *why = "cannot read the attributes of " + at;
        return false;
      }
      if (inode.directory) {
        queue.push_back({id, at});
      } else {
        if (!ReadWhole(at, &inode.bytes)) {
          *why = "cannot read " + at;
          return false;
        }
        inode.durable = inode.bytes;
        for (std::size_t b = 0; b * kDiskBlock < inode.durable.size(); ++b) {
          inode.durable_hashes.push_back(HashOf(View(inode.durable, b)));
        }
      }
      inodes_[static_cast<std::size_t>(dir)].entries[name] = id;
    }
  }
  // Build replays the operations onto these, so they have to be taken before the first call is
  // applied.
  for (std::size_t i = 0; i < inodes_.size(); ++i) {
    const int id = static_cast<int>(i);
    if (inodes_[i].directory) first_entries_[id] = inodes_[i].entries;
    first_meta_[id] = inodes_[i].meta;
  }
  if (Lookup(cwd_) < 0) {
    *why = "the working directory " + cwd_ + " is not in " + root_;
    return false;
  }
  return true;
}

// Carries out one directory or metadata operation on the live view and appends it to the history
// that Build replays. It also names the logs the operation belongs to: d and the id for a
// directory's entries, i and the id for an inode's own metadata. A crash keeps a log up to some
// point, so operations must come in here in the order of the calls.
void ModelledDisk::Record(Op op) {
  switch (op.kind) {
    case Op::kCreate:
    case Op::kLink:
      inodes_[static_cast<std::size_t>(op.dir)].entries[op.name] = op.inode;
      op.logs = {"d" + std::to_string(op.dir)};
      break;
    case Op::kUnlink:
      inodes_[static_cast<std::size_t>(op.dir)].entries.erase(op.name);
      op.logs = {"d" + std::to_string(op.dir)};
      break;
    // The old name goes before the new one is set, and a file that held the new name drops out of
    // the directory. A rename between directories stands in both logs, and Build turns down a
    // state that keeps it in one of them alone.
    case Op::kRename: {
      auto& from = inodes_[static_cast<std::size_t>(op.dir)].entries;
      from.erase(op.name);
      inodes_[static_cast<std::size_t>(op.dir2)].entries[op.name2] = op.inode;
      op.logs = {"d" + std::to_string(op.dir)};
      if (op.dir2 != op.dir) op.logs.push_back("d" + std::to_string(op.dir2));
      break;
    }
    case Op::kMode:
      inodes_[static_cast<std::size_t>(op.inode)].meta.mode = op.meta.mode;
      op.logs = {"i" + std::to_string(op.inode)};
      break;
    case Op::kOwner:
      inodes_[static_cast<std::size_t>(op.inode)].meta.uid = op.meta.uid;
      inodes_[static_cast<std::size_t>(op.inode)].meta.gid = op.meta.gid;
      op.logs = {"i" + std::to_string(op.inode)};
      break;
    case Op::kSetXattr:
      inodes_[static_cast<std::size_t>(op.inode)].meta.xattrs[op.key] = op.value;
      op.logs = {"i" + std::to_string(op.inode)};
      break;
    case Op::kRemoveXattr:
      inodes_[static_cast<std::size_t>(op.inode)].meta.xattrs.erase(op.key);
      op.logs = {"i" + std::to_string(op.inode)};
      break;
  }
  ops_.push_back(std::move(op));
}

// Adds the block's present content as a version a crash may leave, unless it equals the one before
// it, which is the last version or, with none, the durable content. Durable A written over with B
// and then A gives the versions B and A; writing B twice gives one.
void ModelledDisk::NoteBlock(Inode& inode, std::size_t block) {
  std::string view = View(inode.bytes, block);
  const auto found = inode.versions.find(block);
  const bool same = found == inode.versions.end() ? view == View(inode.durable, block)
                                                  : view == *found->second.back().bytes;
  if (same) return;
  const std::uint64_t hash = HashOf(view);
  inode.versions[block].push_back({std::make_shared<const std::string>(std::move(view)), hash});
}

void ModelledDisk::NoteSize(Inode& inode) {
  const std::uint64_t last = inode.sizes.empty() ? inode.durable.size() : inode.sizes.back();
  if (inode.bytes.size() != last) inode.sizes.push_back(inode.bytes.size());
}

void ModelledDisk::Write(int id, std::uint64_t offset, const std::string& data) {
  // Needed for the last block below: with offset 0 and no data, the end minus 1 would wrap round.
  if (data.empty()) return;
  Inode& inode = inodes_[static_cast<std::size_t>(id)];
  const std::size_t old_size = inode.bytes.size();
  const std::size_t at = static_cast<std::size_t>(offset);
  if (at + data.size() > inode.bytes.size()) inode.bytes.resize(at + data.size(), '\0');
  inode.bytes.replace(at, data.size(), data);
  // A write past the end also fills the gap with zeros, so the noted blocks begin at the old end
  // if that comes first. This matters where the durable file is longer: cut from three blocks to
  // one and then written in block 2, the file reads zeros in block 1 while the disk still holds
  // the old bytes there.
  const std::size_t first = std::min(at, old_size) / kDiskBlock;
  const std::size_t last = (at + data.size() - 1) / kDiskBlock;
  for (std::size_t b = first; b <= last; ++b) NoteBlock(inode, b);
  NoteSize(inode);
}

void ModelledDisk::Truncate(int id, std::uint64_t size) {
  Inode& inode = inodes_[static_cast<std::size_t>(id)];
  const std::size_t old_size = inode.bytes.size();
  inode.bytes.resize(static_cast<std::size_t>(size), '\0');
  // A truncate changes the size, and zeroes the tail of the block it now
  // ends in; the blocks past that are given up, not written, so that a
  // truncate that is lost leaves them as they were.
  if (size < old_size && size % kDiskBlock != 0) {
    NoteBlock(inode, static_cast<std::size_t>(size) / kDiskBlock);
  }
  NoteSize(inode);
}

// What the cache holds becomes what the disk holds, so the pending versions and sizes are dropped.
// Operations on the inode's metadata are marked durable only if asked for, as by fsync and not
// fdatasync. The file's name is not among them: a create or rename stands in its directory's log.
void ModelledDisk::Flush(int id, bool metadata) {
  Inode& inode = inodes_[static_cast<std::size_t>(id)];
  if (!inode.directory) {
    inode.durable = inode.bytes;
    inode.durable_hashes.clear();
    for (std::size_t b = 0; b * kDiskBlock < inode.durable.size(); ++b) {
      inode.durable_hashes.push_back(HashOf(View(inode.durable, b)));
    }
    inode.versions.clear();
    inode.sizes.clear();
  }
  if (!metadata) return;
  const std::string log = "i" + std::to_string(id);
  // Marks operations rather than removing them: Build needs the whole history, and Crashes reads
  // from the marks how much of a log is certain.
  for (Op& op : ops_) {
    if (std::find(op.logs.begin(), op.logs.end(), log) != op.logs.end()) op.durable = true;
  }
}

void ModelledDisk::FlushDirectory(int dir) {
  const std::string log = "d" + std::to_string(dir);
  for (Op& op : ops_) {
    if (std::find(op.logs.begin(), op.logs.end(), log) != op.logs.end()) op.durable = true;
  }
}

void ModelledDisk::FlushAll() {
  for (std::size_t i = 0; i < inodes_.size(); ++i) Flush(static_cast<int>(i), false);
  for (Op& op : ops_) op.durable = true;
}

// Ids are indexes into inodes_, so a new inode goes at the end. The mode loses the umask's bits as
// in the kernel: 0666 with a umask of 022 gives 0644. The entry in the directory comes from
// Record, which needs the inode to be there already.
int ModelledDisk::Make(bool directory, int dir, const std::string& name, unsigned mode) {
  const int id = static_cast<int>(inodes_.size());
  inodes_.emplace_back();
  Inode& inode = inodes_.back();
  inode.directory = directory;
  inode.meta.mode = mode & ~umask_ & 07777;
  inode.meta.uid = uid_;
  inode.meta.gid = gid_;
  Op op;
  op.kind = Op::kCreate;
  op.dir = dir;
  op.name = name;
  op.inode = id;
  op.meta = inode.meta;
  Record(std::move(op));
  return id;
}

// Follows one call of the trace. True means that the call was carried over into the model or did
// not concern it; false means the replay cannot go on, with the reason and the call in why.
// changed tells the caller that the files, or what of them is durable, may be different now, so
// that new crash states can arise. A call the model does not know is refused when it touches the
// tree, not passed over.
bool ModelledDisk::Apply(const RecordedCall& call, bool* changed, std::string* why) {
  *changed = false;
  const std::string& name = call.name;
  const std::vector<std::string>& args = call.args;
  const auto fail = [&](const std::string& reason) {
    *why = reason + ": " + call.line.substr(0, 400);
    return false;
  };
  // The first call seen settles the process. Descriptors and the working directory are kept once,
  // so the calls of a second process would be mixed into them.
  if (pid_ == 0) pid_ = call.pid;
  if (call.pid != pid_) return fail("a second process or thread, which the model does not follow");
  if (name == "clone" || name == "clone3" || name == "fork" || name == "vfork" ||
      name == "execve" || name == "execveat") {
    return fail("the command starts another program or process, which the model does not follow");
  }
  if (ReadOnlyCalls().count(name) != 0) return true;
  // A call that failed changed nothing.
  if (call.failed) {
    if (FollowedCalls().count(name) != 0) return true;
    if (TouchesTree(call)) return fail("a call the model does not know, on the tree");
    return true;
  }

  // The descriptor in argument `index`: its description when the model
  // follows it, and whether it is one of the tree's all the same.
  std::string unknown_descriptor;
  // Looks up the open file behind a descriptor. For one of the tree's that is not known it leaves
  // the path in unknown_descriptor, and elsewhere turns that into a failure, so elsewhere has to
  // be asked after this.
  const auto described = [&](std::size_t index) -> std::shared_ptr<Description> {
    int fd = 0;
    std::string path;
    if (index >= args.size() || !DecodeDescriptor(args[index], &fd, &path)) return nullptr;
    const auto found = descriptors_.find(fd);
    if (found != descriptors_.end()) return found->second;
    if (InTree(path)) unknown_descriptor = path;
    return nullptr;
  };
  // What a call on a descriptor the model does not follow comes to: nothing
  // where it is none of the tree's, a failure where it is.
  const auto elsewhere = [&](const std::string& what) {
    return unknown_descriptor.empty() ||
           fail(what + " a descriptor of the tree that the model never saw opened");
  };
  const auto number = [&](std::size_t index, long long* value) {
    return index < args.size() && DecodeNumber(args[index], value);
  };
  const auto string_at = [&](std::size_t index, std::string* bytes) {
    return index < args.size() && DecodeString(args[index], bytes);
  };
  // The path in argument `index`, from the directory in argument
  // `dir_index`, or from the working directory for kCwd.
  const std::size_t kCwd = static_cast<std::size_t>(-1);
  const auto path_at = [&](std::size_t dir_index, std::size_t index) -> std::string {
    std::string bytes;
    if (!string_at(index, &bytes)) return "";
    return Resolve(dir_index == kCwd ? "AT_FDCWD" : args[dir_index], bytes);
  };

  if (name == "openat" || name == "open" || name == "creat") {
    const bool at = name == "openat";
    const std::size_t flags_index = at ? 2 : 1;
    const std::size_t mode_index = name == "creat" ? 1 : flags_index + 1;
    int fd = 0;
    std::string result_path;
    if (!DecodeDescriptor(call.result, &fd, &result_path)) {
      return fail("cannot read the descriptor");
    }
    // A number that is handed out again was free, so an entry still held under it is stale.
    descriptors_.erase(fd);
    // The path shown with the result is preferred, as it is the file that was opened, links
    // resolved. The arguments serve where none is shown.
    std::string path = result_path.empty() ? path_at(at ? 0 : kCwd, at ? 1 : 0) : result_path;
    if (!InTree(path)) {
      const std::string asked = path_at(at ? 0 : kCwd, at ? 1 : 0);
      if (InTree(asked)) return fail("a path in the tree that opened another file");
      return true;
    }
    const std::string flags = name == "creat"
                                  ? "O_WRONLY|O_CREAT|O_TRUNC"
                                  : (flags_index < args.size() ? args[flags_index] : "");
    if (HasFlag(flags, "O_TMPFILE") || HasFlag(flags, "__O_TMPFILE")) {
      return fail("a file without a name, which the model does not follow");
    }
    int id = Lookup(path);
    if (id < 0) {
      int dir = -1;
      std::string entry;
      long long mode = 0;
      if (!HasFlag(flags, "O_CREAT") || !Parent(path, &dir, &entry) || !number(mode_index, &mode)) {
        return fail("an open of a file the model does not hold");
      }
      id = Make(false, dir, entry, static_cast<unsigned>(mode));
      *changed = true;
    }
    const bool writes = HasFlag(flags, "O_WRONLY") || HasFlag(flags, "O_RDWR");
    if (HasFlag(flags, "O_TRUNC") && writes && !inodes_[static_cast<std::size_t>(id)].directory &&
        !inodes_[static_cast<std::size_t>(id)].bytes.empty()) {
      Truncate(id, 0);
      *changed = true;
    }
    // The open file, not the number: after a dup two descriptors share one description, so the
    // offset and the append flag move together for both.
    auto description = std::make_shared<Description>();
    description->inode = id;
    description->append = HasFlag(flags, "O_APPEND");
    descriptors_[fd] = description;
    return true;
  }
  if (name == "close") {
    int fd = 0;
    std::string path;
    if (!args.empty() && DecodeDescriptor(args[0], &fd, &path)) descriptors_.erase(fd);
    return true;
  }
  if (name == "dup" || name == "dup2" || name == "dup3" ||
      (name == "fcntl" && args.size() > 1 &&
       (args[1] == "F_DUPFD" || args[1] == "F_DUPFD_CLOEXEC"))) {
    int fd = 0;
    std::string path;
    if (!DecodeDescriptor(call.result, &fd, &path)) return fail("cannot read the descriptor");
    // Fetched before the new number is cleared: dup2 of a number onto itself would otherwise lose
    // the description it is about to copy.
    const std::shared_ptr<Description> from = described(0);
    descriptors_.erase(fd);
    if (from) descriptors_[fd] = from;
    return elsewhere("a copy of");
  }
  if (name == "fcntl") {
    const std::shared_ptr<Description> description = described(0);
    if (description && args.size() > 2 && args[1] == "F_SETFL") {
      description->append = HasFlag(args[2], "O_APPEND");
    }
    return true;
  }
  if (name == "write" || name == "pwrite64") {
    const std::shared_ptr<Description> description = described(0);
    if (!description) return elsewhere("a write to");
    std::string data;
    bool cut = false;
    if (args.size() < 2 || !DecodeString(args[1], &data, &cut)) {
      return fail(cut ? "strace cut the data short (raise -s)" : "cannot read the data written");
    }
    // The call's result counts, not its argument: a short write of 100 bytes out of 4096 puts just
    // the first 100 into the model. Fewer bytes shown than written means the trace is incomplete.
    const std::size_t written = static_cast<std::size_t>(call.value);
    if (written > data.size()) return fail("strace showed fewer bytes than were written");
    data.resize(written);
    Inode& inode = inodes_[static_cast<std::size_t>(description->inode)];
    std::uint64_t offset = description->position;
    if (name == "pwrite64") {
      long long at = 0;
      if (!number(3, &at)) return fail("cannot read the offset");
      offset = static_cast<std::uint64_t>(at);
    } else if (description->append) {
      // Appending goes to the present end of the file whatever the position was, and write then
      // leaves the position behind the data; pwrite64 does not move it.
      offset = inode.bytes.size();
    }
    Write(description->inode, offset, data);
    if (name == "write") description->position = offset + written;
    *changed = written > 0;
    return true;
  }
  if (name == "read" || name == "readv") {
    const std::shared_ptr<Description> description = described(0);
    if (description) description->position += static_cast<std::uint64_t>(call.value);
    return true;
  }
  if (name == "lseek") {
    const std::shared_ptr<Description> description = described(0);
    if (description) description->position = static_cast<std::uint64_t>(call.value);
    return true;
  }
  if (name == "ftruncate" || name == "truncate") {
    int id = -1;
    if (name == "ftruncate") {
      const std::shared_ptr<Description> description = described(0);
      if (!description) return elsewhere("a truncate of");
      id = description->inode;
    } else {
      const std::string path = path_at(kCwd, 0);
      if (!InTree(path)) return true;
      id = Lookup(path);
    }
    long long size = 0;
    if (id < 0 || !number(1, &size)) return fail("cannot follow the truncate");
    Truncate(id, static_cast<std::uint64_t>(size));
    *changed = true;
    return true;
  }
  if (name == "fsync" || name == "fdatasync") {
    const std::shared_ptr<Description> description = described(0);
    if (!description) return elsewhere("a flush of");
    if (inodes_[static_cast<std::size_t>(description->inode)].directory) {
      FlushDirectory(description->inode);
    } else {
      Flush(description->inode, name == "fsync");
    }
    *changed = true;
    return true;
  }
  if (name == "syncfs" || name == "sync") {
    if (name == "syncfs") {
      const std::shared_ptr<Description> description = described(0);
      // A syncfs on a descriptor outside the tree is ignored. One on the tree flushes everything
      // even if its opening was not seen, since which file it names does not matter.
      if (!description && unknown_descriptor.empty()) return true;
    }
    FlushAll();
    *changed = true;
    return true;
  }
  // The trace shows no data for this call, so the bytes come from the model's own copy of the
  // source file. An offset given as an argument is used and the description's position left alone;
  // with NULL the position is used and moved on.
  if (name == "copy_file_range" && args.size() >= 5) {
    const std::shared_ptr<Description> to = described(2);
    if (!to) return elsewhere("a copy to");
    const std::shared_ptr<Description> from = described(0);
    if (!from) return fail("a copy from a file the model does not hold");
    const std::size_t copied = static_cast<std::size_t>(call.value);
    long long at = 0;
    std::uint64_t from_at = from->position;
    if (args[1] != "NULL") {
      if (!number(1, &at)) return fail("cannot read the offset");
      from_at = static_cast<std::uint64_t>(at);
    }
    std::uint64_t to_at = to->position;
    if (args[3] != "NULL") {
      if (!number(3, &at)) return fail("cannot read the offset");
      to_at = static_cast<std::uint64_t>(at);
    } else if (to->append) {
      to_at = inodes_[static_cast<std::size_t>(to->inode)].bytes.size();
    }
    const std::string& source = inodes_[static_cast<std::size_t>(from->inode)].bytes;
    if (from_at + copied > source.size()) return fail("a copy of more bytes than the model holds");
    // A copy, not a reference: source and target may be the same file, whose bytes Write may move.
    const std::string data = source.substr(static_cast<std::size_t>(from_at), copied);
    Write(to->inode, to_at, data);
    if (args[1] == "NULL") from->position += copied;
    if (args[3] == "NULL") to->position = to_at + copied;
    *changed = copied > 0;
    return true;
  }
  if (name == "rename" || name == "renameat" || name == "renameat2") {
    const bool at = name != "rename";
    if (name == "renameat2" && args.size() > 4 && args[4] != "0" && args[4] != "RENAME_NOREPLACE") {
      return fail("a rename of a kind the model does not know");
    }
    const std::string from = path_at(at ? 0 : kCwd, at ? 1 : 0);
    const std::string to = path_at(at ? 2 : kCwd, at ? 3 : 1);
    if (!InTree(from) && !InTree(to)) return true;
    Op op;
    op.kind = Op::kRename;
    op.inode = Lookup(from);
    if (op.inode < 0 || !Parent(from, &op.dir, &op.name) || !Parent(to, &op.dir2, &op.name2)) {
      return fail("a rename the model cannot follow");
    }
    if (from == to) return true;
    Record(std::move(op));
    *changed = true;
    return true;
  }
  if (name == "unlink" || name == "unlinkat" || name == "rmdir") {
    const std::string path = name == "unlinkat" ? path_at(0, 1) : path_at(kCwd, 0);
    if (!InTree(path)) return true;
    Op op;
    op.kind = Op::kUnlink;
    op.inode = Lookup(path);
    if (op.inode < 0 || !Parent(path, &op.dir, &op.name)) {
      return fail("a removal the model cannot follow");
    }
    // Record takes away the name alone. The inode stays in inodes_, so a descriptor still open on
    // it can be followed further.
    Record(std::move(op));
    *changed = true;
    return true;
  }
  if (name == "link" || name == "linkat") {
    const bool at = name == "linkat";
    std::string from = path_at(at ? 0 : kCwd, at ? 1 : 0);
    if (at && args.size() > 4 && HasFlag(args[4], "AT_EMPTY_PATH")) from = Resolve(args[0], "");
    const std::string to = path_at(at ? 2 : kCwd, at ? 3 : 1);
    if (!InTree(from) && !InTree(to)) return true;
    Op op;
    op.kind = Op::kLink;
    op.inode = Lookup(from);
    if (op.inode < 0 || !Parent(to, &op.dir, &op.name))
      return fail("a link the model cannot follow");
    Record(std::move(op));
    *changed = true;
    return true;
  }
  if (name == "mkdir" || name == "mkdirat") {
    const bool at = name == "mkdirat";
    const std::string path = path_at(at ? 0 : kCwd, at ? 1 : 0);
    if (!InTree(path)) return true;
    int dir = -1;
    std::string entry;
    long long mode = 0;
    if (!Parent(path, &dir, &entry) || !number(at ? 2 : 1, &mode)) {
      return fail("a directory the model cannot make");
    }
    Make(true, dir, entry, static_cast<unsigned>(mode));
    *changed = true;
    return true;
  }
  // The calls that change an inode's metadata, by descriptor or by path.
  int target = -1;
  std::size_t first = 1;  // the first argument after the file
  bool by_descriptor = false;
  if (name == "fchmod" || name == "fchown" || name == "fsetxattr" || name == "fremovexattr") {
    by_descriptor = true;
    const std::shared_ptr<Description> description = described(0);
    if (!description) return elsewhere("a change of the metadata of");
    target = description->inode;
  } else if (name == "chmod" || name == "chown" || name == "lchown" || name == "setxattr" ||
             name == "lsetxattr" || name == "removexattr" || name == "lremovexattr" ||
             name == "fchmodat" || name == "fchownat") {
    const bool at = name == "fchmodat" || name == "fchownat";
    const std::string path = path_at(at ? 0 : kCwd, at ? 1 : 0);
    if (!InTree(path)) return true;
    target = Lookup(path);
    first = at ? 2 : 1;
    if (target < 0) return fail("a file the model does not hold");
  }
  if (target >= 0 || by_descriptor) {
    Op op;
    op.inode = target;
    op.meta = inodes_[static_cast<std::size_t>(target)].meta;
    // The operation starts from the metadata as it is and changes the part the call names. Calls
    // are matched by the common part of their names, so chmod, fchmod and fchmodat share a branch;
    // what is neither a mode, an owner nor an attribute being set is the removal of one.
    if (name.find("chmod") != std::string::npos) {
      long long mode = 0;
      if (!number(first, &mode)) return fail("cannot read the mode");
      op.kind = Op::kMode;
      op.meta.mode = static_cast<unsigned>(mode) & 07777;
    } else if (name.find("chown") != std::string::npos) {
      long long uid = 0;
      long long gid = 0;
      if (!number(first, &uid) || !number(first + 1, &gid)) return fail("cannot read the owner");
      op.kind = Op::kOwner;
      if (uid != -1) op.meta.uid = static_cast<unsigned>(uid);
      if (gid != -1) op.meta.gid = static_cast<unsigned>(gid);
    } else if (name.find("setxattr") != std::string::npos) {
      long long size = 0;
      if (!string_at(first, &op.key) || !string_at(first + 1, &op.value) ||
          !number(first + 2, &size) || static_cast<std::size_t>(size) > op.value.size()) {
        return fail("cannot read the attribute");
      }
      op.value.resize(static_cast<std::size_t>(size));
      op.kind = Op::kSetXattr;
    } else {
      if (!string_at(first, &op.key)) return fail("cannot read the attribute's name");
      op.kind = Op::kRemoveXattr;
    }
    Record(std::move(op));
    *changed = true;
    return true;
  }
  if (name == "chdir" || name == "fchdir") {
    std::string path;
    if (name == "chdir") {
      path = path_at(kCwd, 0);
    } else {
      int fd = 0;
      if (args.empty() || !DecodeDescriptor(args[0], &fd, &path)) path.clear();
    }
    if (path.empty()) return fail("cannot tell where the command went");
    cwd_ = path;
    return true;
  }
  if (name == "mmap") {
    int fd = 0;
    std::string path;
    // A write through a shared mapping leaves no call in the trace, so the model would miss it. A
    // private mapping does not carry its writes to the file.
    if (args.size() > 4 && DecodeDescriptor(args[4], &fd, &path) && InTree(path) &&
        HasFlag(args[3], "MAP_SHARED") && HasFlag(args[2], "PROT_WRITE")) {
      return fail("a file of the tree mapped to be written through memory");
    }
    return true;
  }
  if (name == "ioctl") {
    static const std::set<std::string> reads = {"FS_IOC_GETFLAGS", "TCGETS", "FIONREAD",
                                                "TIOCGWINSZ", "FS_IOC_FSGETXATTR"};
    if (args.size() > 1 && reads.count(args[1]) != 0) return true;
    if (TouchesTree(call)) return fail("an ioctl the model does not know, on the tree");
    return true;
  }
  if (TouchesTree(call)) return fail("a call the model does not know, on the tree");
  return true;
}

// Lists what a crash may decide independently: for a file with unflushed changes its size and its
// changed blocks, and for a log with operations not yet durable how many of them were kept. Option
// 0 loses all that can be lost and the last option keeps everything; Sample, Build and Describe
// rely on that order.
ModelledDisk::Space ModelledDisk::Crashes(MetadataOrder order) const {
  Space space;
  space.order = order;
  for (std::size_t i = 0; i < inodes_.size(); ++i) {
    const Inode& inode = inodes_[i];
    if (inode.directory || (inode.sizes.empty() && inode.versions.empty())) continue;
    Dimension size;
    size.kind = Dimension::kSize;
    size.inode = static_cast<int>(i);
    // The durable size first, the one the cache holds last: the options
    // that lose and keep everything.
    size.sizes.push_back(inode.durable.size());
    for (const std::uint64_t each : inode.sizes) {
      if (each != inode.bytes.size() &&
          std::find(size.sizes.begin(), size.sizes.end(), each) == size.sizes.end()) {
        size.sizes.push_back(each);
      }
    }
    size.sizes.push_back(inode.bytes.size());
    const std::uint64_t largest = *std::max_element(size.sizes.begin(), size.sizes.end());
    size.options = static_cast<int>(size.sizes.size());
    if (std::set<std::uint64_t>(size.sizes.begin(), size.sizes.end()).size() > 1) {
      space.dimensions.push_back(size);
    }
    for (const auto& [block, versions] : inode.versions) {
      // A block past the largest size a state can have would not be seen in the file, so it is no
      // choice.
      if (block * kDiskBlock >= largest) continue;
      Dimension dimension;
      dimension.kind = Dimension::kBlock;
      dimension.inode = static_cast<int>(i);
      dimension.block = block;
      dimension.options = static_cast<int>(versions.size()) + 1;
      space.dimensions.push_back(dimension);
    }
  }
  std::map<std::string, Dimension> logs;
  std::vector<std::string> log_order;
  for (std::size_t i = 0; i < ops_.size(); ++i) {
    // With one log the operations form a single sequence under the empty name; otherwise they are
    // filed under the logs Record gave them. Names are listed as they first turn up, so the order
    // of the dimensions follows the replay.
    const std::vector<std::string> names =
        order == MetadataOrder::kOneLog ? std::vector<std::string>{""} : ops_[i].logs;
    for (const std::string& log : names) {
      if (logs.count(log) == 0) log_order.push_back(log);
      Dimension& dimension = logs[log];
      dimension.kind = Dimension::kLog;
      dimension.log = log;
      dimension.ops.push_back(i);
      // A log reaches the disk in order, so a durable operation makes those before it certain too.
      // With five operations and the third durable, least is 3 and the choices are 3, 4 or 5 kept.
      if (ops_[i].durable) dimension.least = dimension.ops.size();
    }
  }
  for (const std::string& log : log_order) {
    Dimension& dimension = logs[log];
    if (dimension.least == dimension.ops.size()) continue;
    dimension.options = static_cast<int>(dimension.ops.size() - dimension.least) + 1;
    space.dimensions.push_back(dimension);
  }
  return space;
}

// Chooses the states to try. Up to enumerate_all combinations are listed in full; beyond that it
// takes everything lost, everything kept, states that differ from one of these in a single
// dimension, and mixed ones drawn from the seed. A choice holds one option number per dimension,
// and add drops repeats, so fewer mixed states may come back than asked for.
std::vector<CrashState> ModelledDisk::Sample(const Space& space, std::size_t enumerate_all,
                                             std::size_t cap, std::size_t mixed,
                                             std::uint64_t seed) {
  const std::vector<Dimension>& dims = space.dimensions;
  std::vector<CrashState> states;
  std::set<std::vector<int>> seen;
  const auto add = [&](const std::vector<int>& choice) {
    if (seen.insert(choice).second) states.push_back({choice});
  };
  std::size_t product = 1;
  for (const Dimension& dimension : dims) {
    product *= static_cast<std::size_t>(dimension.options);
    // Stops as soon as the limit is passed, so that the product of many dimensions does not go on
    // growing until it overflows.
    if (product > enumerate_all) break;
  }
  if (product <= enumerate_all) {
    std::vector<int> choice(dims.size(), 0);
    // Counts like an odometer, the first dimension fastest, and is done when the last one carries
    // over. Options of 2 and 3 give 00, 10, 01, 11, 02, 12. Without dimensions the one empty
    // choice is added.
    for (;;) {
      add(choice);
      std::size_t d = 0;
      while (d < dims.size() && ++choice[d] == dims[d].options) choice[d++] = 0;
      if (d == dims.size()) break;
    }
    return states;
  }
  std::vector<int> lost(dims.size(), 0);
  std::vector<int> kept(dims.size(), 0);
  for (std::size_t d = 0; d < dims.size(); ++d) kept[d] = dims[d].options - 1;
  add(lost);
  add(kept);
  std::vector<std::vector<int>> others;
  std::vector<std::vector<int>> blocks;
  for (std::size_t d = 0; d < dims.size(); ++d) {
    std::vector<std::vector<int>>& into = dims[d].kind == Dimension::kBlock ? blocks : others;
    // A dimension with three options gives four choices: 1 and 2 with the rest lost, 0 and 1 with
    // the rest kept. Those skipped are the two extremes themselves, which are in already.
    for (int option = 0; option < dims[d].options; ++option) {
      if (option != 0) {
        std::vector<int> choice = lost;
        choice[d] = option;
        into.push_back(choice);
      }
      if (option != dims[d].options - 1) {
        std::vector<int> choice = kept;
        choice[d] = option;
        into.push_back(choice);
      }
    }
  }
  for (const std::vector<int>& choice : others) add(choice);
  const std::size_t room = cap > 2 + others.size() ? cap - 2 - others.size() : 2;
  if (blocks.size() <= room) {
    for (const std::vector<int>& choice : blocks) add(choice);
  } else {
    for (std::size_t k = 0; k < room; ++k) add(blocks[k * (blocks.size() - 1) / (room - 1)]);
  }
  std::uint64_t random = seed;
  for (std::size_t k = 0; k < mixed; ++k) {
    std::vector<int> choice(dims.size(), 0);
    for (std::size_t d = 0; d < dims.size(); ++d) {
      // The draws depend on the seed and the dimensions alone, so the same call gives the same
      // states again.
      choice[d] = static_cast<int>(SplitMix(&random) % static_cast<std::uint64_t>(dims[d].options));
    }
    add(choice);
  }
  return states;
}

// Turns a choice into the tree it stands for by replaying the kept operations onto the scanned
// entries and metadata. Content is not copied: the image holds sizes and version numbers, which
// Bytes puts together. False means the choice contradicts itself and there is no such disk, so
// callers have to pass it over.
bool ModelledDisk::Build(const Space& space, const CrashState& state, Image* image) const {
  std::map<std::string, std::size_t> kept_in_log;
  for (std::size_t d = 0; d < space.dimensions.size(); ++d) {
    const Dimension& dimension = space.dimensions[d];
    switch (dimension.kind) {
      case Dimension::kSize:
        image->size[dimension.inode] = dimension.sizes[static_cast<std::size_t>(state.choice[d])];
        break;
      case Dimension::kBlock:
        image->block[{dimension.inode, dimension.block}] = state.choice[d];
        break;
      case Dimension::kLog:
        kept_in_log[dimension.log] = dimension.least + static_cast<std::size_t>(state.choice[d]);
        break;
    }
  }
  // Where each operation stands in each of its logs.
  std::map<std::string, std::size_t> position;
  image->entries = first_entries_;
  image->meta = first_meta_;
  for (const Op& op : ops_) {
    const std::vector<std::string> names =
        space.order == MetadataOrder::kOneLog ? std::vector<std::string>{""} : op.logs;
    std::size_t in = 0;
    for (const std::string& log : names) {
      // Counts the operation in each of its logs whether it is kept or not, since the kept part of
      // a log is given as a number from its beginning. A log without a dimension is wholly durable
      // and keeps everything.
      const std::size_t at = position[log]++;
      const auto found = kept_in_log.find(log);
      if (found == kept_in_log.end() || at < found->second) ++in;
    }
    if (in == 0) continue;
    // Kept in one directory's log and lost in the other's: a rename happens as a whole or not at
    // all.
    if (in != names.size()) return false;
    switch (op.kind) {
      case Op::kCreate:
        image->entries[op.dir][op.name] = op.inode;
        image->meta[op.inode] = op.meta;
        if (inodes_[static_cast<std::size_t>(op.inode)].directory) image->entries[op.inode];
        break;
      case Op::kLink:
        image->entries[op.dir][op.name] = op.inode;
        break;
      case Op::kUnlink:
        image->entries[op.dir].erase(op.name);
        break;
      case Op::kRename: {
        auto& from = image->entries[op.dir];
        const auto found = from.find(op.name);
        if (found == from.end()) return false;
        const int inode = found->second;
        from.erase(found);
        image->entries[op.dir2][op.name2] = inode;
        break;
      }
      case Op::kMode:
        // The log of a file's metadata can outlive the one with its creation; a file without an
        // entry here has nothing to change.
        if (image->meta.count(op.inode) != 0) image->meta[op.inode].mode = op.meta.mode;
        break;
      case Op::kOwner:
        if (image->meta.count(op.inode) != 0) {
          image->meta[op.inode].uid = op.meta.uid;
          image->meta[op.inode].gid = op.meta.gid;
        }
        break;
      case Op::kSetXattr:
        if (image->meta.count(op.inode) != 0) image->meta[op.inode].xattrs[op.key] = op.value;
        break;
      case Op::kRemoveXattr:
        if (image->meta.count(op.inode) != 0) image->meta[op.inode].xattrs.erase(op.key);
        break;
    }
  }
  for (std::size_t i = 0; i < inodes_.size(); ++i) {
    const int id = static_cast<int>(i);
    if (!inodes_[i].directory && image->size.count(id) == 0) {
      image->size[id] = inodes_[i].bytes.size();
    }
  }
  return true;
}

// Joins the file block by block, each from the version the state chose or, at 0 or without a
// choice, from the durable bytes, and then cuts to the chosen size. A size kept without its blocks
// thus reads as zeros past the old end, as a file can after a crash when it was written but not
// flushed.
std::string ModelledDisk::Bytes(const Image& image, int id) const {
  const Inode& inode = inodes_[static_cast<std::size_t>(id)];
  const std::size_t size = static_cast<std::size_t>(image.size.at(id));
  std::string bytes;
  bytes.reserve(size + kDiskBlock);
  for (std::size_t b = 0; b * kDiskBlock < size; ++b) {
    const auto found = image.block.find({id, b});
    if (found != image.block.end() && found->second > 0) {
      bytes += *inode.versions.at(b)[static_cast<std::size_t>(found->second - 1)].bytes;
    } else {
      bytes += View(inode.durable, b);
    }
  }
  bytes.resize(size);
  return bytes;
}

// Sums up the tree a state leaves in one number, so that a caller can spot states that come to the
// same. It walks the image from the root, so files left without a name do not count, and mixes in
// the stored hashes of blocks instead of reading them.
bool ModelledDisk::Fingerprint(const Space& space, const CrashState& state,
                               std::uint64_t* fingerprint) const {
  Image image;
  if (!Build(space, state, &image)) return false;
  static const std::uint64_t zero_hash = HashOf(std::string(kDiskBlock, '\0'));
  std::uint64_t sum = 0;
  std::deque<int> queue = {0};
  std::set<int> seen = {0};
  while (!queue.empty()) {
    const int id = queue.front();
    queue.pop_front();
    const Inode& inode = inodes_[static_cast<std::size_t>(id)];
    const Meta& meta = image.meta.at(id);
    Mix(&sum, static_cast<std::uint64_t>(id));
    Mix(&sum, meta.mode);
    Mix(&sum, meta.uid);
    Mix(&sum, meta.gid);
    for (const auto& [key, value] : meta.xattrs) {
      MixText(&sum, key);
      MixText(&sum, value);
    }
    if (inode.directory) {
      // The child's id goes in with its name, so two names of one file differ from two files of
      // equal content.
      for (const auto& [name, child] : image.entries[id]) {
        MixText(&sum, name);
        Mix(&sum, static_cast<std::uint64_t>(child));
        if (seen.insert(child).second) queue.push_back(child);
      }
      continue;
    }
    const std::uint64_t size = image.size.at(id);
    Mix(&sum, size);
    for (std::size_t b = 0; b * kDiskBlock < size; ++b) {
      const auto found = image.block.find({id, b});
      if (found != image.block.end() && found->second > 0) {
        Mix(&sum, inode.versions.at(b)[static_cast<std::size_t>(found->second - 1)].hash);
      } else {
        Mix(&sum, b < inode.durable_hashes.size() ? inode.durable_hashes[b] : zero_hash);
      }
    }
  }
  *fingerprint = sum;
  return true;
}

// Explains a state by what it lost: a dimension at its last option is kept in full and left out.
// Names come from PathOf and so from the live view, not from the state described.
std::string ModelledDisk::Describe(const Space& space, const CrashState& state) const {
  std::ostringstream text;
  std::size_t lost_blocks = 0;
  std::string blocks;
  for (std::size_t d = 0; d < space.dimensions.size(); ++d) {
    const Dimension& dimension = space.dimensions[d];
    const int option = state.choice[d];
    if (option == dimension.options - 1) continue;
    switch (dimension.kind) {
      case Dimension::kSize: {
        text << "    " << PathOf(dimension.inode) << ": size "
             << dimension.sizes[static_cast<std::size_t>(option)] << " (it took";
        for (const std::uint64_t size : dimension.sizes) text << " " << size;
        text << ")\n";
        break;
      }
      case Dimension::kBlock:
        ++lost_blocks;
        if (lost_blocks <= 12) {
          blocks += "    " + PathOf(dimension.inode) + ": block " +
                    std::to_string(dimension.block) +
                    (option == 0 ? " as last flushed"
                                 : " as after write " + std::to_string(option) + " of " +
                                       std::to_string(dimension.options - 1) + " since then") +
                    "\n";
        }
        break;
      case Dimension::kLog: {
        const std::size_t keep = dimension.least + static_cast<std::size_t>(option);
        // The log's name is a letter and the inode's id, such as d12, or empty for the one log;
        // atoi starts behind the letter.
        const int object = dimension.log.empty() ? -1 : std::atoi(dimension.log.c_str() + 1);
        text << "    "
             << (object < 0                ? std::string("the log")
                 : dimension.log[0] == 'd' ? "the log of the directory " + PathOf(object)
                                           : "the log of the metadata of " + PathOf(object))
             << ": " << keep << " of " << dimension.ops.size() << " operations kept; lost:";
        for (std::size_t k = keep; k < dimension.ops.size(); ++k) {
          const Op& op = ops_[dimension.ops[k]];
          static const char* const kNames[] = {"create", "link",  "unlink",   "rename",
                                               "chmod",  "chown", "setxattr", "removexattr"};
          // kNames is indexed by op.kind, so its order has to follow the kinds of Op.
          text << " " << kNames[op.kind] << " "
               << (op.dir >= 0 ? (op.dir == 0 ? "" : PathOf(op.dir) + "/") + op.name
                               : PathOf(op.inode));
          if (op.kind == Op::kRename) {
            text << " to " << (op.dir2 == 0 ? "" : PathOf(op.dir2) + "/") << op.name2;
          }
          text << ";";
        }
        text << "\n";
        break;
      }
    }
  }
  text << blocks;
  if (lost_blocks > 12) text << "    and " << lost_blocks - 12 << " blocks more\n";
  const std::string out = text.str();
  return out.empty() ? "    everything kept\n" : out;
}

// Makes the state a real tree at out_root, which must not exist yet. The order matters:
// directories and ordinary files first, then journals, which name other files by their new inode
// numbers, then the metadata. On false a part of the copy may be left behind.
bool ModelledDisk::WriteOut(const Space& space, const CrashState& state,
                            const std::string& out_root, std::string* why) const {
  if (out_root.size() != root_.size()) {
    *why = "the copy's root " + out_root + " is not as long as " + root_;
    return false;
  }
  Image image;
  if (!Build(space, state, &image)) {
    *why = "no such state";
    return false;
  }
  if (mkdir(out_root.c_str(), 0700) != 0) {
    *why = "cannot make " + out_root;
    return false;
  }
  std::map<int, std::string> written;  // each file's first name in the copy
  std::vector<std::pair<int, std::string>> journals;
  std::vector<std::pair<int, std::string>> dirs = {{0, out_root}};
  std::deque<std::pair<int, std::string>> queue = {{0, out_root}};
  const auto fail = [&](const std::string& what) {
    *why = what + ": " + std::strerror(errno);
    return false;
  };
  while (!queue.empty()) {
    const auto [dir, path] = queue.front();
    queue.pop_front();
    for (const auto& [name, child] : image.entries[dir]) {
      const std::string at = path + "/" + name;
      if (inodes_[static_cast<std::size_t>(child)].directory) {
        // Open to the owner for now whatever the recorded mode, or entries could not be made in a
        // directory that the state has as read-only.
        if (mkdir(at.c_str(), 0700) != 0) return fail("cannot make " + at);
        dirs.push_back({child, at});
        queue.push_back({child, at});
        continue;
      }
      const auto first = written.find(child);
      if (first != written.end()) {
        // A further name of a file already met: it is linked, so that both names stay one file as
        // on the modelled disk.
        if (link(first->second.c_str(), at.c_str()) != 0) return fail("cannot link " + at);
        continue;
      }
      written[child] = at;
      const std::string bytes = Bytes(image, child);
      if (bytes.compare(0, kMagicSize, kJournalMagic) == 0) {
        // Journals wait until the other files are written, since the new device and inode numbers
        // of those have to go into them.
        journals.push_back({child, at});
        continue;
      }
      if (!WriteWhole(at, bytes)) return fail("cannot write " + at);
    }
  }
  // The files a journal may name, by the key they had and the one they
  // have in the copy.
  KeyMap keys;
  for (const auto& [id, path] : written) {
    const Inode& inode = inodes_[static_cast<std::size_t>(id)];
    struct stat st;
    if (inode.number == 0 || stat(path.c_str(), &st) != 0) continue;
    keys[{inode.device, inode.number}] = {static_cast<std::uint64_t>(st.st_dev),
                                          static_cast<std::uint64_t>(st.st_ino)};
  }
  for (const auto& [id, path] : journals) {
    std::string bytes = Bytes(image, id);
    PatchJournal(&bytes, keys, root_, out_root);
    if (!WriteWhole(path, bytes)) return fail("cannot write " + path);
  }
  const auto set_meta = [&](int id, const std::string& path) {
    const Meta& meta = image.meta.at(id);
    // Attributes and owner come before the mode: a mode without write permission can refuse a user
    // attribute, and a change of owner can clear the set-user-ID bit, which the chmod then puts
    // back.
    for (const auto& [key, recorded] : meta.xattrs) {
      const std::string value = PatchMark(key, recorded, root_, out_root);
      if (lsetxattr(path.c_str(), key.c_str(), value.data(), value.size(), 0) != 0) {
        return fail("cannot set " + key + " on " + path);
      }
    }
    if ((meta.uid != uid_ || meta.gid != gid_) && lchown(path.c_str(), meta.uid, meta.gid) != 0) {
      return fail("cannot give " + path + " its owner");
    }
    if (chmod(path.c_str(), meta.mode) != 0) return fail("cannot set the mode of " + path);
    return true;
  };
  for (const auto& [id, path] : written) {
    if (!set_meta(id, path)) return false;
  }
  // The deepest directories last made, first given their mode, so that
  // none is closed to its own entries before they are all in place.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (!set_meta(it->first, it->second)) return false;
  }
  return true;
}

// Checks the replay against the real directory: scans it afresh and walks both trees side by side,
// returning the first difference or an empty text. Ids may differ between the two, so match
// records which real inode stands for which of the model's.
std::string ModelledDisk::CompareWithTree() const {
  ModelledDisk real;
  std::string why;
  if (!real.Scan(root_, cwd_, &why)) return why;
  std::map<int, int> match;  // model inode to real one
  std::deque<std::pair<int, std::string>> queue = {{0, "."}};
  match[0] = 0;
  while (!queue.empty()) {
    const auto [dir, path] = queue.front();
    queue.pop_front();
    const auto& mine = inodes_[static_cast<std::size_t>(dir)].entries;
    const auto& theirs = real.inodes_[static_cast<std::size_t>(match[dir])].entries;
    for (const auto& [name, child] : theirs) {
      if (mine.count(name) == 0) return path + "/" + name + " is on the disk, not in the model";
    }
    for (const auto& [name, child] : mine) {
      const std::string at = path + "/" + name;
      const auto found = theirs.find(name);
      if (found == theirs.end()) return at + " is in the model, not on the disk";
      const auto matched = match.find(child);
      // A file met again through another name must lead to the same real file as before, or the
      // two trees disagree on which names are linked. Its content has been compared already.
      if (matched != match.end()) {
        if (matched->second != found->second) return at + " is another file than the model's";
        continue;
      }
      match[child] = found->second;
      const Inode& model = inodes_[static_cast<std::size_t>(child)];
      const Inode& disk = real.inodes_[static_cast<std::size_t>(found->second)];
      if (model.directory != disk.directory) return at + " is of another kind than the model's";
      if (!(model.meta == disk.meta)) return at + " has other metadata than the model's";
      if (model.directory) {
        queue.push_back({child, at});
      } else if (model.bytes != disk.bytes) {
        return at + " holds " + std::to_string(disk.bytes.size()) + " bytes other than the " +
               std::to_string(model.bytes.size()) + " of the model";
      }
    }
  }
  return "";
}

}  // namespace testing_support
