#include "command/look.h"

#include <cstring>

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

}  // namespace

std::string ChangeLine(const std::string& shown, const markers::SurveyResult& result) {
  if (!result.changed) return std::string();
  if (result.removed.empty()) {
    return shown + (result.cut ? ": no lines removed, cut at a Ctrl-Z"
                               : ": no lines removed, line ends only");
  }
  std::string line = shown + ":";
  const char* separator = " ";
  for (const auto& run : result.removed) {
    line += separator + std::to_string(run.first) + "-" + std::to_string(run.second);
    separator = ", ";
  }
  line += " (" + std::to_string(result.removed_lines) +
          (result.removed_lines == 1 ? " line)" : " lines)");
  return line;
}

std::vector<std::string> WarningLines(const std::string& shown,
                                      const markers::SurveyResult& result) {
  std::vector<std::string> lines;
  for (const markers::Warning& warning : result.warnings) {
    lines.push_back(shown + ":" + std::to_string(warning.line) + ": warning: " + warning.text);
  }
  return lines;
}

void DiffWriter::Start() {
  before_.clear();
  after_.clear();
  open_ = false;
  old_first_ = old_count_ = new_count_ = removed_before_ = removed_ = 0;
  body_.clear();
  hunks_.clear();
}

void DiffWriter::Lines(const char* begin, const char* end, std::uint64_t first, bool kept) {
  if (!kept) {
    for (const char* p = begin; p < end; ++first) {
      const char* const next = NextLine(p, end);
      Removed(first, Text(p, next));
      p = next;
    }
    return;
  }
  // Of a long run of kept lines only its first lines can close a hunk and
  // only its last can open the next one; the lines between are never shown.
  constexpr std::size_t kHead = 2 * kContext + 1;
  const char* p = begin;
  std::size_t taken = 0;
  for (; p < end && taken < kHead; ++taken, ++first) {
    const char* const next = NextLine(p, end);
    Kept(first, Text(p, next));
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
    Kept(first, Text(*it, NextLine(*it, end)));
  }
}

void DiffWriter::Line(std::string_view line, std::uint64_t number, bool kept) {
  if (kept) {
    Kept(number, line);
  } else {
    Removed(number, line);
  }
}

void DiffWriter::Kept(std::uint64_t number, std::string_view text) {
  if (!open_) {
    before_.emplace_back(number, std::string(text));
    if (before_.size() > kContext) before_.pop_front();
    return;
  }
  after_.emplace_back(number, std::string(text));
  // A gap of more than twice the context between two removals parts them
  // into hunks of their own, as diff tools do.
  if (after_.size() > 2 * kContext) {
    CloseHunk(kContext);
    before_.assign(after_.end() - kContext, after_.end());
    after_.clear();
  }
}

void DiffWriter::Removed(std::uint64_t number, std::string_view text) {
  if (!open_) {
    open_ = true;
    old_first_ = before_.empty() ? number : before_.front().first;
    old_count_ = new_count_ = 0;
    removed_before_ = removed_;
    body_.clear();
    for (const Numbered& line : before_) {
      body_ += ' ' + line.second + '\n';
      ++old_count_;
      ++new_count_;
    }
    before_.clear();
  }
  for (const Numbered& line : after_) {
    body_ += ' ' + line.second + '\n';
    ++old_count_;
    ++new_count_;
  }
  after_.clear();
  body_ += '-';
  body_.append(text.data(), text.size());
  body_ += '\n';
  ++old_count_;
  ++removed_;
}

void DiffWriter::CloseHunk(std::size_t trailing) {
  for (std::size_t i = 0; i < trailing && i < after_.size(); ++i) {
    body_ += ' ' + after_[i].second + '\n';
    ++old_count_;
    ++new_count_;
  }
  // An empty new range names the line before it, as diff tools write it.
  const std::uint64_t new_first = old_first_ - removed_before_ - (new_count_ == 0 ? 1 : 0);
  hunks_ += "@@ -" + Range(old_first_, old_count_) + " +" + Range(new_first, new_count_) + " @@\n" +
            body_;
  body_.clear();
  open_ = false;
}

std::string DiffWriter::Finish(const std::string& name) {
  if (open_) CloseHunk(kContext);
  if (hunks_.empty()) return std::string();
  return "--- a/" + name + "\n+++ b/" + name + "\n" + hunks_;
}

}  // namespace command
