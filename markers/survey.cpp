// The survey of a file: what a rewrite would remove and change, read the
// way the rewrite reads it, and the warnings about blocks that are likely
// not what their author meant.

#include "markers/survey.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "markers/markers.h"
#include "rewrite/journal.h"
#include "textlines/console_line.h"
#include "textlines/errors.h"
#include "textlines/line_ends.h"

namespace markers {

namespace {

// What removes the document's own frame; a source that loses it no longer
// compiles as a document.
constexpr std::string_view kDocumentFrame[] = {"\\begin{document}", "\\end{document}"};

std::uint64_t CountLines(const char* begin, const char* end) {
  std::uint64_t count = 0;
  for (const char* p = begin;;) {
    const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (lf == nullptr) break;
    ++count;
    p = static_cast<const char*>(lf) + 1;
  }
  // The text's last line may have no terminator.
  if (begin != end && end[-1] != '\n') ++count;
  return count;
}

// Text of a line shown in a warning: at most this many bytes of it.
constexpr std::size_t kExcerptBytes = 40;

// `text` as a warning quotes it: cut short where it is long, never inside
// a UTF-8 sequence, and with its control bytes escaped, so that no line of
// a source can pass for output of its own on the terminal.
std::string Excerpt(std::string_view text) {
  if (text.size() <= kExcerptBytes) return "\"" + textlines::EscapeName(text) + "\"";
  std::size_t cut = kExcerptBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return "\"" + textlines::EscapeName(text.substr(0, cut)) + "...\"";
}

// Text beside a marker that a LaTeX document would miss once the line is
// gone: anything but blanks and a comment.
bool Matters(std::string_view text) {
  const std::string_view trimmed = TrimMarker(text);
  return !trimmed.empty() && trimmed[0] != '%';
}

}  // namespace

FileSurvey::FileSurvey(const MarkerSearch& search, Rules rules, std::size_t buffer_size)
    : search_(search), rules_(rules), match_(MatchRule::For(rules.match)), reader_(buffer_size) {}

bool FileSurvey::Survey(const std::string& name, SurveyResult* result, SurveyObserver* observer,
                        const platform::Listed* listed, bool verify) {
  *result = SurveyResult();
  if (!Open(name, listed)) return false;
  const platform::FileVersion opened = reader_.OpenedVersion();
  Read(result, observer, verify ? &opened : nullptr);
  return true;
}

void FileSurvey::SurveyAgain(const std::string& name, const SurveyResult& before,
                             SurveyResult* result, SurveyObserver* observer) {
  *result = SurveyResult();
  // Checked before a line is shown: a caller that counted on the first
  // survey's lines would show another file's under them.
  if (!Open(name)) textlines::RaiseWriteError();
  if (reader_.OpenedVersion() != before.version) {
    reader_.Finish();
    textlines::RaiseWriteError();
  }
  Read(result, observer, &before.version);
  // A change too quick for the file's clock, and of the same size, still
  // shows in the lines.
  if (result->lines != before.lines || result->removed != before.removed) {
    textlines::RaiseWriteError();
  }
}

bool FileSurvey::Open(const std::string& name, const platform::Listed* listed) {
  if (!reader_.OpenIfRegular(name, listed)) return false;
  if (skip_ && reader_.OpenedVersion().Key() == *skip_) {
    reader_.Finish();
    return false;
  }
  // A file that a run left half rewritten through itself, reached by
  // another name, is read as the rewrite would read it once that run's
  // journal is finished: its old bytes, where they would go back.
  // What the name leads to once it is opened again is settled in turn:
  // another run may have marked it in between. A file read from its
  // journal keeps its mark, which a look leaves as it is.
  rewrite::PendingRestore restore;
  for (rewrite::Settled settled = rewrite::Settled::kReopen;
       settled == rewrite::Settled::kReopen;) {
    settled = rewrite::SettleMarked(reader_.file(), name, lock_wait_, &restore);
    if (settled == rewrite::Settled::kClear) break;
    if (settled == rewrite::Settled::kReadInstead) {
      ReadInstead(restore.key, restore.journal, restore.offset, restore.size);
    }
    reader_.Finish();
    if (!reader_.OpenIfRegular(name, listed)) return false;
  }
  for (const Instead& instead : instead_) {
    if (reader_.OpenedVersion().Key() == instead.key) {
      reader_.Finish();
      reader_.OpenPart(instead.path, instead.offset, instead.size);
      break;
    }
  }
  return true;
}

void FileSurvey::Read(SurveyResult* result, SurveyObserver* observer,
                      const platform::FileVersion* same_as) {
  result->version = reader_.OpenedVersion();
  result_ = result;
  observer_ = observer;
  lines_ = 0;
  state_.emplace(search_, rules_);
  opened_at_ = 0;
  block_line_ = 0;
  block_pair_ = -1;
  near_missed_ = Repeated();
  char* block = nullptr;
  std::size_t size = 0;
  while (reader_.NextBlock(&block, &size)) Feed(block, size);
  if (reader_.EndedAtCtrlZ()) {
    result->changed = result->cut = true;
    result->cut_with_bytes = reader_.BytesAfterCtrlZ();
  }
  if (same_as != nullptr) {
    platform::FileVersion now;
    if (const int code = reader_.CurrentVersion(&now)) textlines::RaiseInOutError(code);
    if (now != *same_as) {
      reader_.Finish();
      textlines::RaiseWriteError();
    }
  }
  reader_.Finish();
  result->lines = lines_;
  Amend(near_missed_, " more line holds a start marker not matched",
        " more lines hold a start marker not matched");
  if (state_->Dropping()) {
    // Where the block opened is where its author can mend it; a move onto
    // another pair further down has a warning of its own.
    CloseBlock();
    Warn(block_line_, "the block that " + Quoted(block_pair_) +
                          " opens here never closes: it runs to the end of the file (line " +
                          std::to_string(lines_) + ")");
  }
  // Warnings about runs of removed lines are found after those about the
  // lines that open and move blocks; the reader wants them by line.
  std::stable_sort(result->warnings.begin(), result->warnings.end(),
                   [](const Warning& a, const Warning& b) { return a.line < b.line; });
}

void FileSurvey::Feed(char* block, std::size_t size) {
  char* p = block;
  char* const end = p + size;
  while (p < end) {
    // As the rewrite does: the next line that matters holds a marker that
    // can open, move or close a block, or a lone CR, which the line model
    // drops before markers are matched.
    const long pair = state_->Dropping() ? state_->OpenPair() : -1;
    char* const line = p + (search_.NextLineThatMatters(p, end, pair) - p);
    if (line == end) {
      Run(p, end);
      return;
    }
    Run(p, line);
    p = FeedLineAt(line, end);
  }
}

void FileSurvey::Run(const char* begin, const char* end) {
  if (begin == end) return;
  const std::uint64_t first = lines_ + 1;
  lines_ += CountLines(begin, end);
  if (state_->Dropping()) {
    Remove(first, lines_);
    CheckRemoved(begin, end, first, /*own_line=*/false);
  } else if (!result_->changed && (textlines::FindBareLF(begin, end) != end || end[-1] != '\n')) {
    result_->changed = true;
  }
  if (observer_ != nullptr) observer_->Lines(begin, end, first, !state_->Dropping());
}

char* FileSurvey::FeedLineAt(char* line, char* end) {
  void* lf = std::memchr(line, '\n', static_cast<std::size_t>(end - line));
  char* const line_end = lf != nullptr ? static_cast<char*>(lf) : end;
  FeedLine(line, line_end, lf != nullptr);
  return lf != nullptr ? line_end + 1 : end;
}

void FileSurvey::FeedLine(char* begin, char* end, bool had_lf) {
  // Kept as it is only when its one CR is the terminator's.
  const void* first_cr = std::memchr(begin, '\r', static_cast<std::size_t>(end - begin));
  const bool exact = had_lf && first_cr != nullptr && first_cr == end - 1;
  if (first_cr != nullptr) {
    end = textlines::DropCRs(static_cast<char*>(const_cast<void*>(first_cr)), end);
  }
  const std::string_view line(begin, static_cast<std::size_t>(end - begin));
  const std::uint64_t number = ++lines_;
  const bool was_dropping = state_->Dropping();
  const bool keep = state_->Keep(line);
  // Before the line's own warnings, which count as the new block's.
  if (state_->Started() && !was_dropping) OpenBlock(number, state_->OpenPair());
  if (state_->Started()) opened_at_ = number;
  if (!keep) {
    Remove(number, number);
    CheckRemoved(line.data(), line.data() + line.size(), number,
                 state_->Started() || state_->Closed());
  } else if (!exact) {
    result_->changed = true;
  }
  CheckMarkerLine(line, number, was_dropping);
  if (observer_ != nullptr) observer_->Line(line, number, keep);
}

void FileSurvey::CheckMarkerLine(std::string_view line, std::uint64_t number, bool was_dropping) {
  const MarkerList& markers = search_.Markers();
  if (state_->Started()) {
    if (!was_dropping) {
      const std::string_view before = line.substr(0, state_->StartOffset());
      if (Matters(before)) {
        Warn(number, Excerpt(TrimMarker(before)) + " before " + Quoted(state_->OpenPair()) +
                         " goes with the block");
      }
    } else if (FirstOfBlock(again_, number)) {
      // Given where the block opened: the start marker here may well be
      // right, and the end marker missing above it.
      const long start = state_->OpenPair();
      const bool closes = static_cast<std::size_t>(start) + 1 < markers.size() &&
                          !markers[static_cast<std::size_t>(start) + 1].empty();
      Warn(block_line_, "the block that " + Quoted(block_pair_) +
                            " opens here is still open at line " + std::to_string(number) +
                            ", where " + Quoted(start) + " starts it again: " +
                            (closes ? "only " + Quoted(start + 1) + " closes it from here"
                                    : std::string("nothing closes it from here")));
    }
  }
  if (state_->Closed()) {
    const std::string_view after = line.substr(std::min(state_->EndOffset(), line.size()));
    if (Matters(after)) {
      Warn(number, Excerpt(TrimMarker(after)) + " after " + Quoted(state_->OpenPair() + 1) +
                       " goes with the block");
    }
    CloseBlock();
  }
  if (const long missed = state_->NearMiss(); missed >= 0) {
    result_->near_misses.push_back(number);
    // A file of such lines would otherwise hold a warning for each in
    // memory; the check's listing still names every one.
    if (result_->near_misses.size() > kNearMissesShown) {
      near_missed_.Again(number);
      return;
    }
    near_missed_.warning = result_->warnings.size();
    const std::string how = match_.Missed(line, markers[static_cast<std::size_t>(missed)]);
    Warn(number,
         "the line holds " + Quoted(missed) + " " + how +
             (state_->NearMissInside() ? ": it opens no inner block, so the block may end too early"
                                       : ": not removed"));
  }
}

void FileSurvey::OpenBlock(std::uint64_t number, long pair) {
  ++result_->blocks;
  block_line_ = number;
  block_pair_ = pair;
  other_end_ = Repeated();
  again_ = Repeated();
  frames_ = 0;
}

void FileSurvey::CloseBlock() {
  Amend(other_end_, " more line of the block holds one too",
        " more lines of the block hold one too");
  Amend(again_, " more line starts it again", " more lines start it again");
  other_end_ = Repeated();
  again_ = Repeated();
}

bool FileSurvey::FirstOfBlock(Repeated& kind, std::uint64_t line) {
  if (kind.warning == kNone) {
    kind.warning = result_->warnings.size();
    return true;
  }
  kind.Again(line);
  return false;
}

void FileSurvey::Amend(const Repeated& kind, const char* one, const char* many) {
  if (kind.warning == kNone || kind.more == 0) return;
  result_->warnings[kind.warning].text += "; " + std::to_string(kind.more) +
                                          (kind.more == 1 ? one : many) + ", the last at line " +
                                          std::to_string(kind.last);
}

void FileSurvey::Remove(std::uint64_t first, std::uint64_t last) {
  result_->changed = true;
  result_->removed_lines += last - first + 1;
  if (!result_->removed.empty() && result_->removed.back().second + 1 == first) {
    result_->removed.back().second = last;
  } else {
    result_->removed.emplace_back(first, last);
  }
}

void FileSurvey::CheckRemoved(const char* begin, const char* end, std::uint64_t first,
                              bool own_line) {
  // Line numbers are counted only where something is found, which in a
  // block as meant is nowhere; from the place counted last, so that a block
  // with a hit on every line costs one count of its lines, not one each.
  const char* counted_to = begin;
  std::uint64_t counted_line = first;
  const auto line_of = [&](const char* at) {
    if (at < counted_to) {
      counted_to = begin;
      counted_line = first;
    }
    counted_line += static_cast<std::uint64_t>(std::count(counted_to, at, '\n'));
    counted_to = at;
    return counted_line;
  };
  const auto next_line = [end](const char* at) {
    const void* lf = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    return lf != nullptr ? static_cast<const char*>(lf) + 1 : end;
  };
  // Nested, the markers of other pairs in a block are its content. The
  // lines that open and close a block often hold other markers' bytes of
  // their own ("}" in "\\begin{exercise}"), and say nothing about it.
  const bool flat = rules_.nesting == Nesting::kFlat;
  for (const char* p = begin; p < end && flat && !own_line;) {
    long found = -1;
    const char* at = search_.FindOtherEnd(p, end, state_->OpenPair(), &found);
    if (at == end) break;
    found = match_.OtherEnd(search_, begin, at, end, state_->OpenPair(), found);
    if (found >= 0 && FirstOfBlock(other_end_, line_of(at))) {
      Warn(line_of(at), Quoted(found) + " inside the block that " + Quoted(state_->OpenPair()) +
                            " opened at line " + std::to_string(opened_at_) +
                            " belongs to another pair and does not close it");
    }
    p = next_line(at);
  }
  const std::string_view text(begin, static_cast<std::size_t>(end - begin));
  for (unsigned kind = 0; kind < std::size(kDocumentFrame); ++kind) {
    const std::string_view frame = kDocumentFrame[kind];
    if ((frames_ & 1u << kind) != 0) continue;
    const std::size_t at = text.find(frame);
    if (at == std::string_view::npos) continue;
    frames_ |= 1u << kind;
    Warn(line_of(begin + at), "the block that " + Quoted(state_->OpenPair()) + " opened at line " +
                                  std::to_string(opened_at_) + " removes " + std::string(frame));
  }
}

void FileSurvey::Warn(std::uint64_t line, std::string text) {
  result_->warnings.push_back(Warning{line, std::move(text)});
}

std::string FileSurvey::Quoted(long index) const {
  // A marker may hold control bytes in its middle, which reach a terminal
  // as they would from a name.
  return "\"" + textlines::EscapeName(search_.Markers()[static_cast<std::size_t>(index)]) + "\"";
}

}  // namespace markers
