#include "rewrite/journal.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "textlines/errors.h"

namespace rewrite {

namespace {

// The journal starts with these bytes, so that a file of another kind that
// happens to carry the prefix is never taken for one.
constexpr char kMagic[] = "texsnip journal\n";
constexpr std::size_t kMagicSize = sizeof(kMagic) - 1;
// After the magic: device, inode, old size, new size, new checksum, path
// size, each as 8 bytes, least significant first; then the path, the old
// bytes, the new bytes and the checksum of everything before it.
constexpr std::size_t kFields = 6;
constexpr std::size_t kHeaderSize = kMagicSize + 8 * kFields;
constexpr std::size_t kNewSizeAt = kMagicSize + 24;
constexpr std::size_t kTrailerSize = 8;
// The new size of a journal that is not sealed yet: its new bytes are
// still coming, and its file has not been touched.
constexpr std::uint64_t kUnsealed = ~std::uint64_t{0};
// A path longer than any system takes is no journal's.
constexpr std::uint64_t kMaxPathSize = 64 * 1024;
// The step in which bytes stream through a journal: a rewrite in place of
// any size holds a few of these, not the file.
constexpr std::size_t kStep = std::size_t{1} << 20;
// The largest file rewritten through itself where no journal can be had.
constexpr std::uint64_t kNoJournalMaxBytes = std::uint64_t{64} << 20;

void Put64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t Get64(const char* in) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[i]);
  return value;
}

// The mark of a file rewritten through itself where no journal could be
// kept: nothing can put it back, so a run that meets it stops.
constexpr char kNoJournalMark[] = "texsnip: no journal";
constexpr char kMarkPrefix[] = "texsnip journal ";

// The mark naming the journal `key`, at `path`: readable as it stands to a
// user who lists the file's attributes.
std::string MarkText(const platform::FileKey& key, const std::string& path) {
  return kMarkPrefix + std::to_string(key.device) + " " + std::to_string(key.inode) + " " + path;
}

// The journal a mark names; false for a mark that names none.
bool ParseMark(const std::string& mark, platform::FileKey* key, std::string* path) {
  constexpr std::size_t kPrefixSize = sizeof(kMarkPrefix) - 1;
  if (mark.compare(0, kPrefixSize, kMarkPrefix) != 0) return false;
  std::uint64_t numbers[2] = {0, 0};
  std::size_t at = kPrefixSize;
  for (std::uint64_t& number : numbers) {
    const std::size_t start = at;
    while (at < mark.size() && mark[at] >= '0' && mark[at] <= '9' && at - start < 20) {
      number = number * 10 + static_cast<std::uint64_t>(mark[at] - '0');
      ++at;
    }
    if (at == start || at >= mark.size() || mark[at] != ' ') return false;
    ++at;
  }
  *key = platform::FileKey{numbers[0], numbers[1]};
  *path = mark.substr(at);
  return platform::IsAbsolutePath(*path);
}

std::unique_ptr<char[]> NewStep() {
  std::unique_ptr<char[]> step(new (std::nothrow) char[kStep]);
  if (!step) textlines::RaiseOutOfMemory();
  return step;
}

// Reads exactly `size` bytes at `offset`; a file that ends before is an
// error (code 100, read beyond the end).
int ReadExactly(platform::File& file, char* out, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    std::size_t got = 0;
    if (const int code = file.ReadAt(out + done, size - done, offset + done, &got)) return code;
    if (got == 0) return platform::kReadBeyondEnd;
    done += got;
  }
  return 0;
}

// Continues `*sum` over `size` bytes of `file` from `offset`.
int ChecksumRange(platform::File& file, std::uint64_t offset, std::uint64_t size,
                  std::uint64_t* sum, char* step) {
  while (size > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, kStep));
    if (const int code = ReadExactly(file, step, piece, offset)) return code;
    *sum = JournalChecksum(step, piece, *sum);
    offset += piece;
    size -= piece;
  }
  return 0;
}

