// The rewrite batch: temporaries beside their targets, flushed together
// and renamed in order, and the rewrite through the file itself, with its
// journal, where a rename cannot serve.

#include "rewrite/rewrite_batch.h"

#include <algorithm>
#include <exception>
#include <new>
#include <set>

#include "platform/platform.h"
#include "rewrite/journal.h"
#include "textlines/errors.h"

namespace rewrite {

struct RewriteBatch::Entry {
  std::string path;              // as the caller named it
  std::string target;            // the file itself, links resolved
  platform::File original;       // for reading; for writing too once rewritten in place
  platform::TemporaryFile temp;  // absent when rewritten in place
  Journal journal;               // the old and new bytes of a rewrite in place
  platform::FileKey key;         // which file it is, whatever name leads to it
  bool several_names = false;    // hard links: a rename would split them
  bool in_place = false;
  bool started = false;  // the temporary is made, or the rewrite in place set up
  bool versioned = false;
  platform::FileVersion version;  // of the bytes the new content is made from
  std::uint64_t size = 0;         // bytes of new content so far
};

namespace {

// How much of a file is written before the disk is asked to take it.
constexpr std::size_t kWriteBackBytes = std::size_t{8} << 20;

// A file smaller than this is left to the batch's shared flush rather than
// sent to the disk as it ends: the request alone cost about 0.1 ms a file,
// half a second over 5,000 files of 10 KB, more than it saved the flush.
constexpr std::uint64_t kEarlyWriteBackBytes = 64 * 1024;

// Ends a rewrite through the file `file`, named `target`, whose bytes are
// whole again: the journal is emptied on the disk, then the file's mark
// goes, then the journal's name. An empty journal says the rewrite was
// finished, so the mark may go; a mark never outlives its journal's name,
// so a mark whose journal is gone can never be taken for a finished
// rewrite. False when any step fails; what is left is then what a crash at
// that step leaves, which the next run finishes.
//
// A journal that cannot be emptied still goes, as it always did: it holds
// every byte, which the removal takes all the same.
bool EndInPlace(platform::File& file, const std::string& target, Journal& journal) {
  journal.Clear();
  return journal.UnmarkFile(file, target) == 0 && journal.Remove();
}

// The rewrite through the file itself, for the cases a rename cannot serve,
// once the journal of `file` is sealed and the file marked, under a hold
// of the terminating signals. A failure half way puts the old bytes back.
void RewriteInPlace(platform::File& file, const std::string& target, Journal& journal) {
  const bool whole =
      journal.WriteNew(file) == 0 && file.Truncate(journal.NewSize()) == 0 && file.Sync() == 0;
  // A journal left behind would put the old bytes back at the next run,
  // after this one had reported the file rewritten; so a journal that
  // cannot be removed fails the file too, and so does a mark that stays,
  // which is no content of the user's.
  if (whole) {
    if (!EndInPlace(file, target, journal)) textlines::RaiseWriteError();
    return;
  }
  // Every step of the repair is tried even when one fails. All of the old
  // bytes go back, not just as many as the new content covered: a truncate
  // may have cut the file short before the step that failed.
  const bool written = journal.WriteOld(file) == 0;
  const bool truncated = file.Truncate(journal.OldSize()) == 0;
  const bool synced = file.Sync() == 0;
  // A file that could not be put back keeps its journal and its mark, and
  // the next run puts it back.
  if (written && truncated && synced) EndInPlace(file, target, journal);
  textlines::RaiseWriteError();
}

}  // namespace

RewriteBatch::RewriteBatch(std::size_t max_files) {
  // A staged file holds its temporary open, and the file in hand two more:
  // the batch stays well inside what the process may hold.
  const std::size_t limit = platform::OpenFileLimit();
  const std::size_t room = limit > 64 ? (limit - 32) / 2 : 1;
  max_files_ = std::max<std::size_t>(1, std::min({max_files, room, platform::kTemporarySlots - 2}));
}

RewriteBatch::~RewriteBatch() { Discard(); }

void RewriteBatch::Discard() {
  current_.reset();
  staged_.clear();
}

void RewriteBatch::Begin(const std::string& path) { Begin(path, true); }

void RewriteBatch::BeginRead(const std::string& path, const platform::FileVersion& version) {
  Begin(path, false);
  // The name is opened again to be written, and must still lead to the
  // file that was read: a link turned to another file in between would
  // otherwise have its new target rewritten with the old one's lines.
  if (!(current_->key == version.Key())) {
    current_.reset();
    textlines::RaiseWriteError();
  }
  ReplacesVersion(version);
}

void RewriteBatch::Begin(const std::string& path, bool create) {
  current_.reset();
  unflushed_ = 0;
  auto entry = std::make_unique<Entry>();
  entry->path = path;
  // Whether the file itself may be written decides, as creating or
  // truncating it would: a file this user may not write fails here and
  // keeps its bytes, although a rename could have replaced it. A file read
  // a moment ago is not opened for writing to tell, since a file that ends
  // unchanged must not show a watcher a write.
  bool regular = true;
  const auto open = [&entry, &path, create, &regular] {
    return create ? entry->original.OpenForRewrite(path)
                  : entry->original.OpenRegular(path, &regular);
  };
  int opened = open();
  if (opened == textlines::kTooManyOpenFiles && !staged_.empty()) {
    // The staged files hold descriptors that a commit gives back.
    CommitStaged();
    opened = open();
  }
  if (!create) {
    // A file read a moment ago and gone now, or no file any more, was
    // removed or replaced by someone else, who would not want it back
    // empty.
    if (opened == textlines::kFileNotFound || opened == textlines::kPathNotFound ||
        (opened == 0 && !regular)) {
      textlines::RaiseWriteError();
    }
    if (opened == 0) opened = entry->original.CheckWritable(path);
  }
  if (opened != 0) textlines::RaiseFCreateError(path);
  if (platform::ResolvePath(path, &entry->target) != 0) textlines::RaiseFCreateError(path);
  // A rename would split a file with several names into two, so every other
  // name would keep the old bytes. A count that cannot be had is no count
  // of one.
  std::uint64_t names = 0;
  if (const int code = entry->original.Key(&entry->key, &names)) textlines::RaiseInOutError(code);
  entry->several_names = names > 1;
  current_ = std::move(entry);
}

bool RewriteBatch::CreateTemporary(Entry& entry) {
  platform::CreateOutcome outcome = entry.temp.CreateBeside(entry.target, entry.original);
  if (outcome == platform::CreateOutcome::kNoDescriptors && !staged_.empty()) {
    CommitStaged();
    outcome = entry.temp.CreateBeside(entry.target, entry.original);
  }
  switch (outcome) {
    case platform::CreateOutcome::kCreated:
      return true;
    case platform::CreateOutcome::kInPlace:
      return false;
    default:
      // A full disk, say: a rewrite in place would fail there too, or
      // worse, half way, so the file keeps its bytes.
      textlines::RaiseWriteError();
  }
}

bool RewriteBatch::Stages(const platform::FileKey& key) const {
  for (const std::unique_ptr<Entry>& entry : staged_) {
    if (entry->key == key) return true;
  }
  return false;
}

void RewriteBatch::StartContent() {
  Entry& entry = *current_;
  if (entry.started) return;
  entry.started = true;
  entry.in_place = entry.several_names || !CreateTemporary(entry);
  if (entry.in_place) {
    // This file is rewritten as soon as it ends, so the files before it
    // must be complete first.
    CommitStaged();
    try {
      StartInPlace(entry);
    } catch (...) {
      current_.reset();
      throw;
    }
  }
}

void RewriteBatch::StartInPlace(Entry& entry) {
  // The file is opened for writing only now that it changes, and must
  // still be the file that was read.
  platform::FileKey key;
  const int opened = entry.original.OpenExisting(entry.target);
  // Another program holds the file sharing its deletion but not its
  // writing (Windows): only a rename could have replaced it, and this file
  // must be rewritten through itself, so it fails at once, by name.
  if (opened == textlines::kSharingViolation) textlines::RaiseFCreateError(entry.path);
  if (opened != 0 || entry.original.Key(&key) != 0 || !(key == entry.key)) {
    textlines::RaiseWriteError();
  }
  // Another run that reaches the same file through a link from another
  // directory waits here until this rewrite is done, and then finds the
  // file changed since it read it.
  // A link's target is named by its absolute path, which says where it is
  // whichever directory the walk stands in.
  const std::string& target = entry.target;
  LockForRewrite(entry.original, target,
                 platform::IsAbsolutePath(target) ? target : shown_dir_ + target, lock_wait_);
  // A mark now says that a run which reached the file by another name has
  // rewritten it through itself since this one looked, or is half way:
  // what this run read may have been half old, half new, within a tick of
  // the file's clock that its version cannot tell. The file is left to the
  // next run, which finishes that rewrite first.
  bool marked = false;
  std::string mark;
  if (entry.original.ReadMark(target, &marked, &mark) != 0 || marked) {
    textlines::RaiseWriteError();
  }
  entry.journal.Begin(entry.target, entry.original);
}

void RewriteBatch::ReplacesVersion(const platform::FileVersion& version) {
  current_->versioned = true;
  current_->version = version;
}

bool RewriteBatch::StillAsRead(const Entry& entry) {
  if (!entry.versioned) return true;
  // By name, not by the open file: an editor that saves by renaming a new
  // file over the old one leaves the open file as it was.
  platform::FileVersion now;
  return platform::VersionOf(entry.target, &now) == 0 && now == entry.version;
}

void RewriteBatch::KeepPrefix(std::uint64_t size) {
  StartContent();
  Entry& entry = *current_;
  if (size == 0) return;
  if (entry.in_place) {
    try {
      entry.journal.AppendLeading(entry.original, size);
    } catch (...) {
      current_.reset();
      throw;
    }
    return;
  }
  if (platform::CopyLeadingBytes(entry.original, entry.temp.file(), size) != 0) {
    current_.reset();
    textlines::RaiseWriteError();
  }
  entry.size += size;
  unflushed_ += static_cast<std::size_t>(std::min<std::uint64_t>(size, kWriteBackBytes));
  if (unflushed_ >= kWriteBackBytes) {
    entry.temp.file().StartWriteBack();
    unflushed_ = 0;
  }
}

void RewriteBatch::Write(const void* data, std::size_t size) {
  StartContent();
  Entry& entry = *current_;
  if (entry.in_place) {
    try {
      entry.journal.Append(data, size);
    } catch (...) {
      current_.reset();
      throw;
    }
    return;
  }
  // A large file goes to the disk while the rest of it is still being
  // made, so that its flush at commit waits for the tail alone. Writes are
  // cut to the write-back step for that, even a single long line. This
  // took the rewrite of one 256 MiB file from 354 ms to 222 ms.
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const std::size_t piece = std::min(size, kWriteBackBytes - unflushed_);
    std::size_t written = 0;
    if (entry.temp.file().Write(bytes, piece, &written) != 0) {
      current_.reset();
      textlines::RaiseWriteError();
    }
    bytes += piece;
    size -= piece;
    entry.size += piece;
    unflushed_ += piece;
    if (unflushed_ == kWriteBackBytes) {
      entry.temp.file().StartWriteBack();
      unflushed_ = 0;
    }
  }
}

