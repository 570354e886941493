// What a run that looks before it cuts shows: a line for each file that
// would change, a unified diff of what would go, and warnings about blocks
// that are likely not what their author meant. The lines and the warnings
// show a name's control bytes as \xHH; the diff names its files the way git
// does (DiffHeader), so that patch tools apply it to the files it names.

#ifndef TEXSNIP_COMMAND_LOOK_H_
#define TEXSNIP_COMMAND_LOOK_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "markers/survey.h"

namespace command {

/// The line that names a file that would change and what of it: its runs
/// of removed lines ("paper.tex: 12-30, 41-41 (20 lines)"), or that only
/// its line ends, or its text after a Ctrl-Z, would change. Empty for a
/// file that would stay as it is. The name is escaped (textlines::EscapeName).
std::string ChangeLine(const std::string& shown, const markers::SurveyResult& result);

/// `count` and the word that goes with it, `one` or `many`: "1 line",
/// "2 lines".
std::string Counted(std::uint64_t count, const char* one, const char* many);

/// The warning of a rewrite about the `count` lines of a file that anchored
/// rules kept though they hold a start marker's text, which it did not look
/// at one by one. The name is escaped (textlines::EscapeName).
std::string NearMissCountLine(const std::string& shown, std::uint64_t count);

/// The line of a check that names the lines of a file that anchored rules
/// kept though they hold a start marker's text ("paper.tex: 40, 52 (2
/// lines hold a start marker not matched)"); empty when there are none.
std::string NearMissLine(const std::string& shown, const markers::SurveyResult& result);

/// Each warning as "NAME:LINE: warning: TEXT", the form editors and CI
/// annotations read, the name escaped (textlines::EscapeName).
std::vector<std::string> WarningLines(const std::string& shown,
                                      const markers::SurveyResult& result);

/// The "---" and "+++" lines that open the diff of the file `name` (as a
/// diff names it, with "/" between directories), the way git writes them.
/// Each gives "a/" or "b/" and the name, in double quotes when the name
/// holds a byte below 0x20 or 0x7F: inside them \a \b \t \n \v \f \r
/// stand for their bytes, the other such bytes are three octal digits
/// ("\033"), a double quote and a backslash are escaped with a backslash,
/// and bytes from 0x80 stay as they are. A name that holds a blank or a
/// TAB is followed by a TAB (after the closing quote), which ends the name
/// for "patch -p1" and "git apply" alike.
std::string DiffHeader(const std::string& name);

/// Writes the unified diff of the lines one file would lose, with three
/// lines of context, as a second survey of the file tells them. Each hunk's
/// header is counted from the runs of removed lines that the first survey
/// found, so that the hunk's lines go out as they come, in pieces of at
/// most `piece_size` bytes: however long a block, no more of it is held
/// than a piece.
class DiffWriter : public markers::SurveyObserver {
 public:
  /// Takes each piece of the diff in turn.
  using Output = std::function<void(const char* data, std::size_t size)>;
  static constexpr std::size_t kPieceSize = 64 * 1024;

  explicit DiffWriter(Output output, std::size_t piece_size = kPieceSize);

  /// Starts the diff of the file named `name` (as a diff names it, with "/"
  /// between directories) that the survey `first`, which must outlive the
  /// diff, found losing lines.
  void Start(const std::string& name, const markers::SurveyResult& first);
  void Lines(const char* begin, const char* end, std::uint64_t first, bool kept) override;
  void Line(std::string_view line, std::uint64_t number, bool kept) override;
  /// Writes what is left of the diff.
  void Finish();

 private:
  static constexpr std::uint64_t kContext = 3;
  // Takes up the next hunk of the first survey's runs, if there is one.
  void NextHunk();
  void Show(std::uint64_t number, bool kept, std::string_view text);
  void Put(std::string_view bytes);
  void Flush();

  Output output_;
  std::size_t piece_size_;
  std::string piece_;
  std::string names_;  // the "---" and "+++" lines
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>* runs_ = nullptr;
  std::size_t next_run_ = 0;  // the first run not in a hunk taken up
  std::uint64_t lines_ = 0;   // in the file
  bool named_ = false;        // the "---" and "+++" lines are out
  bool in_hunk_ = false;      // a hunk is taken up
  bool headed_ = false;       // and its header is out
  std::uint64_t old_first_ = 0;
  std::uint64_t old_last_ = 0;
  std::string header_;                // of the hunk taken up
  std::uint64_t removed_before_ = 0;  // lines removed before the next hunk
};

/// Surveys the file `name` as FileSurvey::Survey does, into `*result`, and
/// when it would lose lines reads it once more to write its diff through
/// `diff`, naming it `diff_name`. False when the survey passes the file
/// over. Raises EWriteError when the file changes between the two reads
/// (or, with `verify`, during a first read that finds nothing to remove),
/// and what the survey and the diff's output raise.
bool SurveyAndDiff(markers::FileSurvey& survey, const std::string& name,
                   const std::string& diff_name, markers::SurveyResult* result, DiffWriter& diff,
                   const platform::Listed* listed = nullptr, bool verify = false);

}  // namespace command

#endif  // TEXSNIP_COMMAND_LOOK_H_
