// The sweep: the listing of a directory, and the walk that takes each
// directory in turn, deals with what runs that died left in it, and looks
// at its sources or rewrites them.

#include "command/sweep.h"

#include <algorithm>
#include <memory>

#include "command/look.h"
#include "markers/strip_file.h"
#include "rewrite/journal.h"
#include "rewrite/rewrite_batch.h"
#include "textlines/console_line.h"
#include "textlines/errors.h"

namespace command {

namespace {

// The rules the options ask for; the command line never lets --whole-line
// and --line-start come together.
markers::Rules RulesOf(const Options& options) {
  markers::Rules rules;
  if (options.nested) rules.nesting = markers::Nesting::kNested;
  if (options.whole_line) rules.match = markers::Match::kWholeLine;
  if (options.line_start) rules.match = markers::Match::kLineStart;
  return rules;
}

// Whether the working directory still lists `name` as a directory of its
// own (no link). A listing that fails says nothing either way, and fails
// the run.
bool StillADirectory(const std::string& name) {
  std::vector<platform::DirEntry> entries;
  if (const int code = platform::ListDirectory(".", entries)) textlines::RaiseInOutError(code);
  return std::any_of(entries.begin(), entries.end(), [&name](const platform::DirEntry& entry) {
    return entry.name == name && entry.directory;
  });
}

}  // namespace

bool IsTexName(const std::string& name) {
  static constexpr char kExtension[] = ".tex";
  constexpr std::size_t kLength = sizeof(kExtension) - 1;
  if (name.size() < kLength) return false;
  for (std::size_t i = 0; i < kLength; ++i) {
    char c = name[name.size() - kLength + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kExtension[i]) return false;
  }
  return true;
}

std::vector<std::string> TexFileNames(const std::vector<platform::DirEntry>& entries) {
  std::vector<std::string> names;
  for (const platform::DirEntry& entry : entries) {
    if (!entry.hidden && !entry.other && IsTexName(entry.name)) names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Listing ListSweep(const std::string& dir) {
  std::vector<platform::DirEntry> entries;
  // Only the normal end of a listing ends the sweep. A failure part way
  // would otherwise leave the sources it never reached with their blocks
  // in them, and the run would still end as a success. The names are
  // sorted before any is rewritten, so a failure here touches no file.
  if (const int code = platform::ListDirectory(dir, entries)) textlines::RaiseInOutError(code);
  Listing listing;
  listing.sources = TexFileNames(entries);
  for (const platform::DirEntry& entry : entries) {
    if (entry.directory && !entry.hidden) listing.subdirectories.push_back(entry.name);
    if (entry.link) listing.links.insert(entry.name);
  }
  std::sort(listing.subdirectories.begin(), listing.subdirectories.end());
  return listing;
}

// The work of a sweep in each directory, once it holds the directory's lock
// and has its listing.
class Sweep::Work {
 public:
  virtual ~Work() = default;
  // Deals with what runs that died left in the working directory, before
  // any of its sources is read.
  virtual void Settle(Pass pass, const std::vector<std::string>& sources, bool locked) = 0;
  // Looks at or rewrites the sources of the directory `place`, which the
  // sweep holds the lock of when `locked`.
  virtual void SweepSources(const Place& place, const std::vector<std::string>& sources,
                            const std::set<std::string>& links, bool locked) = 0;
  virtual bool FoundPrivate() const { return false; }
  virtual std::string Summary() const { return std::string(); }
};

// A run that only tells what a real one would do: -n, --diff, --check.
class Sweep::LookWork : public Sweep::Work {
 public:
  explicit LookWork(Sweep& sweep) : sweep_(sweep), diff_(textlines::WriteOutputBytes) {}
  void Settle(Pass pass, const std::vector<std::string>& sources, bool locked) override;
  void SweepSources(const Place& place, const std::vector<std::string>& sources,
                    const std::set<std::string>& links, bool locked) override;
  bool FoundPrivate() const override { return found_private_; }
  std::string Summary() const override;

 private:
  Sweep& sweep_;
  DiffWriter diff_;
  bool found_private_ = false;
  // What Summary counts, beside the sweep's warnings.
  std::uint64_t files_read_ = 0;
  std::uint64_t files_counted_ = 0;
  std::uint64_t blocks_ = 0;
  std::uint64_t lines_removed_ = 0;
};

// A run that rewrites the sources.
class Sweep::RewriteWork : public Sweep::Work {
 public:
  explicit RewriteWork(Sweep& sweep) : sweep_(sweep) {}
  void Settle(Pass pass, const std::vector<std::string>& sources, bool locked) override;
  void SweepSources(const Place& place, const std::vector<std::string>& sources,
                    const std::set<std::string>& links, bool locked) override;

 private:
  Sweep& sweep_;
};

Sweep::Sweep(const Options& options, const std::string& marker_file,
             const markers::MarkerSearch& search, std::size_t batch_files)
    : options_(options),
      marker_file_(marker_file),
      search_(search),
      batch_files_(batch_files),
      rules_(RulesOf(options)),
      survey_(search, rules_),
      lock_wait_{options.wait_seconds, options.verbose} {
  if (options.LooksOnly()) {
    work_ = std::make_unique<LookWork>(*this);
  } else {
    work_ = std::make_unique<RewriteWork>(*this);
  }
}

Sweep::~Sweep() = default;

bool Sweep::FoundPrivate() const { return work_->FoundPrivate(); }

std::string Sweep::Summary() const { return work_->Summary(); }

void Sweep::Run() {
  // The marker file as it was read is never taken for a journal, nor, in a
  // walk, for a source; one that is gone since leaves a key that no file
  // has.
  platform::FileVersion markers_read;
  platform::VersionOf(marker_file_, &markers_read);
  markers_key_ = markers_read.Key();
  survey_.SetLockWait(lock_wait_);
  if (options_.recursive) {
    survey_.Skip(markers_key_);
    Walk(Pass::kJournals);
  }
  Walk(Pass::kSweep);
}

void Sweep::Walk(Pass pass) {
  // The walk keeps its place in each directory on the heap and holds no
  // descriptor for any of them, so a tree of any depth takes neither the
  // stack nor the descriptors that a directory's sweep needs.
  struct Level {
    std::vector<std::string> subdirectories;
    std::size_t next = 0;
    Place place;
    platform::HeldDirectory here;
  };
  std::vector<std::unique_ptr<Level>> levels;
  // Where a failure happens, as the user knows it, so that it names its
  // file or directory by the path from where the run started.
  std::string at;
  try {
    auto top = std::make_unique<Level>();
    top->subdirectories = Visit(pass, top->place);
    if (!options_.recursive || top->subdirectories.empty()) return;
    if (const int code = top->here.Hold()) textlines::RaiseInOutError(code, ".");
    levels.push_back(std::move(top));
    while (!levels.empty()) {
      Level& level = *levels.back();
      at = level.place.shown;
      if (level.next == level.subdirectories.size()) {
        levels.pop_back();
        if (levels.empty()) break;
        // Back up from the directory just finished into the one above it.
        Level& parent = *levels.back();
        at = parent.place.shown;
        if (const int code = parent.here.Return()) {
          textlines::RaiseInOutError(code, parent.subdirectories[parent.next - 1]);
        }
        continue;
      }
      const std::string& name = level.subdirectories[level.next++];
      const int code = platform::EnterDirectory(name);
      // A directory that is gone since the listing, or is a link now, has
      // no sources of its own to miss. A failed entry leaves the walk where
      // it stood. Only a second look proves it gone: a directory that still
      // stands there and could not be entered holds sources that a check
      // would otherwise call clean.
      if (code == textlines::kFileNotFound || code == textlines::kPathNotFound) {
        if (StillADirectory(name)) textlines::RaiseInOutError(code, name);
        continue;
      }
      if (code != 0) textlines::RaiseInOutError(code, name);
      auto child = std::make_unique<Level>();
      child->place.shown = level.place.shown + name + platform::kPathSeparator;
      child->place.diff_name = level.place.diff_name + name + "/";
      at = child->place.shown;
      child->subdirectories = Visit(pass, child->place);
      if (const int held = child->here.Hold()) textlines::RaiseInOutError(held, ".");
      levels.push_back(std::move(child));
    }
  } catch (textlines::Error& error) {
    // The failure names a file by the name it has in its own directory;
    // the user started elsewhere.
    if (!at.empty()) error.NameIn(at);
    throw;
  }
}

std::vector<std::string> Sweep::Visit(Pass pass, const Place& place) {
  // One run at a time in this directory, from before anything is put back
  // until the last file is rewritten: a second run that read a file while
  // this one rewrote it would write back bytes of neither version. The
  // second run waits; so does one that only looks, which would otherwise
  // read a file half rewritten.
  platform::DirectoryLock lock;
  const bool locked = rewrite::TakeDirectoryLock(lock, place.shown, lock_wait_);
  // The working directory is listed as itself, not by its absolute name:
  // that name may be longer than the system takes as a path, or not be
  // known at all (an unreadable parent), and the files are there all the
  // same. Bare names then open the right files.
  const Listing listing = ListSweep(".");
  const std::vector<std::string> sources = place.Top() ? SourcesAtTop(listing) : listing.sources;
  if (place.Top()) NoteTop(pass, listing);
  // A run that died while it rewrote a file through itself left the old
  // bytes in a journal; they go back before anything is read, so that no
  // half-written file is ever taken for a source. Only after the marker
  // file is read: a run that cannot start touches nothing.
  work_->Settle(pass, sources, locked);
  if (pass == Pass::kSweep) work_->SweepSources(place, sources, listing.links, locked);
  return options_.recursive ? listing.subdirectories : std::vector<std::string>();
}

std::vector<std::string> Sweep::SourcesAtTop(const Listing& listing) const {
  // Only the bare name as the search gives it marks the marker file; named
  // any other way it is swept like every other source, unless a walk
  // through subdirectories knows it by what it is.
  std::vector<std::string> sources = listing.sources;
  sources.erase(std::remove(sources.begin(), sources.end(), marker_file_), sources.end());
  return sources;
}

void Sweep::NoteTop(Pass pass, const Listing& listing) {
  // Only a sweep that meets a link, here or in a subdirectory, asks where
  // the tree is.
  if (pass == Pass::kJournals || (!options_.recursive && !listing.links.empty())) {
    platform::FileVersion here;
    if (const int code = platform::VersionOf(".", &here)) textlines::RaiseInOutError(code);
    top_ = here.Key();
  }
}

bool Sweep::Follows(const std::string& name, const std::set<std::string>& links,
                    const std::string& shown, bool warn, platform::Listed* listed) {
  *listed = platform::Listed();
  if (links.count(name) == 0) return true;
  // Another user who may write the directory could otherwise choose, by a
  // link, which file of this user's the run rewrites. Its link is followed
  // only into the tree the user asked to sweep.
  platform::LinkTrust trust = platform::LinkTrust::kNoFile;
  if (const int code =
          platform::JudgeLink(name, top_, options_.recursive, &trust, &listed->target)) {
    textlines::RaiseInOutError(code);
  }
  if (trust == platform::LinkTrust::kOurs || trust == platform::LinkTrust::kInside) {
    listed->link = true;
    return true;
  }
  if (trust != platform::LinkTrust::kForeign) return false;
  passed_over_ = true;
  if (warn) {
    textlines::WriteErrorLine(
        textlines::EscapeName(shown + name) +
        ": warning: link not followed: owned by another user and leads outside the "
        "tree");
  }
  return false;
}

void Sweep::ShowWarnings(const std::string& shown, const markers::SurveyResult& result) {
  for (const std::string& line : WarningLines(shown, result)) textlines::WriteErrorLine(line);
  warnings_ += result.warnings.size();
}

void Sweep::LookWork::Settle(Pass pass, const std::vector<std::string>& sources, bool) {
  // A walk gathered what every directory's journals hold in its first
  // pass, by paths that hold from anywhere; a single directory's hold only
  // here.
  if (!sweep_.options_.recursive) sweep_.survey_.ForgetInstead();
  // Nothing is put back, and nothing removed: a journal the real run would
  // fail on fails this one at the same place, and a file whose old bytes
  // it would put back is read from the journal instead.
  for (const rewrite::PendingRestore& restore :
       rewrite::InspectJournals(".", sources, sweep_.markers_key_, sweep_.lock_wait_)) {
    std::string journal = restore.journal;
    // Resolved through a path with a directory part, which gives the path
    // from the root.
    if (pass == Pass::kJournals &&
        platform::ResolvePath("." + std::string(1, platform::kPathSeparator) + restore.journal,
                              &journal) != 0) {
      textlines::RaiseJournalError(restore.journal);
    }
    sweep_.survey_.ReadInstead(restore.key, journal, restore.offset, restore.size);
  }
}

void Sweep::LookWork::SweepSources(const Place& place, const std::vector<std::string>& sources,
                                   const std::set<std::string>& links, bool locked) {
  const Options& options = sweep_.options_;
  const std::string& shown = place.shown;
  // Without the lock another run may rewrite a file while it is read, so
  // each file must be found unchanged once it has been read to its end.
  const bool verify = !locked;
  markers::SurveyResult result;
  platform::Listed listed;
  for (const std::string& name : sources) {
    if (!sweep_.Follows(name, links, shown, /*warn=*/true, &listed)) continue;
    const bool surveyed = options.diff
                              ? SurveyAndDiff(sweep_.survey_, name, place.diff_name + name, &result,
                                              diff_, &listed, verify)
                              : sweep_.survey_.Survey(name, &result, nullptr, &listed, verify);
    if (!surveyed) continue;
    // Bytes behind a Ctrl-Z that ends the text are no lines, but a run
    // would remove them and a published file still carries them: a check
    // cannot call such a file clean. A Ctrl-Z with nothing behind it only
    // ends the file, as editors of old wrote it. A line that anchored rules
    // did not match keeps a start marker's text, and most likely the block
    // the author meant to go.
    const bool left =
        !result.removed.empty() || result.cut_with_bytes || !result.near_misses.empty();
    if (left) found_private_ = true;
    ++files_read_;
    if (options.check ? left : result.changed) ++files_counted_;
    blocks_ += result.blocks;
    lines_removed_ += result.removed_lines;
    // The diff, written as the file was read, takes the place of the list.
    const bool cut_out = !result.removed.empty() || result.cut_with_bytes;
    if (!options.diff && (options.dry_run || (options.check && cut_out))) {
      const std::string line = ChangeLine(shown + name, result);
      if (!line.empty()) textlines::WriteOutputLine(line);
    }
    if (!options.diff && options.check) {
      const std::string line = NearMissLine(shown + name, result);
      if (!line.empty()) textlines::WriteOutputLine(line);
    }
    sweep_.ShowWarnings(shown + name, result);
  }
}

std::string Sweep::LookWork::Summary() const {
  return "texsnip: " + Counted(files_read_, "file", "files") + " read, " +
         std::to_string(files_counted_) +
         (sweep_.options_.check ? " with private text left: " : " would change: ") +
         Counted(blocks_, "block", "blocks") + ", " + Counted(lines_removed_, "line", "lines") +
         " to remove; " + Counted(sweep_.warnings_, "warning", "warnings");
}

void Sweep::RewriteWork::Settle(Pass, const std::vector<std::string>& sources, bool locked) {
  rewrite::RecoverJournals(".", sources, sweep_.markers_key_, sweep_.lock_wait_);
  // A run that was killed leaves its temporaries, which hold stripped bytes
  // that no run will ever use. Only under the directory's lock: then no run
  // of this directory is making one, and a run elsewhere that makes one
  // here beside a link's target holds it.
  if (!locked) return;
  if (const int code = platform::RemoveLeftTemporaries(".")) {
    textlines::RaiseInOutError(code);
  }
}

void Sweep::RewriteWork::SweepSources(const Place& place, const std::vector<std::string>& sources,
                                      const std::set<std::string>& links, bool) {
  const Options& options = sweep_.options_;
  const std::string& shown = place.shown;
  rewrite::RewriteBatch batch(sweep_.batch_files_);
  batch.SetLockWait(sweep_.lock_wait_, shown);
  markers::FileStripper stripper(sweep_.search_, batch, sweep_.rules_);
  if (options.recursive) stripper.Skip(sweep_.markers_key_);
  markers::SurveyResult result;
  platform::Listed listed;
  for (const std::string& name : sources) {
    try {
      if (!sweep_.Follows(name, links, shown, options.verbose, &listed)) continue;
      // A link to a source rewritten before it reads that source's new
      // bytes. The commit puts another file in place of the one the link
      // was judged to lead to, so it is judged again.
      if (listed.link && batch.Stages(listed.target)) {
        batch.Commit();
        if (!sweep_.Follows(name, links, shown, options.verbose, &listed)) continue;
      }
      // Asked for, the warnings come from a look at the file just before
      // it is rewritten, at the bytes the rewrite reads.
      if (options.verbose) {
        platform::FileVersion version;
        if (platform::VersionOf(name, &version) == 0 && batch.Stages(version.Key())) {
          batch.Commit();
        }
        if (sweep_.survey_.Survey(name, &result, nullptr, &listed)) {
          sweep_.ShowWarnings(shown + name, result);
        }
      }
      stripper.StripFile(name, &listed);
      // Without --verbose nothing was looked at line by line, yet a line
      // with a start marker's text that the rule did not match most likely
      // left private text behind, which no run may keep quiet about.
      if (!options.verbose && stripper.NearMisses() > 0) {
        textlines::WriteErrorLine(NearMissCountLine(shown + name, stripper.NearMisses()));
      }
    } catch (...) {
      // The files before the failing one still end rewritten. Should one
      // of them fail now, its error is the first and is reported instead.
      batch.Commit();
      throw;
    }
  }
  batch.Commit();
}

}  // namespace command