void RewriteBatch::End() {
  StartContent();
  std::unique_ptr<Entry> entry = std::move(current_);
  if (entry->in_place) {
    FinishInPlace(*entry);
    return;
  }
  // The disk can write this file while the next ones are prepared, so that
  // the flushes at commit have little left to wait for.
  if (entry->size >= kEarlyWriteBackBytes) entry->temp.file().StartWriteBack();
  // Only a refused rename needs the original open again; until then a
  // staged file holds one descriptor, not two.
  entry->original.Close();
  staged_.push_back(std::move(entry));
  if (staged_.size() >= max_files_) Commit();
}

void RewriteBatch::FinishInPlace(Entry& entry) {
  entry.journal.Seal();
  // An edit made since the file was read is looked for before the mark,
  // which moves the file's change time, and again, against the file as
  // marked, right before the overwrite.
  if (!StillAsRead(entry)) {
    entry.journal.Remove();
    textlines::RaiseWriteError();
  }
  // From the mark on, a terminating signal waits until the file is whole
  // again and the mark gone: a run ended between the two would leave a
  // mark on a file no journal vouches for.
  const platform::TerminationHold hold;
  platform::File& file = entry.original;
  const std::string& target = entry.target;
  // The file untouched, its mark goes before its journal, as it does once
  // a rewrite is done; a mark that stays keeps the journal with it.
  const auto let_go = [&] {
    if (entry.journal.UnmarkFile(file, target) == 0) entry.journal.Remove();
  };
  // The file carries the mark of its journal on the disk before its first
  // byte changes, so that no run reads it half rewritten through another
  // name. A file that cannot carry it is not rewritten at all.
  if (const int code = entry.journal.MarkFile(file, target)) {
    let_go();
    if (platform::KeepsNoMarks(code)) textlines::RaiseNoMarkError(entry.path);
    textlines::RaiseWriteError();
  }
  const auto abandon = [&] {
    let_go();
    textlines::RaiseWriteError();
  };
  platform::FileVersion marked;
  if (entry.versioned) {
    if (platform::VersionOf(target, &marked) != 0 ||
        !platform::OnlyMarkedSince(entry.version, marked)) {
      abandon();
    }
    entry.version = marked;
  }
  // Checked once more right before the overwrite, with the first new bytes
  // already read, so that the window in which another program's write
  // would be lost is as short as the system allows.
  if (entry.journal.ReadAhead() != 0 || !StillAsRead(entry)) abandon();
  RewriteInPlace(file, target, entry.journal);
}