// Copies `size` bytes of `from`, starting at `offset`, over `to` from its
// start, through `step`, whose first `ready` bytes already hold them.
// Returns 0 or an error code.
int CopyToStart(platform::File& from, std::uint64_t offset, std::uint64_t size, std::size_t ready,
                char* step, platform::File& to) {
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kStep));
    if (done > 0 || ready < piece) {
      if (const int code = ReadExactly(from, step, piece, offset + done)) return code;
    }
    if (const int code = to.WriteAt(step, piece, done)) return code;
    done += piece;
  }
  return 0;
}

}  // namespace

std::uint64_t JournalChecksum(const void* data, std::size_t size, std::uint64_t sum) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    sum ^= bytes[i];
    sum *= 1099511628211ull;
  }
  return sum;
}

Journal::~Journal() {
  if (open_) file_.Keep();
}

void Journal::Begin(const std::string& path, platform::File& file) {
  platform::FileKey key;
  if (file.Key(&key) != 0 || file.Size(&old_size_) != 0) textlines::RaiseWriteError();
  // A refused access (code 5) is a directory this process may not write
  // (or a read-only mount, or one whose entries cannot be removed again): no
  // journal can be had, and that is the one case the rewrite goes ahead
  // unprotected.
  const int code = file_.CreateIn(".", kJournalPrefix);
  if (code == platform::kAccessDenied) {
    // The old and the new bytes then both wait in memory, which no larger
    // file may take from a machine in silence: such a file is refused
    // before anything of it changes.
    if (old_size_ > kNoJournalMaxBytes) {
      textlines::RaiseNoJournalError(path, std::to_string(kNoJournalMaxBytes >> 20) + " MiB");
    }
    on_disk_ = false;
    try {
      old_bytes_.resize(static_cast<std::size_t>(old_size_));
    } catch (const std::bad_alloc&) {
      textlines::RaiseOutOfMemory();
    }
    if (ReadExactly(file, &old_bytes_[0], old_bytes_.size(), 0) != 0) {
      textlines::RaiseWriteError();
    }
    mark_ = kNoJournalMark;
    return;
  }
  if (code != 0) textlines::RaiseWriteError();
  on_disk_ = true;
  // Held from now until it is gone, so that a run that meets the file's
  // mark can tell this live journal from one whose run died. Nobody else
  // can hold a file just made; a file system that takes no locks cannot
  // tell the two apart at all.
  platform::LockOutcome outcome = platform::LockOutcome::kTaken;
  platform::LockHolder holder;
  if (file_.file().TryLockExclusive(&outcome, &holder) != 0) {
    file_.Discard();
    textlines::RaiseWriteError();
  }
  // The journal by what it is and by the path that leads to it from
  // anywhere, since a run in another directory may meet the mark.
  platform::FileKey journal_key;
  std::string journal_path;
  if (file_.file().Key(&journal_key) != 0 ||
      platform::ResolvePath(file_.path(), &journal_path) != 0) {
    file_.Discard();
    textlines::RaiseWriteError();
  }
  mark_ = MarkText(journal_key, journal_path);
  step_ = NewStep();
  new_sum_ = JournalChecksum(nullptr, 0);
  header_.assign(kMagic, kMagicSize);
  Put64(header_, key.device);
  Put64(header_, key.inode);
  Put64(header_, old_size_);
  Put64(header_, kUnsealed);
  Put64(header_, 0);
  Put64(header_, path.size());
  header_ += path;
  std::size_t written = 0;
  platform::File& out = file_.file();
  if (out.Write(header_.data(), header_.size(), &written) != 0 ||
      platform::CopyLeadingBytes(file, out, old_size_) != 0) {
    file_.Discard();
    textlines::RaiseWriteError();
  }
}

void Journal::Append(const void* data, std::size_t size) {
  new_size_ += size;
  if (!on_disk_) {
    try {
      new_bytes_.append(static_cast<const char*>(data), size);
    } catch (const std::bad_alloc&) {
      textlines::RaiseOutOfMemory();
    }
    return;
  }
  new_sum_ = JournalChecksum(data, size, new_sum_);
  std::size_t written = 0;
  if (file_.file().Write(data, size, &written) != 0) textlines::RaiseWriteError();
}

