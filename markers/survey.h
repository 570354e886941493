// Tells what a rewrite would do to a file without writing anything: the
// lines it would remove, whether any byte would change, and the blocks that
// are likely not what their author meant.

#ifndef TEXSNIP_MARKERS_SURVEY_H_
#define TEXSNIP_MARKERS_SURVEY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "markers/block_stripper.h"
#include "markers/marker_search.h"
#include "markers/rules.h"
#include "platform/platform.h"
#include "rewrite/run_lock.h"
#include "textlines/line_reader.h"

namespace markers {

/// A block that the rules handle as written, and that is still likely not
/// what its author meant.
struct Warning {
  std::uint64_t line = 0;  ///< where it shows, counted from 1
  std::string text;
};

/// What a rewrite would do to one file.
struct SurveyResult {
  /// The runs of lines removed, each its first and last line, counted from
  /// 1, in file order; adjacent blocks make one run.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> removed;
  std::uint64_t removed_lines = 0;
  /// The new bytes would differ from the old ones: a line removed, a line
  /// end rewritten, a lone CR dropped, or text cut at a Ctrl-Z.
  bool changed = false;
  /// A Ctrl-Z ends the text before the end of the file.
  bool cut = false;
  /// And bytes follow that Ctrl-Z, which a rewrite drops and a published
  /// copy would still carry.
  bool cut_with_bytes = false;
  /// The blocks that open while none is open.
  std::uint64_t blocks = 0;
  /// Under anchored rules, the lines kept that hold a start marker's text
  /// all the same, in file order.
  std::vector<std::uint64_t> near_misses;
  /// In the order of their lines.
  std::vector<Warning> warnings;
  /// The lines the text holds.
  std::uint64_t lines = 0;
  /// The version of the file the lines were read from, as it was opened.
  platform::FileVersion version;
};

/// Learns the lines of a surveyed file in file order, kept or removed, for
/// a caller that shows them (a diff).
class SurveyObserver {
 public:
  virtual ~SurveyObserver() = default;
  /// The whole raw lines [begin, end), the first of them line `first`:
  /// each ends in LF or CR LF, except the text's last when it has no
  /// terminator, and they hold no other CR.
  virtual void Lines(const char* begin, const char* end, std::uint64_t first, bool kept) = 0;
  /// One line as the line model reads it, without its terminator or CRs.
  virtual void Line(std::string_view line, std::uint64_t number, bool kept) = 0;
};

/// Surveys files one after another through the same buffer.
class FileSurvey {
 public:
  /// `search` must outlive the survey. `buffer_size` only changes how
  /// often a file is read, never what is found.
  explicit FileSurvey(const MarkerSearch& search, Rules rules = {},
                      std::size_t buffer_size = textlines::LineReader::kDefaultBufferSize);

  /// A file that is never surveyed, whatever name leads to it: the marker
  /// file of a walk through subdirectories.
  void Skip(const platform::FileKey& key) { skip_ = key; }

  /// The file `key` is read from `size` bytes of `path` from `offset` on
  /// instead of from itself: its old bytes, which a recovery would put
  /// back before a rewrite read it.
  void ReadInstead(const platform::FileKey& key, const std::string& path, std::uint64_t offset,
                   std::uint64_t size) {
    instead_.push_back(Instead{key, path, offset, size});
  }
  /// How long a look waits for a run that is rewriting a file through
  /// itself before it reads the file.
  void SetLockWait(const rewrite::LockWait& wait) { lock_wait_ = wait; }
  /// Forgets the files ReadInstead named: their paths hold only in the
  /// working directory they were given in.
  void ForgetInstead() { instead_.clear(); }

  /// Reads the file `name` and fills `*result` with what a rewrite would do
  /// to it, telling `observer` (when not null) every line. False, with
  /// `*result` empty, when the name leads to no regular file, to the file
  /// that is skipped, or (with `listed`) no longer where the sweep's
  /// listing found it: a rewrite passes it over too. With `verify`, raises
  /// EWriteError when the file is no longer the version it was opened at
  /// once its last byte is read. Raises the line reader's errors.
  bool Survey(const std::string& name, SurveyResult* result, SurveyObserver* observer = nullptr,
              const platform::Listed* listed = nullptr, bool verify = false);

