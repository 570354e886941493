// The sweep: the listing of a directory, and the walk that takes each
// directory in turn, deals with what runs that died left in it, and looks
// at its sources or rewrites them.

#include "command/sweep.h"

#include <algorithm>
#include <memory>

#include "markers/strip_file.h"
#include "rewrite/journal.h"
#include "rewrite/rewrite_batch.h"
#include "textlines/console_line.h"
#include "textlines/errors.h"

namespace command {

namespace {

void WriteOutput(const char* data, std::size_t size) {
  if (const int code = platform::WriteStandardOutput(data, size)) textlines::RaiseInOutError(code);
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

Sweep::Sweep(const Options& options, const std::string& marker_file,
             const markers::MarkerSearch& search, std::size_t batch_files)
    : options_(options),
      marker_file_(marker_file),
      search_(search),
      batch_files_(batch_files),
      rules_{options.nested, options.whole_line, options.line_start},
      survey_(search, rules_),
      lock_wait_{options.wait_seconds, options.verbose},
      diff_(WriteOutput) {}

std::string Sweep::Summary() const {
  return "texsnip: " + Counted(files_read_, "file", "files") + " read, " +
         std::to_string(files_counted_) +
         (options_.check ? " with private text left: " : " would change: ") +
         Counted(blocks_, "block", "blocks") + ", " + Counted(lines_removed_, "line", "lines") +
         " to remove; " + Counted(warnings_, "warning", "warnings");
}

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
    std::string shown;
    std::string diff_name;
    platform::HeldDirectory here;
  };
  std::vector<std::unique_ptr<Level>> levels;
  // Where a failure happens, as the user knows it, so that it names its
  // file or directory by the path from where the run started.
  std::string at;
  try {
    auto top = std::make_unique<Level>();
    top->subdirectories = Visit(pass, "", "", /*top=*/true);
    if (!options_.recursive || top->subdirectories.empty()) return;
    if (const int code = top->here.Hold()) textlines::RaiseInOutError(code, ".");
    levels.push_back(std::move(top));
    while (!levels.empty()) {
      Level& level = *levels.back();
      at = level.shown;
      if (level.next == level.subdirectories.size()) {
        levels.pop_back();
        if (levels.empty()) break;
        // Back up from the directory just finished into the one above it.
        Level& parent = *levels.back();
        at = parent.shown;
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
      child->shown = level.shown + name + platform::kPathSeparator;
      child->diff_name = level.diff_name + name + "/";
      at = child->shown;
      child->subdirectories = Visit(pass, child->shown, child->diff_name, /*top=*/false);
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

std::vector<std::string> Sweep::Visit(Pass pass, const std::string& shown,
                                      const std::string& diff_name, bool top) {
  // One run at a time in this directory, from before anything is put back
  // until the last file is rewritten: a second run that read a file while
  // this one rewrote it would write back bytes of neither version. The
  // second run waits; so does one that only looks, which would otherwise
  // read a file half rewritten.
  platform::DirectoryLock lock;
  const bool locked = rewrite::TakeDirectoryLock(lock, shown, lock_wait_);
  // The working directory is listed as itself, not by its absolute name:
  // that name may be longer than the system takes as a path, or not be
  // known at all (an unreadable parent), and the files are there all the
  // same. Bare names then open the right files.
  const Listing listing = ListSweep(".");
  const std::vector<std::string> sources = top ? SourcesAtTop(listing) : listing.sources;
  if (top) NoteTop(pass, listing);
  // A run that died while it rewrote a file through itself left the old
  // bytes in a journal; they go back before anything is read, so that no
  // half-written file is ever taken for a source. Only after the marker
  // file is read: a run that cannot start touches nothing.
  if (options_.LooksOnly()) {
    ReadJournalsInstead(pass, sources);
    // Without the lock another run may rewrite a file while it is read, so
    // each file must be found unchanged once it has been read to its end.
    if (pass == Pass::kSweep) Look(sources, listing.links, shown, diff_name, !locked);
  } else {
    FinishLeftovers(sources, locked);
    if (pass == Pass::kSweep) Rewrite(sources, listing.links, shown);
  }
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

void Sweep::ReadJournalsInstead(Pass pass, const std::vector<std::string>& sources) {
  // A walk gathered what every directory's journals hold in its first
  // pass, by paths that hold from anywhere; a single directory's hold only
  // here.
  if (!options_.recursive) survey_.ForgetInstead();
  // Nothing is put back, and nothing removed: a journal the real run would
  // fail on fails this one at the same place, and a file whose old bytes
  // it would put back is read from the journal instead.
  for (const rewrite::PendingRestore& restore :
       rewrite::InspectJournals(".", sources, markers_key_, lock_wait_)) {
    std::string journal = restore.journal;
    // Resolved through a path with a directory part, which gives the path
    // from the root.
    if (pass == Pass::kJournals &&
        platform::ResolvePath("." + std::string(1, platform::kPathSeparator) + restore.journal,
                              &journal) != 0) {
      textlines::RaiseJournalError(restore.journal);
    }
    survey_.ReadInstead(restore.key, journal, restore.offset, restore.size);
  }
}

void Sweep::FinishLeftovers(const std::vector<std::string>& sources, bool locked) {
  rewrite::RecoverJournals(".", sources, markers_key_, lock_wait_);
  // A run that was killed leaves its temporaries, which hold stripped bytes
  // that no run will ever use. Only under the directory's lock: then no run
  // of this directory is making one, and a run elsewhere that makes one
  // here beside a link's target holds it.
  if (!locked) return;
  std::size_t removed = 0;
  if (const int code = platform::RemoveLeftTemporaries(".", &removed)) {
    textlines::RaiseInOutError(code);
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

void Sweep::Look(const std::vector<std::string>& sources, const std::set<std::string>& links,
                 const std::string& shown, const std::string& diff_name, bool verify) {
  markers::SurveyResult result;
  platform::Listed listed;
  for (const std::string& name : sources) {
    if (!Follows(name, links, shown, /*warn=*/true, &listed)) continue;
    const bool surveyed = options_.diff ? SurveyAndDiff(survey_, name, diff_name + name, &result,
                                                        diff_, &listed, verify)
                                        : survey_.Survey(name, &result, nullptr, &listed, verify);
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
    if (options_.check ? left : result.changed) ++files_counted_;
    blocks_ += result.blocks;
    lines_removed_ += result.removed_lines;
    // The diff, written as the file was read, takes the place of the list.
    const bool cut_out = !result.removed.empty() || result.cut_with_bytes;
    if (!options_.diff && (options_.dry_run || (options_.check && cut_out))) {
      const std::string line = ChangeLine(shown + name, result);
      if (!line.empty()) textlines::WriteOutputLine(line);
    }
    if (!options_.diff && options_.check) {
      const std::string line = NearMissLine(shown + name, result);
      if (!line.empty()) textlines::WriteOutputLine(line);
    }
    ShowWarnings(shown + name, result);
  }
}

void Sweep::Rewrite(const std::vector<std::string>& sources, const std::set<std::string>& links,
                    const std::string& shown) {
  rewrite::RewriteBatch batch(batch_files_);
  batch.SetLockWait(lock_wait_, shown);
  markers::FileStripper stripper(search_, batch, rules_);
  if (options_.recursive) stripper.Skip(markers_key_);
  markers::SurveyResult result;
  platform::Listed listed;
  for (const std::string& name : sources) {
    try {
      if (!Follows(name, links, shown, options_.verbose, &listed)) continue;
      // A link to a source rewritten before it reads that source's new
      // bytes. The commit puts another file in place of the one the link
      // was judged to lead to, so it is judged again.
      if (listed.link && batch.Stages(listed.target)) {
        batch.Commit();
        if (!Follows(name, links, shown, options_.verbose, &listed)) continue;
      }
      // Asked for, the warnings come from a look at the file just before
      // it is rewritten, at the bytes the rewrite reads.
      if (options_.verbose) {
        platform::FileVersion version;
        if (platform::VersionOf(name, &version) == 0 && batch.Stages(version.Key())) {
          batch.Commit();
        }
        if (survey_.Survey(name, &result, nullptr, &listed)) ShowWarnings(shown + name, result);
      }
      stripper.StripFile(name, &listed);
      // Without --verbose nothing was looked at line by line, yet a line
      // with a start marker's text that the rule did not match most likely
      // left private text behind, which no run may keep quiet about.
      if (!options_.verbose && stripper.NearMisses() > 0) {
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

void Sweep::ShowWarnings(const std::string& shown, const markers::SurveyResult& result) {
  for (const std::string& line : WarningLines(shown, result)) textlines::WriteErrorLine(line);
  warnings_ += result.warnings.size();
}

}  // namespace command