void Journal::AppendLeading(platform::File& file, std::uint64_t size) {
  if (size == 0) return;
  // Through the process, since the checksum of the new bytes needs them.
  // Where no journal can be had they go to memory, through a step of their
  // own.
  const std::unique_ptr<char[]> own = step_ ? nullptr : NewStep();
  char* const step = step_ ? step_.get() : own.get();
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kStep));
    if (ReadExactly(file, step, piece, done) != 0) textlines::RaiseWriteError();
    Append(step, piece);
    done += piece;
  }
}

void Journal::Seal() {
  if (!on_disk_) return;
  platform::File& out = file_.file();
  // The sizes go into the header, and the checksum closes everything from
  // the magic on: the old and new bytes are read back for it, which costs a
  // read from the cache but no memory that grows with the file.
  // The body reaches the disk before the sizes that seal it: a power cut
  // could otherwise keep the sealed header and the full size but lose a
  // block of the old bytes, and leave a journal that vouches for bytes it
  // no longer holds, of a file that was never touched.
  if (out.Sync() != 0) {
    file_.Discard();
    textlines::RaiseWriteError();
  }
  std::string sizes;
  Put64(sizes, new_size_);
  Put64(sizes, new_sum_);
  header_.replace(kNewSizeAt, sizes.size(), sizes);
  std::uint64_t sum = JournalChecksum(header_.data(), header_.size());
  std::string trailer;
  bool sealed = out.WriteAt(sizes.data(), sizes.size(), kNewSizeAt) == 0 &&
                ChecksumRange(out, header_.size(), old_size_ + new_size_, &sum, step_.get()) == 0;
  Put64(trailer, sum);
  std::size_t written = 0;
  // The entry must reach the disk too, or a power cut could keep the
  // overwritten file and lose the journal.
  sealed = sealed && out.Write(trailer.data(), trailer.size(), &written) == 0 && out.Sync() == 0 &&
           platform::SyncDirectory(".") == 0;
  if (!sealed) {
    file_.Discard();
    textlines::RaiseWriteError();
  }
  open_ = true;
}

int Journal::MarkFile(platform::File& file, const std::string& path) {
  return file.SetMark(path, mark_);
}

int Journal::UnmarkFile(platform::File& file, const std::string& path) {
  return file.ClearMark(path);
}

int Journal::ReadAhead() {
  if (!on_disk_) return 0;
  const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(new_size_, kStep));
  if (const int code = ReadExactly(file_.file(), step_.get(), piece, header_.size() + old_size_)) {
    return code;
  }
  ready_ = piece;
  return 0;
}

int Journal::WriteNew(platform::File& file) {
  if (!on_disk_) return file.WriteAt(new_bytes_.data(), new_bytes_.size(), 0);
  const std::size_t ready = ready_;
  ready_ = 0;
  return CopyToStart(file_.file(), header_.size() + old_size_, new_size_, ready, step_.get(), file);
}

int Journal::WriteOld(platform::File& file) {
  if (!on_disk_) return file.WriteAt(old_bytes_.data(), old_bytes_.size(), 0);
  ready_ = 0;
  return CopyToStart(file_.file(), header_.size(), old_size_, 0, step_.get(), file);
}

int Journal::Clear() {
  if (!open_ || cleared_) return 0;
  platform::File& out = file_.file();
  if (const int code = out.Truncate(0)) return code;
  if (const int code = out.Sync()) return code;
  cleared_ = true;
  return 0;
}

bool Journal::Remove() {
  if (!open_) {
    file_.Discard();
    return true;
  }
  // A journal that could not be emptied still holds every byte, which the
  // removal then takes all the same.
  Clear();
  if (file_.Remove() != 0) return false;
  open_ = false;
  return true;
}