bool RewriteBatch::SettleMarked(platform::File& file, const std::string& path) {
  return rewrite::SettleMarked(file, path, lock_wait_, nullptr) != Settled::kClear;
}

void RewriteBatch::EndUnchanged() { current_.reset(); }

void RewriteBatch::Commit() {
  current_.reset();
  CommitStaged();
}

void RewriteBatch::CommitStaged() {
  std::vector<std::unique_ptr<Entry>> entries = std::move(staged_);
  staged_.clear();
  // Every temporary reaches the disk before any of them replaces its file,
  // so a crash at any point leaves each file whole, old or new.
  const std::size_t complete = FlushTemporaries(entries);
  std::set<std::string> directories;
  std::exception_ptr named;
  bool failed = !ReplaceFiles(entries, complete, &directories, &named) || complete < entries.size();
  // The files before a failing one stay replaced, so their directories are
  // flushed whatever happened after them.
  for (const std::string& dir : directories) {
    if (platform::SyncDirectory(dir) != 0) failed = true;
  }
  if (named) std::rethrow_exception(named);
  if (failed) textlines::RaiseWriteError();
}

std::size_t RewriteBatch::FlushTemporaries(const std::vector<std::unique_ptr<Entry>>& entries) {
  // One flush of each file system holding them does it for all: a flush
  // per file costs a cache flush of the device each, and took 200 files of
  // 100 KB from 71 ms to 56 ms. Should that fail, the files are flushed one
  // by one, so that the first that cannot be is the one that fails.
  std::set<std::string> flushed;
  bool all_flushed = true;
  for (const std::unique_ptr<Entry>& entry : entries) {
    if (flushed.insert(platform::DirectoryOf(entry->target)).second &&
        entry->temp.file().SyncFileSystem() != 0) {
      all_flushed = false;
    }
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    platform::File& file = entries[i]->temp.file();
    // One by one, each temporary's mode, owner and attributes must reach
    // the disk with its bytes, as the flush of the file system takes them.
    // Closed, but held until it is renamed: a run elsewhere that sweeps its
    // directory meanwhile must not take it for one a killed run left.
    if ((!all_flushed && file.SyncWhole() != 0) || entries[i]->temp.CloseHeld() != 0) return i;
  }
  return entries.size();
}

