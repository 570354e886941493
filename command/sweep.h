// The sweep: which entries of a directory the command works on, and the
// run over the working directory (and, with -r, the tree below it) that
// looks at each of its sources or rewrites it.

#ifndef TEXSNIP_COMMAND_SWEEP_H_
#define TEXSNIP_COMMAND_SWEEP_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "command/command_line.h"
#include "markers/marker_search.h"
#include "markers/rules.h"
#include "markers/survey.h"
#include "platform/platform.h"
#include "rewrite/run_lock.h"

namespace command {

/// True when `name` ends in ".tex", letter case ignored.
bool IsTexName(const std::string& name);

/// The names of the plain, visible `.tex` files among `entries`, in byte
/// order so that every run visits them the same way.
std::vector<std::string> TexFileNames(const std::vector<platform::DirEntry>& entries);

/// What a sweep finds in one directory: its sources as TexFileNames gives
/// them, the names in it that are symbolic links, and the directories in
/// it that are not hidden and not reached through a link, in byte order,
/// for a walk through subdirectories.
struct Listing {
  std::vector<std::string> sources;
  std::set<std::string> links;
  std::vector<std::string> subdirectories;
};
/// The listing of the directory `dir`. Raises EInOutError when it cannot
/// be listed whole: a sweep that misses a file must not pass for one that
/// found none.
Listing ListSweep(const std::string& dir);

/// One run over the working directory and, when asked, its subdirectories.
class Sweep {
 public:
  /// `options`, `marker_file` (the marker file's name as the command line
  /// gives it) and `search` must outlive the sweep; `batch_files` is how
  /// many rewrites share one round of disk flushes.
  Sweep(const Options& options, const std::string& marker_file, const markers::MarkerSearch& search,
        std::size_t batch_files);
  ~Sweep();
  Sweep(const Sweep&) = delete;
  Sweep& operator=(const Sweep&) = delete;

  /// Sweeps the working directory and, with -r, the tree below it. A walk
  /// first finishes, or fails on, the journals of every directory, so that
  /// no source is read while a file anywhere in the tree is still half
  /// written by a run that died: a link in one directory may lead to it.
  void Run();

  /// True when a look found a source that still holds private text.
  bool FoundPrivate() const;
  /// The one line that sums up a look: how many files were read, how many
  /// a rewrite would change (or, checked, hold private text), the blocks
  /// and lines that would go, and the warnings given. Empty for a sweep
  /// that rewrites, which sums up nothing.
  std::string Summary() const;
  /// True when a source was passed over unread: another user's link that
  /// leads out of the tree.
  bool PassedOverASource() const { return passed_over_; }

 private:
  enum class Pass { kJournals, kSweep };

  // A directory of the walk, as the user is shown it (empty at the top,
  // else ending in a separator) and as a diff names it (with "/" between
  // directories).
  struct Place {
    std::string shown;
    std::string diff_name;
    bool Top() const { return shown.empty(); }
  };

  // What the sweep does in each directory, chosen once from the options:
  // look at its sources and change nothing, or rewrite them.
  class Work;
  class LookWork;
  class RewriteWork;

  // Walks the tree for one pass.
  void Walk(Pass pass);
  // One directory's part of a pass; returns its subdirectories when the
  // walk goes on into them.
  std::vector<std::string> Visit(Pass pass, const Place& place);
  // The sources of the directory where the sweep started: those of the
  // listing but the marker file.
  std::vector<std::string> SourcesAtTop(const Listing& listing) const;
  // Takes note of which directory the tree starts at, where a link may
  // need it.
  void NoteTop(Pass pass, const Listing& listing);
  // Whether the source `name` is read, and where its name must then lead
  // when it is opened; a link that is not followed is warned of when
  // `warn`.
  bool Follows(const std::string& name, const std::set<std::string>& links,
               const std::string& shown, bool warn, platform::Listed* listed);
  void ShowWarnings(const std::string& shown, const markers::SurveyResult& result);

  const Options& options_;
  const std::string& marker_file_;
  const markers::MarkerSearch& search_;
  std::size_t batch_files_;
  markers::Rules rules_;
  markers::FileSurvey survey_;
  rewrite::LockWait lock_wait_;
  std::unique_ptr<Work> work_;
  platform::FileKey markers_key_;
  // The directory the sweep started in, the top of the tree that another
  // user's link may lead into.
  platform::FileKey top_;
  bool passed_over_ = false;
  std::uint64_t warnings_ = 0;
};

}  // namespace command

#endif  // TEXSNIP_COMMAND_SWEEP_H_