namespace {

// What a journal found in the directory turns out to be.
enum class Found {
  kNotOurs,    // passed over as it is
  kNeverDone,  // its file was never touched: it goes
  kJournal,    // complete and consistent in its sizes
  kDamaged,    // ours, but its sizes do not add up
  // Ours, but its first bytes are zeros: a power cut kept its size and lost
  // the block that named its file.
  kHeaderLost,
};

struct Record {
  platform::FileKey key;
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
  std::string path;
  std::uint64_t old_at = 0;  // where the old bytes start
  std::uint64_t size = 0;    // of the whole journal
};

Found Examine(platform::File& journal, Record* record) {
  std::uint64_t size = 0;
  if (journal.Size(&size) != 0) return Found::kDamaged;
  char header[kHeaderSize];
  const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeaderSize));
  if (ReadExactly(journal, header, have, 0) != 0) return Found::kDamaged;
  // Made and not yet written, or cut short in its magic by a crash.
  if (std::memcmp(header, kMagic, std::min(have, kMagicSize)) != 0) {
    const char* const first = header;
    const char* const lead = first + std::min(have, kMagicSize);
    return std::all_of(first, lead, [](char byte) { return byte == '\0'; }) ? Found::kHeaderLost
                                                                            : Found::kNotOurs;
  }
  if (have < kHeaderSize) return Found::kNeverDone;
  record->key.device = Get64(header + kMagicSize);
  record->key.inode = Get64(header + kMagicSize + 8);
  record->old_size = Get64(header + kMagicSize + 16);
  record->new_size = Get64(header + kNewSizeAt);
  const std::uint64_t path_size = Get64(header + kMagicSize + 40);
  if (record->new_size == kUnsealed) return Found::kNeverDone;
  // Every size is checked against what the journal holds before anything
  // is read for it, so no size written in the journal decides how much
  // memory is taken.
  const std::uint64_t body =
      size >= kHeaderSize + kTrailerSize ? size - kHeaderSize - kTrailerSize : 0;
  if (path_size > kMaxPathSize || record->old_size > (std::uint64_t{1} << 62) ||
      record->new_size > (std::uint64_t{1} << 62)) {
    return Found::kDamaged;
  }
  const std::uint64_t wanted = path_size + record->old_size + record->new_size;
  // A journal cut short by a crash while it was sealed was never flushed,
  // so its file was never touched.
  if (size < kHeaderSize + kTrailerSize || body < wanted) return Found::kNeverDone;
  if (body > wanted) return Found::kDamaged;
  record->path.resize(static_cast<std::size_t>(path_size));
  if (ReadExactly(journal, &record->path[0], record->path.size(), kHeaderSize) != 0) {
    return Found::kDamaged;
  }
  record->old_at = kHeaderSize + path_size;
  record->size = size;
  return Found::kJournal;
}

// True when the whole journal matches its closing checksum.
bool ChecksumHolds(platform::File& journal, const Record& record, char* step) {
  std::uint64_t sum = JournalChecksum(nullptr, 0);
  char trailer[kTrailerSize];
  return ChecksumRange(journal, 0, record.size - kTrailerSize, &sum, step) == 0 &&
         ReadExactly(journal, trailer, kTrailerSize, record.size - kTrailerSize) == 0 &&
         Get64(trailer) == sum;
}

// How the file's bytes stand to the journal's old and new ones.
struct Comparison {
  bool old_whole = true;  // the file holds exactly the old bytes
  bool new_whole = true;  // exactly the new ones
  // Every byte is the old or the new byte at its place, and the size lies
  // between the two: what a rewrite through the file leaves at any point,
  // even after a power cut that kept some pages and lost others.
  bool mix = true;
};