bool RewriteBatch::ReplaceFiles(const std::vector<std::unique_ptr<Entry>>& entries,
                                std::size_t count, std::set<std::string>* directories,
                                std::exception_ptr* named) {
  for (std::size_t i = 0; i < count; ++i) {
    Entry& entry = *entries[i];
    // Someone wrote or replaced the file after it was read. Their bytes
    // stay; this content, made from the older ones, goes with its temporary
    // when the entries do.
    if (!StillAsRead(entry)) return false;
    const platform::RenameOutcome outcome = entry.temp.RenameOver(entry.target);
    if (outcome == platform::RenameOutcome::kDone) {
      directories->insert(platform::DirectoryOf(entry.target));
      continue;
    }
    // This file and those after it keep their old bytes; their temporaries
    // go when the entries do.
    if (outcome != platform::RenameOutcome::kRefused || !RewriteRefused(entry, named)) {
      return false;
    }
  }
  return true;
}

bool RewriteBatch::RewriteRefused(Entry& entry, std::exception_ptr* named) {
  // The new bytes are on the disk in the temporary; they go through the
  // journal from there.
  platform::File copy;
  try {
    if (copy.OpenRead(entry.temp.path()) != 0) return false;
    StartInPlace(entry);
    entry.journal.AppendLeading(copy, entry.size);
    copy.Close();
    // A temporary that cannot be removed would outlive a run that
    // succeeded; the file keeps its bytes instead.
    if (entry.temp.Remove() != 0) return false;
    FinishInPlace(entry);
    return true;
  } catch (const textlines::EFCreateError&) {
    // A file that another program holds so that it may be neither replaced
    // nor written is named, after the files before this one have their
    // directories flushed.
    *named = std::current_exception();
  } catch (const textlines::EOutOfMemory&) {
    // So is a run out of memory, which no write error would explain.
    *named = std::current_exception();
  } catch (const textlines::Error&) {
    // Reported as the write error it is, after the files before this one
    // have their directories flushed.
  }
  return false;
}

}  // namespace rewrite
