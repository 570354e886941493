// The sweep: which entries of a directory the command works on, and the
// run over the working directory (and, with -r, the tree below it) that
// looks at each of its sources or rewrites it.

#ifndef TEXSNIP_COMMAND_SWEEP_H_
#define TEXSNIP_COMMAND_SWEEP_H_

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "command/command_line.h"
#include "command/look.h"
#include "markers/block_stripper.h"
#include "markers/marker_search.h"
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

  /// Sweeps the working directory and, with -r, the tree below it. A walk
  /// first finishes, or fails on, the journals of every directory, so that
  /// no source is read while a file anywhere in the tree is still half
  /// written by a run that died: a link in one directory may lead to it.
  void Run();

  bool FoundPrivate() const { return found_private_; }
  /// The one line that sums up a look: how many files were read, how many
  /// a rewrite would change (or, checked, hold private text), the blocks
  /// and lines that would go, and the warnings given.
  std::string Summary() const;
  /// True when a source was passed over unread: another user's link that
  /// leads out of the tree.
  bool PassedOverASource() const { return passed_over_; }

 private:
  enum class Pass { kJournals, kSweep };

  // Walks the tree for one pass.
  void Walk(Pass pass);
  // One directory's part of a pass, shown to the user as `shown` (empty at
  // the top, else ending in a separator) and named in a diff as
  // `diff_name`; returns its subdirectories when the walk goes on into
  // them.
  std::vector<std::string> Visit(Pass pass, const std::string& shown, const std::string& diff_name,
                                 bool top);
  // The sources of the directory where the sweep started: those of the
  // listing but the marker file.
  std::vector<std::string> SourcesAtTop(const Listing& listing) const;
  // Takes note of which directory the tree starts at, where a link may
  // need it.
  void NoteTop(Pass pass, const Listing& listing);
  // For a look: the old bytes of each of the directory's journals are read
  // in place of the file a rewrite would put them back into.
  void ReadJournalsInstead(Pass pass, const std::vector<std::string>& sources);
  // For a rewrite: the old bytes of each journal go back, and, under the
  // directory's lock, the temporaries of killed runs go.
  void FinishLeftovers(const std::vector<std::string>& sources, bool locked);
  void Look(const std::vector<std::string>& sources, const std::set<std::string>& links,
            const std::string& shown, const std::string& diff_name, bool verify);
  void Rewrite(const std::vector<std::string>& sources, const std::set<std::string>& links,
               const std::string& shown);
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
  DiffWriter diff_;
  platform::FileKey markers_key_;
  // The directory the sweep started in, the top of the tree that another
  // user's link may lead into.
  platform::FileKey top_;
  bool found_private_ = false;
  bool passed_over_ = false;
  // What Summary counts.
  std::uint64_t files_read_ = 0;
  std::uint64_t files_counted_ = 0;
  std::uint64_t blocks_ = 0;
  std::uint64_t lines_removed_ = 0;
  std::uint64_t warnings_ = 0;
};

}  // namespace command

#endif  // TEXSNIP_COMMAND_SWEEP_H_