int Compare(platform::File& file, platform::File& journal, const Record& record,
            Comparison* result) {
  std::uint64_t size = 0;
  if (const int code = file.Size(&size)) return code;
  result->old_whole = size == record.old_size;
  result->new_whole = size == record.new_size;
  result->mix = size >= std::min(record.old_size, record.new_size) &&
                size <= std::max(record.old_size, record.new_size);
  if (!result->old_whole && !result->new_whole && !result->mix) return 0;
  const std::unique_ptr<char[]> current = NewStep();
  const std::unique_ptr<char[]> old_step = NewStep();
  const std::unique_ptr<char[]> new_step = NewStep();
  const std::uint64_t new_at = record.old_at + record.old_size;
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, kStep));
    if (const int code = ReadExactly(file, current.get(), piece, at)) return code;
    // The part of this step that each of the old and new bytes covers.
    const std::size_t old_piece =
        at < record.old_size
            ? static_cast<std::size_t>(std::min<std::uint64_t>(piece, record.old_size - at))
            : 0;
    const std::size_t new_piece =
        at < record.new_size
            ? static_cast<std::size_t>(std::min<std::uint64_t>(piece, record.new_size - at))
            : 0;
    if (ReadExactly(journal, old_step.get(), old_piece, record.old_at + at) != 0 ||
        ReadExactly(journal, new_step.get(), new_piece, new_at + at) != 0) {
      return platform::kReadBeyondEnd;
    }
    for (std::size_t i = 0; i < piece; ++i) {
      const bool old_byte = i < old_piece && current[i] == old_step[i];
      const bool new_byte = i < new_piece && current[i] == new_step[i];
      // Past the old bytes a file that grew may hold zeros where a power
      // cut lost a write of the new ones after its size reached the disk:
      // an overwrite that did not land, not an edit made since.
      const bool lost = at + i >= record.old_size && current[i] == '\0';
      result->old_whole = result->old_whole && old_byte;
      result->new_whole = result->new_whole && new_byte;
      result->mix = result->mix && (old_byte || new_byte || lost);
    }
    if (!result->old_whole && !result->new_whole && !result->mix) return 0;
    at += piece;
  }
  return 0;
}

// The sources' own names, and the files that those which are links lead
// to: the only paths a journal of this directory may name. Resolved only
// when a journal is found, which a run that did not crash never pays for.
class Reach {
 public:
  Reach(const std::string& dir, const std::vector<std::string>& sources)
      : dir_(dir), sources_(sources) {}

  bool Holds(const std::string& path) {
    const std::vector<std::string>& paths = Paths();
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  }

  const std::vector<std::string>& Paths() {
    if (!resolved_) {
      resolved_ = true;
      for (const std::string& name : sources_) {
        const std::string in_dir = dir_ == "." ? name : dir_ + "/" + name;
        paths_.push_back(in_dir);
        std::string target;
        if (platform::ResolvePath(in_dir, &target) == 0) paths_.push_back(target);
      }
    }
    return paths_;
  }

 private:
  const std::string& dir_;
  const std::vector<std::string>& sources_;
  bool resolved_ = false;
  std::vector<std::string> paths_;
};

// The path a journal names, from the working directory: as the run wrote
// it, a source's bare name, or the file a link led to, which may lie
// elsewhere.
std::string JournalTarget(const std::string& dir, const std::string& path) {
  return path.empty() || platform::IsAbsolutePath(path) || dir == "." ? path : dir + "/" + path;
}

// True when no entry is named `path` any more, or its directory is gone.
// A directory that cannot be looked into is no proof of anything, and a
// link that leads nowhere is an entry all the same.
bool Gone(const std::string& path) {
  bool exists = true;
  return platform::EntryExists(path, &exists) == 0 && !exists;
}

// True while `journal_path` still leads to the journal `key`: a run that
// reached the same file by another name may have finished it meanwhile.
bool StillThere(const std::string& journal_path, const platform::FileKey& key) {
  platform::FileVersion version;
  return platform::VersionOf(journal_path, &version) == 0 && version.Key() == key;
}

