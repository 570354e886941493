#include "command/look.h"

#include <algorithm>
#include <cstring>

#include "textlines/console_line.h"

namespace command {

namespace {

// The text of the raw line [begin, end), terminator dropped.
std::string_view Text(const char* begin, const char* end) {
  if (end > begin && end[-1] == '\n') --end;
  if (end > begin && end[-1] == '\r') --end;
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

const char* NextLine(const char* p, const char* end) {
  const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
  return lf != nullptr ? static_cast<const char*>(lf) + 1 : end;
}

// A range of a unified diff's hunk header: the first line and the count,
// the count left out when it is 1.
std::string Range(std::uint64_t first, std::uint64_t count) {
  return count == 1 ? std::to_string(first) : std::to_string(first) + "," + std::to_string(count);
}

// One side's name on a "---" or "+++" line. Patch tools read a name up to
// the first blank unless a TAB ends it, so a name that holds a blank or a
// TAB gets one: without it, "a/my paper.tex" would patch a file "my". A
// control byte would break the line or reach the terminal, so a name that
// holds one is quoted the way git quotes it, which git apply and GNU patch
// both read back; every other name is left as it is, backslashes included,
// since neither tool reads an escape in a name that is not quoted.
std::string HeaderName(const std::string& path) {
  const auto control = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  };
  std::string shown;
  if (std::none_of(path.begin(), path.end(), control)) {
    shown = path;
  } else {
    shown = "\"";
    for (const char c : path) {
      const auto byte = static_cast<unsigned char>(c);
      static constexpr char kLetters[] = "abtnvfr";  // for \a (0x07) to \r (0x0D)
      if (byte >= 0x07 && byte <= 0x0D) {
        shown += '\\';
        shown += kLetters[byte - 0x07];
      } else if (control(c)) {
        shown += '\\';
        shown += static_cast<char>('0' + (byte >> 6));
        shown += static_cast<char>('0' + ((byte >> 3) & 7));
        shown += static_cast<char>('0' + (byte & 7));
      } else {
        if (c == '"' || c == '\\') shown += '\\';
        shown += c;
      }
    }
    shown += '"';
  }
  if (path.find_first_of(" \t") != std::string::npos) shown += '\t';
  return shown;
}

}  // namespace

std::string DiffHeader(const std::string& name) {
  return "--- " + HeaderName("a/" + name) + "\n+++ " + HeaderName("b/" + name) + "\n";
}

std::string ChangeLine(const std::string& shown, const markers::SurveyResult& result) {
  if (!result.changed) return std::string();
  const std::string name = textlines::EscapeName(shown);
  if (result.removed.empty()) {
    return name + (result.cut ? ": no lines removed, cut at a Ctrl-Z"
                              : ": no lines removed, line ends only");
  }
  std::string line = name + ":";
  const char* separator = " ";
  for (const auto& run : result.removed) {
    line += separator + std::to_string(run.first) + "-" + std::to_string(run.second);
    separator = ", ";
  }
  line += " (" + Counted(result.removed_lines, "line", "lines") + ")";
  return line;
}

std::string Counted(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string NearMissCountLine(const std::string& shown, std::uint64_t count) {
  return textlines::EscapeName(shown) + ": warning: " + Counted(count, "line holds", "lines hold") +
         " a start marker not matched: --dry-run names " + (count == 1 ? "it" : "them");
}

std::string NearMissLine(const std::string& shown, const markers::SurveyResult& result) {
  if (result.near_misses.empty()) return std::string();
  std::string line = textlines::EscapeName(shown) + ":";
  const char* separator = " ";
  for (const std::uint64_t number : result.near_misses) {
    line += separator + std::to_string(number);
    separator = ", ";
  }
  line += " (" + Counted(result.near_misses.size(), "line holds", "lines hold") +
          " a start marker not matched)";
  return line;
}

std::vector<std::string> WarningLines(const std::string& shown,
                                      const markers::SurveyResult& result) {
  std::vector<std::string> lines;
  const std::string name = textlines::EscapeName(shown);
  for (const markers::Warning& warning : result.warnings) {
    lines.push_back(name + ":" + std::to_string(warning.line) + ": warning: " + warning.text);
  }
  return lines;
}

DiffWriter::DiffWriter(Output output, std::size_t piece_size)
    : output_(std::move(output)), piece_size_(piece_size) {}

void DiffWriter::Start(const std::string& name, const markers::SurveyResult& first) {
  piece_.clear();
  names_ = DiffHeader(name);
  runs_ = &first.removed;
  next_run_ = 0;
  lines_ = first.lines;
  named_ = false;
  removed_before_ = 0;
  NextHunk();
}

void DiffWriter::NextHunk() {
  headed_ = false;
  in_hunk_ = next_run_ < runs_->size();
  if (!in_hunk_) return;
  const auto& [first, last] = (*runs_)[next_run_++];
  old_first_ = first > kContext ? first - kContext : 1;
  std::uint64_t last_removed = last;
  std::uint64_t removed = last - first + 1;
  // A gap of more than twice the context between two runs parts them into
  // hunks of their own, as diff tools do.
  for (; next_run_ < runs_->size() && (*runs_)[next_run_].first - last_removed - 1 <= 2 * kContext;
       ++next_run_) {
    last_removed = (*runs_)[next_run_].second;
    removed += (*runs_)[next_run_].second - (*runs_)[next_run_].first + 1;
  }
  old_last_ = std::min(last_removed + kContext, lines_);
  const std::uint64_t old_count = old_last_ - old_first_ + 1;
  const std::uint64_t new_count = old_count - removed;
  // An empty new range names the line before it, as diff tools write it.
  const std::uint64_t new_first = old_first_ - removed_before_ - (new_count == 0 ? 1 : 0);
  header_ = "@@ -" + Range(old_first_, old_count) + " +" + Range(new_first, new_count) + " @@\n";
  removed_before_ += removed;
}

void DiffWriter::Lines(const char* begin, const char* end, std::uint64_t first, bool kept) {
  if (!kept) {
    for (const char* p = begin; p < end; ++first) {
      const char* const next = NextLine(p, end);
      Show(first, false, Text(p, next));
      p = next;
    }
    return;
  }
  // Of a long run of kept lines only its first lines can follow a removed
  // line closely enough to be shown, and only its last can come before one;
  // the lines between are only counted.
  const char* p = begin;
  std::uint64_t taken = 0;
  for (; p < end && taken < kContext; ++taken, ++first) {
    const char* const next = NextLine(p, end);
    Show(first, true, Text(p, next));
    p = next;
  }
  if (p == end) return;
  // The starts of the last kContext lines, found from the end.
  std::vector<const char*> tail;
  const char* line_end = end;
  while (tail.size() < kContext && line_end > p) {
    const char* start = line_end - 1;  // the last line's LF, or its last byte
    while (start > p && start[-1] != '\n') --start;
    tail.push_back(start);
    line_end = start;
  }
  std::uint64_t skipped = 0;
  for (const char* q = p; q < line_end; q = NextLine(q, line_end)) ++skipped;
  first += skipped;
  for (auto it = tail.rbegin(); it != tail.rend(); ++it, ++first) {
    Show(first, true, Text(*it, NextLine(*it, end)));
  }
}

void DiffWriter::Line(std::string_view line, std::uint64_t number, bool kept) {
  Show(number, kept, line);
}

void DiffWriter::Show(std::uint64_t number, bool kept, std::string_view text) {
  // Lines that the first survey did not find where this one does are no
  // reason to stop here: the survey fails the diff once it has read them.
  while (in_hunk_ && number > old_last_) NextHunk();
  if (!in_hunk_ || number < old_first_) return;
  if (!named_) {
    Put(names_);
    named_ = true;
  }
  if (!headed_) {
    Put(header_);
    headed_ = true;
  }
  Put(kept ? " " : "-");
  Put(text);
  Put("\n");
  if (number == old_last_) NextHunk();
}

void DiffWriter::Put(std::string_view bytes) {
  // A line longer than a piece goes out a piece at a time as well, so that
  // no second copy of it is ever held whole.
  while (!bytes.empty()) {
    const std::size_t taken = std::min(piece_size_ - piece_.size(), bytes.size());
    piece_.append(bytes.data(), taken);
    bytes.remove_prefix(taken);
    if (piece_.size() == piece_size_) Flush();
  }
}

void DiffWriter::Flush() {
  if (piece_.empty()) return;
  output_(piece_.data(), piece_.size());
  piece_.clear();
}

void DiffWriter::Finish() { Flush(); }

bool SurveyAndDiff(markers::FileSurvey& survey, const std::string& name,
                   const std::string& diff_name, markers::SurveyResult* result, DiffWriter& diff,
                   const platform::Listed* listed, bool verify) {
  if (!survey.Survey(name, result, nullptr, listed, verify)) return false;
  // A file that loses no line has no diff to count, and is read once.
  if (result->removed.empty()) return true;
  diff.Start(diff_name, *result);
  markers::SurveyResult again;
  survey.SurveyAgain(name, *result, &again, &diff);
  diff.Finish();
  return true;
}

}  // namespace command