  /// Surveys the file `name` once more, as Survey does, for a caller that
  /// relies on reading what `before`, an earlier survey of it, read. Raises
  /// EWriteError, before `observer` learns any line, when the name leads to
  /// another file or another version of it now, and after the last line
  /// when the file changed while it was read or its lines differ from
  /// those `before` found. Raises the line reader's errors.
  void SurveyAgain(const std::string& name, const SurveyResult& before, SurveyResult* result,
                   SurveyObserver* observer);

 private:
  // Opens the file `name` unless it is no regular file or the one skipped.
  bool Open(const std::string& name, const platform::Listed* listed = nullptr);
  // Reads the open file to its end. With `same_as`, the file must still be
  // that version when the last byte is read.
  void Read(SurveyResult* result, SurveyObserver* observer,
            const platform::FileVersion* same_as = nullptr);
  // One block of raw lines as the reader gives it.
  void Feed(char* block, std::size_t size);
  // Whole lines [begin, end) that no marker that matters touches.
  void Run(const char* begin, const char* end);
  // The line at `line` through the exact rule; returns where the next one
  // starts.
  char* FeedLineAt(char* line, char* end);
  void FeedLine(char* begin, char* end, bool had_lf);
  void Remove(std::uint64_t first, std::uint64_t last);
  // The warnings about removed lines: another pair's end marker (unless
  // `own_line`, the line that opens, moves or closes the block), and the
  // document's own begin or end.
  void CheckRemoved(const char* begin, const char* end, std::uint64_t first, bool own_line);
  // The warnings about a line that opened, moved or closed a block, or kept
  // a start marker's text, once the stripper has taken it.
  void CheckMarkerLine(std::string_view line, std::uint64_t number, bool was_dropping);
  // Starts the warnings of a block that `number` opens on the pair `pair`.
  void OpenBlock(std::uint64_t number, long pair);
  // Adds to the block's warnings what a reader cannot see from their first
  // line alone: how often the same thing happened further down.
  void CloseBlock();
  void Warn(std::uint64_t line, std::string text);
  std::string Quoted(long index) const;

  const MarkerSearch& search_;
  Rules rules_;
  const MatchRule& match_;
  textlines::LineReader reader_;
  std::optional<platform::FileKey> skip_;
  struct Instead {
    platform::FileKey key;
    std::string path;
    std::uint64_t offset;
    std::uint64_t size;
  };
  std::vector<Instead> instead_;
  rewrite::LockWait lock_wait_;

  SurveyResult* result_ = nullptr;
  SurveyObserver* observer_ = nullptr;
  std::uint64_t lines_ = 0;  // lines read so far
  // The rules line by line, as a rewrite applies them.
  std::optional<BlockStripper> state_;
  std::uint64_t opened_at_ = 0;  // the line that opened the block, or moved it

  // Each kind of warning is given once per block, at the line that caused
  // it; what it would have said again is counted into it.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Repeated {
    std::size_t warning = kNone;  // index in the result's warnings
    std::uint64_t more = 0;       // times it came again
    std::uint64_t last = 0;       // the line it came again at last
    void Again(std::uint64_t line) {
      ++more;
      last = line;
    }
  };
  // True when `kind` has no warning yet in this block, which the caller
  // then gives; otherwise counts `line` into the one given.
  bool FirstOfBlock(Repeated& kind, std::uint64_t line);
  // Appends to the warning of `kind` how many more times it came, and where
  // last, worded with `one` or `many`.
  void Amend(const Repeated& kind, const char* one, const char* many);
  std::uint64_t block_line_ = 0;  // the line that opened the block
  long block_pair_ = -1;          // the start marker that opened it
  Repeated other_end_;            // another pair's end marker inside it
  Repeated again_;                // a start marker that moves it
  unsigned frames_ = 0;           // the document's frames it removes, one bit each
  // The near misses of the file beyond those warned of one by one.
  static constexpr std::size_t kNearMissesShown = 100;
  Repeated near_missed_;
};

}  // namespace markers

#endif  // TEXSNIP_MARKERS_SURVEY_H_