// Empties the journal on the disk before its name goes, and makes the
// name's removal durable after: a power cut that brought the full journal
// back would have it put its old bytes over whatever the file holds by
// then.
//
// The file's mark, when `marked` names it, goes after the journal is empty
// and before its name: an empty journal then says the rewrite was finished,
// and a mark never outlives its journal's name, so that a mark whose
// journal is gone can be taken for what it is, a file nobody can vouch for.
void RemoveJournal(const std::string& journal_path, platform::File& journal,
                   const platform::FileKey& journal_key, platform::File* marked = nullptr,
                   const std::string& marked_path = std::string()) {
  platform::File emptied;
  platform::FileKey key;
  if (emptied.OpenExisting(journal_path) != 0 || emptied.Key(&key) != 0 || !(key == journal_key) ||
      emptied.Truncate(0) != 0 || emptied.Sync() != 0 || emptied.Close() != 0) {
    textlines::RaiseJournalError(journal_path);
  }
  if (marked != nullptr && marked->ClearMark(marked_path) != 0) {
    textlines::RaiseJournalError(journal_path);
  }
  // Closed only now: the hold on it goes with its last descriptor, once
  // nothing is left of it to finish.
  journal.Close();
  if (platform::RemoveIfStill(journal_path, journal_key) != 0 ||
      platform::SyncDirectory(platform::DirectoryOf(journal_path)) != 0) {
    textlines::RaiseJournalError(journal_path);
  }
}

// Finishes the journal `record` of the file `path`, which is open and held
// as `file` and was found to be the journal's: the old bytes go back where
// the file holds a mix, and the journal goes, then the file's mark. With
// `look`, nothing is written or removed: a journal whose old bytes would go
// back is noted there instead. Raises EJournalError naming the journal.
void Conclude(const std::string& journal_path, platform::File& journal,
              const platform::FileKey& journal_key, const Record& record, const std::string& path,
              platform::File& file, std::vector<PendingRestore>* look) {
  Comparison comparison;
  if (Compare(file, journal, record, &comparison) != 0) textlines::RaiseJournalError(journal_path);
  if (!comparison.old_whole && !comparison.new_whole) {
    // Only a journal that is whole may put its old bytes back; one that is
    // damaged is left for the user together with the file.
    const std::unique_ptr<char[]> step = NewStep();
    if (!comparison.mix || !ChecksumHolds(journal, record, step.get())) {
      textlines::RaiseJournalError(journal_path);
    }
    if (look != nullptr) {
      look->push_back(PendingRestore{record.key, journal_path, record.old_at, record.old_size});
      return;
    }
    platform::File out;
    platform::FileKey key;
    if (out.OpenExisting(path) != 0 || out.Key(&key) != 0 || !(key == record.key)) {
      textlines::RaiseJournalError(journal_path);
    }
    const platform::TerminationHold hold;
    if (CopyToStart(journal, record.old_at, record.old_size, 0, step.get(), out) != 0 ||
        out.Truncate(record.old_size) != 0 || out.Sync() != 0) {
      textlines::RaiseJournalError(journal_path);
    }
  }
  if (look != nullptr) return;
  RemoveJournal(journal_path, journal, journal_key, &file, path);
}

// Whether a source, or the file a source links to, is marked as rewritten
// through the journal `journal_key`; with `clear`, each such mark is taken
// away instead, and false returned when one cannot be.
bool MarksJournal(Reach& reach, const platform::FileKey& journal_key, bool clear = false) {
  for (const std::string& path : reach.Paths()) {
    platform::File file;
    bool regular = false;
    bool marked = false;
    std::string mark;
    platform::FileKey named;
    std::string named_path;
    if (file.OpenRegular(path, &regular) != 0 || !regular) continue;
    if (const int code = file.ReadMark(path, &marked, &mark))
      textlines::RaiseInOutError(code, path);
    if (!marked || !ParseMark(mark, &named, &named_path) || !(named == journal_key)) continue;
    if (!clear) return true;
    if (file.ClearMark(path) != 0) return false;
  }
  return clear;
}

