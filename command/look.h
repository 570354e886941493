// What a run that looks before it cuts shows: a line for each file that
// would change, a unified diff of what would go, and warnings about blocks
// that are likely not what their author meant.

#ifndef TEXSNIP_COMMAND_LOOK_H_
#define TEXSNIP_COMMAND_LOOK_H_

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "markers/survey.h"

namespace command {

/// The line that names a file that would change and what of it: its runs
/// of removed lines ("paper.tex: 12-30, 41-41 (20 lines)"), or that only
/// its line ends, or its text after a Ctrl-Z, would change. Empty for a
/// file that would stay as it is.
std::string ChangeLine(const std::string& shown, const markers::SurveyResult& result);

/// Each warning as "NAME:LINE: warning: TEXT", the form editors and CI
/// annotations read.
std::vector<std::string> WarningLines(const std::string& shown,
                                      const markers::SurveyResult& result);

/// Builds the unified diff of the lines one file would lose, with three
/// lines of context, from what a survey of it tells.
class DiffWriter : public markers::SurveyObserver {
 public:
  /// Forgets the file before.
  void Start();
  void Lines(const char* begin, const char* end, std::uint64_t first, bool kept) override;
  void Line(std::string_view line, std::uint64_t number, bool kept) override;
  /// The diff of the file named `name` (as a diff names it, with "/"
  /// between directories), every line ending in LF; empty when no line
  /// goes.
  std::string Finish(const std::string& name);

 private:
  static constexpr std::size_t kContext = 3;
  using Numbered = std::pair<std::uint64_t, std::string>;
  void Kept(std::uint64_t number, std::string_view text);
  void Removed(std::uint64_t number, std::string_view text);
  void CloseHunk(std::size_t trailing);

  std::deque<Numbered> before_;  // the kept lines just before, at most kContext
  std::vector<Numbered> after_;  // kept lines since the last removed one, in a hunk
  bool open_ = false;
  std::uint64_t old_first_ = 0;
  std::uint64_t old_count_ = 0;
  std::uint64_t new_count_ = 0;
  std::uint64_t removed_before_ = 0;  // lines removed before the open hunk
  std::uint64_t removed_ = 0;         // in all
  std::string body_;                  // of the open hunk
  std::string hunks_;                 // those closed
};

}  // namespace command

#endif  // TEXSNIP_COMMAND_LOOK_H_
