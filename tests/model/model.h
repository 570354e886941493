// What the command does, written as plainly as it can be said: a whole
// buffer in, lines out, every line tried against every marker; and a run
// over a small tree of directories, its options read one by one and its walk
// a loop over a sorted map. It shares no code with the command, so that the
// fuzz targets and the differential test can hold the command's fast paths
// against it.

#ifndef TEXSNIP_TESTS_MODEL_MODEL_H_
#define TEXSNIP_TESTS_MODEL_MODEL_H_

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace model {

using Lines = std::vector<std::string>;

/// The text lines of a file's bytes: LF or CR LF ends a line, any other CR
/// is dropped, a Ctrl-Z that starts the file or follows a line end ends the
/// text. With `mid_line`, the bytes start inside a line (after a skipped
/// byte order mark): the first line exists even when empty, and a Ctrl-Z
/// at its start is content.
Lines ReadLines(const std::string& bytes, bool mid_line = false);

/// The marker list of a marker file's bytes: its lines, each without the
/// bytes 0x00 to 0x20 at either end, after a UTF-8 byte order mark.
Lines LoadMarkers(const std::string& bytes);

/// How markers meet lines: the options --nested, --whole-line and
/// --line-start (never both of the last two: the command refuses them
/// together).
struct Rules {
  /// A block of a pair closes only where its pair's end markers have
  /// balanced the start markers of that pair met since it opened; other
  /// pairs' markers inside it are content.
  bool nested = false;
  /// A marker matches only a line that is the marker once the line's bytes
  /// 0x00 to 0x20 at both ends are trimmed; otherwise anywhere in the line.
  bool whole_line = false;
  /// A marker matches only a line that begins with it once the line's bytes
  /// 0x00 to 0x20 at its start are trimmed, and, where the marker ends in an
  /// ASCII letter, is not followed there by another one.
  bool line_start = false;
  /// Under either of the last two a marker's text elsewhere in a line
  /// matches nothing, and the line may be a near miss.
  bool Anchored() const { return whole_line || line_start; }
};

/// A kept line that holds a start marker's text, under anchored rules: read
/// while no block was open, it opened none.
struct NearMiss {
  std::size_t line = 0;  ///< from 1
  /// The last start marker in list order that occurs in the line, which
  /// its warning names.
  std::string marker;
  /// Why that marker did not match, as the warning tells it.
  enum Why {
    kNotWholeLine,  ///< --whole-line: the line is more than the marker
    kNotAtStart,    ///< --line-start: the line does not begin with it
    kInLongerWord,  ///< --line-start: it does, but a letter follows
  } why = kNotWholeLine;
  /// Read inside a nested block, whose own start marker it holds without
  /// opening an inner block: the block may end too early.
  bool inside = false;
};

/// What the rules make of a file's lines.
struct Reading {
  std::vector<bool> removed;  ///< one for each line
  /// The times a block opened while none was open: neither a move of an
  /// open block nor a start marker nested in one is another.
  std::size_t blocks = 0;
  std::vector<NearMiss> near_misses;  ///< in line order
};

Reading ReadBlocks(const Lines& markers, const Lines& lines, Rules rules = {});

/// Which of `lines` fall in marked blocks: from a line holding a start
/// marker through the line holding that pair's end marker.
std::vector<bool> RemovedLines(const Lines& markers, const Lines& lines, Rules rules = {});

/// The lines outside marked blocks.
Lines StripLines(const Lines& markers, const Lines& lines, Rules rules = {});

/// The bytes of a line list written back: every line and CR LF.
std::string WriteLines(const Lines& lines);

/// A source's new bytes: read, stripped and written back.
std::string StripFile(const Lines& markers, const std::string& bytes, Rules rules = {});

/// What the rewrite of one source would do, as a look before the cut tells
/// it.
struct Change {
  /// The first and last line (from 1) of each run of removed lines; blocks
  /// that follow each other without a kept line between are one run.
  std::vector<std::pair<std::size_t, std::size_t>> removed;
  bool changes_bytes = false;  ///< the new bytes differ from the old ones
  bool cut_at_ctrl_z = false;  ///< the text ends at a Ctrl-Z, which and what follows is dropped
  /// At least one byte follows that Ctrl-Z: text that a rewrite drops and
  /// the file as it stands still holds.
  bool bytes_behind_ctrl_z = false;
  std::size_t blocks = 0;             ///< as Reading counts them
  std::vector<NearMiss> near_misses;  ///< as Reading finds them
  std::size_t RemovedCount() const;
  /// What a check counts as private text left: a removed line, bytes behind
  /// a Ctrl-Z that ends the text, or a near miss.
  bool PrivateLeft() const;
};

Change SurveyFile(const Lines& markers, const std::string& bytes, Rules rules = {});

/// The system's end of the lines the command prints: LF on Linux, CR LF on
/// Windows. The diff ends its lines in LF everywhere, and "There is no
/// file" and the failure report keep CR LF everywhere.
const char kLinuxLineEnd[] = "\n";

/// The dry run's line for a source shown as `name`, its line end included;
/// empty for a source that would stay byte-identical.
std::string DryRunLine(const std::string& name, const Change& change,
                       const std::string& line_end = kLinuxLineEnd);

/// The check's line that names a source's near misses, its line end
/// included; empty for a source that has none.
std::string NearMissLine(const std::string& name, const Change& change,
                         const std::string& line_end = kLinuxLineEnd);

/// The unified diff of a source that loses lines, with three lines of
/// context, every line ending in LF; empty for one that loses none.
std::string Diff(const std::string& name, const Lines& markers, const std::string& bytes,
                 Rules rules = {});

/// A working tree small enough to reason about: plain files (several names,
/// in any of its directories, may share one), symbolic links by target,
/// directories and pipes. Entries are keyed by their path from the top,
/// components joined by "/"; a directory's key sorts before its entries'.
/// Every link is the running user's own, which a sweep follows wherever it
/// leads; whom another user's link is followed for is held to by
/// tests/link_trust_test.cpp.
struct Directory {
  struct Entry {
    enum Kind { kFile, kLink, kDir, kFifo } kind = kFile;
    int file = -1;       ///< kFile: index into `files`; names sharing it are hard links
    std::string target;  ///< kLink: the link's text, a relative path from the link's directory
  };
  std::map<std::string, Entry> entries;
  std::vector<std::string> files;  ///< the bytes of each file

  /// Each of these adds `name`, a path whose directories are already there.
  void AddFile(const std::string& name, const std::string& bytes);
  void AddHardLink(const std::string& name, const std::string& existing);
  void AddLink(const std::string& name, const std::string& target);
  void AddDir(const std::string& name);
  /// The file that `path` (from the top, "." and ".." allowed) leads to,
  /// links followed; -1 when it leads to no plain file (missing, a loop, a
  /// directory, a pipe, or out of the tree).
  int FileOf(const std::string& path) const;
  /// True when `path` leads to an existing entry that is not a directory.
  bool ExistsAsNonDirectory(const std::string& path) const;
  /// The key of the entry that `path` leads to, links followed; "" for the
  /// top itself. False when it leads nowhere in the tree.
  bool Resolve(const std::string& path, std::string* key) const;
};

/// What the arguments ask for.
struct Invocation {
  bool dry_run = false;
  bool check = false;
  bool diff = false;
  bool recursive = false;
  bool verbose = false;
  Rules rules;
  bool help = false;
  bool version = false;
  bool any_option = false;  ///< some argument was an option (`--` included)
  std::string unknown;      ///< the first unknown option, if any
  std::string markers;      ///< MARKERS, empty when none is named
  /// Nothing is written: the run only looks.
  bool LooksOnly() const { return dry_run || check || diff; }
};

Invocation ParseArguments(const std::vector<std::string>& args);

/// A source the run cannot read, or cannot write; the run ends there.
struct Fault {
  enum Kind { kUnreadable, kReadOnly } kind = kUnreadable;
  std::string source;  ///< its key, the path from the top
};

struct Outcome {
  int status = 0;
  std::string out;  ///< all of standard output, but for a failure report
  std::string err;  ///< all of standard error, but for warnings and a look's summary
  /// The run stops at the fault with its report, which follows `out`.
  bool failed = false;
  /// Standard error may also hold warnings, which this model does not word:
  /// each is about a line that `changes` says the file loses, or a near miss
  /// (one warning for each).
  bool warns = false;
  /// A run that rewrites without --verbose gives instead, for each source
  /// with near misses, one warning without a line number that counts them.
  bool counts_near_misses = false;
  /// Nothing in the tree is created, written or removed, not even for a
  /// moment.
  bool touches_nothing = false;
  /// Each source looked at, by the name the run shows, as the run found it.
  std::map<std::string, Change> changes;
  /// The names of `changes` in the order the run looked at them.
  std::vector<std::string> order;
  /// A run that only looks ends standard error with a summary line, but for
  /// a run that fails or has no marker file to read.
  bool summarised = false;
  struct Summary {
    bool check = false;          ///< counts the sources with private text left
    std::size_t files_read = 0;  ///< sources surveyed
    /// Sources a rewrite would change, or under --check those with private
    /// text left.
    std::size_t counted = 0;
    std::size_t blocks = 0;
    std::size_t lines = 0;  ///< lines to remove
  } summary;
};

/// The summary line of a look, its line end included, with the number of
/// warnings the run printed about sources, which this model does not know.
std::string SummaryLine(const Outcome::Summary& summary, std::size_t warnings,
                        const std::string& line_end = kLinuxLineEnd);

/// Runs the command on `dir` with `args` (after argument 0), changing the
/// files as the command does: each source in turn is read, stripped and
/// written back before the next is read; with --recursive, each directory
/// of the walk in turn is swept as if the command ran there, its own files
/// first and then its subdirectories. Shown names join the components with
/// `separator`, and the lines it prints end in `line_end`. A `fault`, if
/// given, ends the run where the command's would fail; --help and
/// --version are not modelled.
Outcome RunCommand(Directory& dir, const std::vector<std::string>& args, char separator = '/',
                   const Fault* fault = nullptr, const std::string& line_end = kLinuxLineEnd);

}  // namespace model

#endif  // TEXSNIP_TESTS_MODEL_MODEL_H_