// Finishes one journal of this user's, or raises EJournalError naming it.
// With `look`, nothing is written or removed.
void Finish(const std::string& dir, const std::string& journal_path, platform::File& journal,
            const platform::FileKey& journal_key, Reach& reach, const LockWait& wait,
            std::vector<PendingRestore>* look) {
  // A run that reached the file through another name may be finishing it,
  // or have finished it while this one waited.
  HoldJournal(journal, journal_path, wait);
  if (!StillThere(journal_path, journal_key)) return;
  Record record;
  switch (Examine(journal, &record)) {
    case Found::kNotOurs:
      return;
    case Found::kHeaderLost:
      // Which file it was made for is lost with its first block; but a
      // file is marked with its journal once the journal is whole on the
      // disk, before its first byte changes. So where no source carries
      // a mark naming this one, no file was touched, and it goes.
      if (MarksJournal(reach, journal_key)) textlines::RaiseJournalError(journal_path);
      if (look != nullptr) return;
      RemoveJournal(journal_path, journal, journal_key);
      return;
    case Found::kNeverDone:
      if (look != nullptr) return;
      // Emptied once its file was whole, or never sealed before its file
      // was touched: the file's mark, where a source carries it, goes
      // first, since a mark must never outlive its journal's name.
      if (!MarksJournal(reach, journal_key, /*clear=*/true)) {
        textlines::RaiseJournalError(journal_path);
      }
      journal.Close();
      if (platform::RemoveIfStill(journal_path, journal_key) != 0) {
        textlines::RaiseJournalError(journal_path);
      }
      return;
    case Found::kDamaged:
      textlines::RaiseJournalError(journal_path);
    case Found::kJournal:
      break;
  }
  const std::string path = JournalTarget(dir, record.path);
  if (!reach.Holds(path)) textlines::RaiseJournalError(journal_path);
  platform::File file;
  bool regular = false;
  platform::FileKey key;
  // A file that is gone, is another file now, or cannot be read may still
  // hold what the crash left, and is never swept as it is.
  if (file.OpenRegular(path, &regular) != 0 || !regular || file.Key(&key) != 0 ||
      !(key == record.key)) {
    textlines::RaiseJournalError(journal_path);
  }
  Conclude(journal_path, journal, journal_key, record, path, file, look);
}

// An entry named like a journal that is no private file of this user's.
// One the user made, through no attack (a second link from a snapshot of
// the directory, a mode changed since, root's after a run under sudo), may
// still hold the only whole copy of a file that a crash left half written,
// so it stops the run, saying why, before any source is read. Another
// user's is passed over unopened: nobody else can make a run stop, hang or
// act by planting one.
void Vet(const std::string& journal_path, const platform::FileKey& markers) {
  // The marker file may be named like a journal; the run just read it.
  platform::FileVersion version;
  if (platform::VersionOf(journal_path, &version) == 0 && version.Key() == markers) return;
  std::string fault;
  std::string owner;
  if (platform::EntryFault(journal_path, &fault, &owner) != 0) {
    textlines::RaiseJournalError(journal_path);
  }
  if (!fault.empty()) textlines::RaiseJournalError(journal_path, fault);
  // This user's, and private after all: it changed between the two looks,
  // which no run of this user's does.
  if (owner.empty()) textlines::RaiseJournalError(journal_path);
}

void ForEachJournal(const std::string& dir, const std::vector<std::string>& sources,
                    const platform::FileKey& markers, const LockWait& wait,
                    std::vector<PendingRestore>* look) {
  std::vector<std::string> names;
  // A journal missed would let the sweep take a half-written file for a
  // source, so a listing that fails fails the run.
  if (const int code = platform::ListNames(dir, &names)) textlines::RaiseInOutError(code);
  constexpr std::size_t kPrefixSize = sizeof(kJournalPrefix) - 1;
  Reach reach(dir, sources);
  for (const std::string& name : names) {
    if (name.compare(0, kPrefixSize, kJournalPrefix) != 0) continue;
    const std::string journal_path = dir == "." ? name : dir + "/" + name;
    platform::File journal;
    bool ours = false;
    // Another user's entry, or anything that is no private file of this
    // user, is passed over: nobody else can plant a journal that this run
    // acts on, or make it hang or fail.
    if (journal.OpenPrivate(journal_path, &ours) != 0) {
      textlines::RaiseJournalError(journal_path);
    }
    if (!ours) {
      // Finished since the listing by a run that met its file by another
      // name.
      if (Gone(journal_path)) continue;
      Vet(journal_path, markers);
      continue;
    }
    platform::FileKey journal_key;
    if (journal.Key(&journal_key) != 0) textlines::RaiseJournalError(journal_path);
    // A marker file may be named like a journal, and even look like one
    // cut short (empty, say); the run just read it and needs it again.
    if (journal_key == markers) continue;
    Finish(dir, journal_path, journal, journal_key, reach, wait, look);
  }
}

}  // namespace

void RecoverJournals(const std::string& dir, const std::vector<std::string>& sources,
                     const platform::FileKey& markers, const LockWait& wait) {
  ForEachJournal(dir, sources, markers, wait, nullptr);
}

std::vector<PendingRestore> InspectJournals(const std::string& dir,
                                            const std::vector<std::string>& sources,
                                            const platform::FileKey& markers,
                                            const LockWait& wait) {
  std::vector<PendingRestore> restores;
  ForEachJournal(dir, sources, markers, wait, &restores);
  return restores;
}

Settled SettleMarked(platform::File& file, const std::string& path, const LockWait& wait,
                     PendingRestore* look) {
  bool marked = false;
  std::string mark;
  if (const int code = file.ReadMark(path, &marked, &mark)) textlines::RaiseInOutError(code, path);
  if (!marked) return Settled::kClear;
  platform::FileKey key;
  if (const int code = file.Key(&key)) textlines::RaiseInOutError(code, path);
  // A run that is rewriting the file holds it until its journal is gone
  // and its mark with it. Held through a handle of its own, which goes
  // with the hold when this returns; opened as a source is, so that
  // nothing put in the file's place since can block it.
  platform::File held;
  bool regular = false;
  if (const int code = held.OpenRegular(path, &regular)) textlines::RaiseInOutError(code, path);
  platform::FileKey held_key;
  if (!regular || held.Key(&held_key) != 0 || !(held_key == key)) return Settled::kReopen;
  LockForRewrite(held, path, path, wait);
  if (const int code = held.ReadMark(path, &marked, &mark)) textlines::RaiseInOutError(code, path);
  if (!marked) return Settled::kReopen;
  platform::FileKey named;
  std::string journal_path;
  if (!ParseMark(mark, &named, &journal_path)) textlines::RaiseUnfinishedError(path);
  platform::File journal;
  bool ours = false;
  if (journal.OpenPrivate(journal_path, &ours) != 0) textlines::RaiseJournalError(journal_path);
  // The mark goes before its journal's name, so a journal that is gone,
  // moved with its directory, or another file now vouches for nothing, and
  // the file may be half rewritten. Another user's, or no private file:
  // nobody else can make a run act on a journal by marking a file with its
  // name.
  if (!ours) {
    textlines::RaiseJournalError(
        journal_path, Gone(journal_path) ? "it is gone, and its file still carries its mark"
                                         : "it is not this user's private journal");
  }
  platform::FileKey journal_key;
  if (journal.Key(&journal_key) != 0 || !(journal_key == named)) {
    textlines::RaiseJournalError(journal_path);
  }
  // Its writer holds it while it lives, whoever else holds the file; and
  // another run may have finished it meanwhile.
  HoldJournal(journal, journal_path, wait);
  if (const int code = held.ReadMark(path, &marked, &mark)) textlines::RaiseInOutError(code, path);
  if (!marked || !StillThere(journal_path, journal_key)) return Settled::kReopen;
  Record record;
  switch (Examine(journal, &record)) {
    case Found::kNeverDone:
      // Emptied once the file was whole: the rewrite was finished, and only
      // its mark is left to go.
      if (look == nullptr && held.ClearMark(path) != 0) textlines::RaiseJournalError(journal_path);
      return Settled::kReopen;
    case Found::kJournal:
      break;
    default:
      // A journal that was whole on the disk before the file was marked
      // and is not whole now cannot be trusted with the file.
      textlines::RaiseJournalError(journal_path);
  }
  if (!(key == record.key)) textlines::RaiseJournalError(journal_path);
  std::vector<PendingRestore> restores;
  Conclude(journal_path, journal, journal_key, record, path, held,
           look != nullptr ? &restores : nullptr);
  if (look != nullptr && !restores.empty()) {
    *look = restores.front();
    return Settled::kReadInstead;
  }
  return Settled::kReopen;
}

}  // namespace rewrite
