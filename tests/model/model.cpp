#include "tests/model/model.h"

#include <algorithm>

namespace model {

namespace {

const char kCR = '\r';
const char kLF = '\n';
const char kCtrlZ = '\x1A';

// The line without the bytes 0x00 to 0x20 at either end, as a marker file's
// lines are read.
std::string Trimmed(const std::string& line) {
  std::size_t begin = 0;
  std::size_t end = line.size();
  while (begin < end && static_cast<unsigned char>(line[begin]) <= 0x20) begin += 1;
  while (end > begin && static_cast<unsigned char>(line[end - 1]) <= 0x20) end -= 1;
  return line.substr(begin, end - begin);
}

// The line without the bytes 0x00 to 0x20 at its start.
std::string LeadTrimmed(const std::string& line) {
  std::size_t begin = 0;
  while (begin < line.size() && static_cast<unsigned char>(line[begin]) <= 0x20) begin += 1;
  return line.substr(begin);
}

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The line, trimmed at its start, begins with `marker`, whose last letter,
// if it ends in one, is the end of a word there.
bool BeginsWith(const std::string& marker, const std::string& line) {
  const std::string lead = LeadTrimmed(line);
  if (lead.compare(0, marker.size(), marker) != 0) return false;
  return !(IsLetter(marker.back()) && lead.size() > marker.size() && IsLetter(lead[marker.size()]));
}

// An empty marker matches nothing, under any rule.
bool Matches(const std::string& marker, const std::string& line, Rules rules) {
  if (marker.empty()) return false;
  if (rules.whole_line) return Trimmed(line) == marker;
  if (rules.line_start) return BeginsWith(marker, line);
  return line.find(marker) != std::string::npos;
}

bool OccursAt(const std::string& marker, const std::string& line, std::size_t at) {
  return !marker.empty() && line.compare(at, marker.size(), marker) == 0;
}

// The depth of a nested block after the occurrences of its pair's `start`
// and `end` in `line` from `at` on, counted from `depth`: each occurrence
// is stepped over whole, an end marker wins a tie of place and length, and
// the count stops where it reaches 0, so nothing after that closing end
// marker counts.
std::size_t Balance(const std::string& start, const std::string& end, const std::string& line,
                    std::size_t at, std::size_t depth) {
  while (at < line.size() && depth > 0) {
    const bool is_start = OccursAt(start, line, at);
    const bool is_end = OccursAt(end, line, at);
    if (is_end && (!is_start || end.size() >= start.size())) {
      depth -= 1;
      at += end.size();
    } else if (is_start) {
      depth += 1;
      at += start.size();
    } else {
      at += 1;
    }
  }
  return depth;
}

// The largest even index whose marker matches `line`, or markers.size().
std::size_t OpeningPair(const Lines& markers, const std::string& line, Rules rules) {
  std::size_t open = markers.size();
  for (std::size_t i = 0; i < markers.size(); i += 2) {
    if (Matches(markers[i], line, rules)) open = i;
  }
  return open;
}

// Whether `line`, which opened no block while none was open, is a near miss
// under anchored rules, and if so which marker it names and why.
bool IsNearMiss(const Lines& markers, const std::string& line, Rules rules, NearMiss* miss) {
  if (!rules.Anchored()) return false;
  bool found = false;
  for (std::size_t i = 0; i < markers.size(); i += 2) {
    if (!markers[i].empty() && line.find(markers[i]) != std::string::npos) {
      found = true;
      miss->marker = markers[i];
    }
  }
  if (!found) return false;
  if (rules.whole_line) {
    miss->why = NearMiss::kNotWholeLine;
  } else if (LeadTrimmed(line).compare(0, miss->marker.size(), miss->marker) == 0) {
    miss->why = NearMiss::kInLongerWord;
  } else {
    miss->why = NearMiss::kNotAtStart;
  }
  return true;
}

bool IsTexName(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".tex";
}

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (true) {
    const std::size_t slash = path.find('/', at);
    parts.push_back(path.substr(at, slash - at));
    if (slash == std::string::npos) return parts;
    at = slash + 1;
  }
}

std::string Joined(const std::vector<std::string>& parts, char separator) {
  std::string path;
  for (const std::string& part : parts)
    path += (path.empty() ? "" : std::string(1, separator)) + part;
  return path;
}

// A name as the looks print it: each control byte as a backslash, "x" and
// the byte in two lowercase hexadecimal digits; a backslash that would read
// as the start of such an escape is escaped too.
std::string Printed(const std::string& name) {
  const std::string digits = "0123456789abcdef";
  const auto escape = [&digits](unsigned char byte) {
    return std::string("\\x") + digits[byte / 16] + digits[byte % 16];
  };
  std::string printed;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    const std::string next = name.substr(i + 1, 3);
    const bool reads_as_escape = byte == '\\' && next.size() == 3 && next[0] == 'x' &&
                                 digits.find(next[1]) != std::string::npos &&
                                 digits.find(next[2]) != std::string::npos;
    printed += byte < 0x20 || byte == 0x7F || reads_as_escape ? escape(byte) : name.substr(i, 1);
  }
  return printed;
}

// The directory that holds the entry `key`: "" for the top.
std::string Parent(const std::string& key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string::npos ? "" : key.substr(0, slash);
}

std::string BaseName(const std::string& key) { return key.substr(key.rfind('/') + 1); }

// The text lines of `bytes`, as ReadLines has them, and where the text
// ends: before a Ctrl-Z, or at the end of the bytes.
Lines ReadText(const std::string& bytes, bool mid_line, std::size_t* text_end) {
  Lines lines;
  std::size_t i = 0;
  bool first = true;
  while (i < bytes.size() || (first && mid_line)) {
    // A line starts here: a Ctrl-Z ends the text, unless the bytes began
    // inside this first line.
    if (i < bytes.size() && bytes[i] == kCtrlZ && !(first && mid_line)) break;
    first = false;
    std::string line;
    while (i < bytes.size()) {
      const char c = bytes[i];
      if (c == kLF) {
        i += 1;
        break;
      }
      if (c == kCR && i + 1 < bytes.size() && bytes[i + 1] == kLF) {
        i += 2;
        break;
      }
      if (c != kCR) line += c;
      i += 1;
    }
    lines.push_back(line);
  }
  *text_end = i;
  return lines;
}

// A hunk header's range: its start and, unless it is one line, its count.
std::string Range(std::size_t start, std::size_t count) {
  return std::to_string(start) + (count == 1 ? "" : "," + std::to_string(count));
}

// Every directory the walk sweeps, in its order: `top` itself, then each
// of its subdirectories that is neither hidden nor a link, by name.
void WalkFrom(const Directory& dir, const std::string& top, std::vector<std::string>* order) {
  order->push_back(top);
  for (const auto& [key, entry] : dir.entries) {
    if (Parent(key) == top && entry.kind == Directory::Entry::kDir && BaseName(key)[0] != '.') {
      WalkFrom(dir, key, order);
    }
  }
}

}  // namespace

Lines ReadLines(const std::string& bytes, bool mid_line) {
  std::size_t text_end = 0;
  return ReadText(bytes, mid_line, &text_end);
}

Lines LoadMarkers(const std::string& bytes) {
  const std::string bom = "\xEF\xBB\xBF";
  const bool has_bom = bytes.compare(0, bom.size(), bom) == 0;
  Lines markers;
  for (const std::string& line : ReadLines(has_bom ? bytes.substr(bom.size()) : bytes, has_bom)) {
    markers.push_back(Trimmed(line));
  }
  return markers;
}

Reading ReadBlocks(const Lines& markers, const Lines& lines, Rules rules) {
  Reading reading;
  bool dropping = false;
  std::size_t open_pair = 0;
  std::size_t depth = 0;  // under --nested, the open pair's start markers not yet balanced
  for (std::size_t number = 1; number <= lines.size(); ++number) {
    const std::string& line = lines[number - 1];
    const bool was_dropping = dropping;
    if (!rules.nested) {
      const std::size_t open = OpeningPair(markers, line, rules);
      if (open < markers.size()) {
        dropping = true;
        open_pair = open;
      }
      reading.removed.push_back(dropping);
      // An unpaired last start marker has no end marker: its block stays open.
      if (dropping && open_pair + 1 < markers.size() &&
          Matches(markers[open_pair + 1], line, rules)) {
        dropping = false;
      }
    } else if (!dropping && (open_pair = OpeningPair(markers, line, rules)) == markers.size()) {
      reading.removed.push_back(false);
    } else {
      reading.removed.push_back(true);
      const std::string& start = markers[open_pair];
      static const std::string kNoEnd;
      const std::string& end = open_pair + 1 < markers.size() ? markers[open_pair + 1] : kNoEnd;
      // Under anchored rules, what of the line the rule did not count: after
      // the marker it matched, or all of it.
      std::string rest = line;
      if (!dropping) {
        dropping = true;
        depth = 1;
        // The markers after the first start marker of the opening line count
        // too; under anchored rules only the line as a whole counts, and it
        // was the start marker's.
        if (!rules.Anchored()) {
          depth = Balance(start, end, line, line.find(start) + start.size(), depth);
        } else {
          rest = LeadTrimmed(line).substr(start.size());
        }
      } else if (!rules.Anchored()) {
        depth = Balance(start, end, line, 0, depth);
      } else if (Matches(end, line, rules)) {
        depth -= 1;
        rest = LeadTrimmed(line).substr(end.size());
      } else if (Matches(start, line, rules)) {
        depth += 1;
        rest = LeadTrimmed(line).substr(start.size());
      }
      if (rules.Anchored() && depth > 0 && !start.empty() &&
          rest.find(start) != std::string::npos) {
        // An inner block the rule does not see: its end closes this one.
        NearMiss miss;
        miss.line = number;
        miss.marker = start;
        miss.inside = true;
        const std::string lead = LeadTrimmed(line);
        if (rules.whole_line) {
          miss.why = NearMiss::kNotWholeLine;
        } else if (lead.compare(0, start.size(), start) == 0 && !Matches(start, line, rules)) {
          miss.why = NearMiss::kInLongerWord;
        } else {
          miss.why = NearMiss::kNotAtStart;
        }
        reading.near_misses.push_back(miss);
      }
      if (depth == 0) dropping = false;
    }
    if (was_dropping) continue;
    if (reading.removed.back()) {
      reading.blocks += 1;
      continue;
    }
    NearMiss miss;
    miss.line = number;
    if (IsNearMiss(markers, line, rules, &miss)) reading.near_misses.push_back(miss);
  }
  return reading;
}

std::vector<bool> RemovedLines(const Lines& markers, const Lines& lines, Rules rules) {
  return ReadBlocks(markers, lines, rules).removed;
}

Lines StripLines(const Lines& markers, const Lines& lines, Rules rules) {
  const std::vector<bool> removed = RemovedLines(markers, lines, rules);
  Lines kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!removed[i]) kept.push_back(lines[i]);
  }
  return kept;
}

std::string WriteLines(const Lines& lines) {
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\r\n";
  return bytes;
}

std::string StripFile(const Lines& markers, const std::string& bytes, Rules rules) {
  return WriteLines(StripLines(markers, ReadLines(bytes), rules));
}

std::size_t Change::RemovedCount() const {
  std::size_t count = 0;
  for (const auto& [first, last] : removed) count += last - first + 1;
  return count;
}

bool Change::PrivateLeft() const {
  return !removed.empty() || bytes_behind_ctrl_z || !near_misses.empty();
}

Change SurveyFile(const Lines& markers, const std::string& bytes, Rules rules) {
  Change change;
  std::size_t text_end = 0;
  const Lines lines = ReadText(bytes, false, &text_end);
  const Reading reading = ReadBlocks(markers, lines, rules);
  const std::vector<bool>& removed = reading.removed;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!removed[i]) continue;
    if (!change.removed.empty() && change.removed.back().second == i) {
      change.removed.back().second = i + 1;
    } else {
      change.removed.emplace_back(i + 1, i + 1);
    }
  }
  change.changes_bytes = WriteLines(StripLines(markers, lines, rules)) != bytes;
  change.cut_at_ctrl_z = text_end < bytes.size();
  change.bytes_behind_ctrl_z = text_end + 1 < bytes.size();
  change.blocks = reading.blocks;
  change.near_misses = reading.near_misses;
  return change;
}

std::string DryRunLine(const std::string& name, const Change& change, const std::string& line_end) {
  if (!change.removed.empty()) {
    std::string line = name + ":";
    for (const auto& [first, last] : change.removed) {
      line +=
          (line.back() == ':' ? " " : ", ") + std::to_string(first) + "-" + std::to_string(last);
    }
    const std::size_t count = change.RemovedCount();
    return line + " (" + std::to_string(count) + (count == 1 ? " line)" : " lines)") + line_end;
  }
  if (!change.changes_bytes) return "";
  return name +
         (change.cut_at_ctrl_z ? ": no lines removed, cut at a Ctrl-Z"
                               : ": no lines removed, line ends only") +
         line_end;
}

std::string NearMissLine(const std::string& name, const Change& change,
                         const std::string& line_end) {
  if (change.near_misses.empty()) return "";
  std::string line = name + ":";
  for (const NearMiss& miss : change.near_misses) {
    line += (line.back() == ':' ? " " : ", ") + std::to_string(miss.line);
  }
  const std::size_t count = change.near_misses.size();
  return line + " (" + std::to_string(count) + (count == 1 ? " line holds" : " lines hold") +
         " a start marker not matched)" + line_end;
}

std::string SummaryLine(const Outcome::Summary& summary, std::size_t warnings,
                        const std::string& line_end) {
  const auto counted = [](std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
  };
  return "texsnip: " + counted(summary.files_read, "file", "files") + " read, " +
         std::to_string(summary.counted) +
         (summary.check ? " with private text left: " : " would change: ") +
         counted(summary.blocks, "block", "blocks") + ", " +
         counted(summary.lines, "line", "lines") + " to remove; " +
         counted(warnings, "warning", "warnings") + line_end;
}

std::string Diff(const std::string& name, const Lines& markers, const std::string& bytes,
                 Rules rules) {
  const Lines lines = ReadLines(bytes);
  const std::vector<bool> removed = RemovedLines(markers, lines, rules);
  const std::size_t n = lines.size();
  const std::size_t context = 3;
  std::string diff;
  std::size_t removed_before = 0;  // removed lines ahead of the hunk
  std::size_t i = 0;
  while (i < n) {
    if (!removed[i]) {
      ++i;
      continue;
    }
    // A hunk runs from `context` lines before its first removed line to
    // `context` lines after its last; a removed line whose context would
    // touch the hunk's joins it.
    const std::size_t begin = i >= context ? i - context : 0;
    std::size_t last_removed = i;
    for (std::size_t j = i + 1; j < n && j <= last_removed + 2 * context + 1; ++j) {
      if (removed[j]) last_removed = j;
    }
    const std::size_t end = std::min(n, last_removed + context + 1);
    std::size_t dropped = 0;
    std::string body;
    for (std::size_t j = begin; j < end; ++j) {
      body += (removed[j] ? "-" : " ") + lines[j] + "\n";
      if (removed[j]) ++dropped;
    }
    const std::size_t old_count = end - begin;
    const std::size_t new_count = old_count - dropped;
    // An empty range is named by the line before it.
    const std::size_t new_start = begin + 1 - removed_before - (new_count == 0 ? 1 : 0);
    if (diff.empty()) {
      // A side's name as git writes it: quoted with C escapes when it
      // holds a control byte, and ended by a TAB when it holds a blank or
      // a TAB, so that patch does not stop reading it at the blank.
      const auto side = [](const std::string& path) {
        bool quote = false;
        bool blank = false;
        for (const char c : path) {
          quote = quote || static_cast<unsigned char>(c) < 32 || c == 127;
          blank = blank || c == ' ' || c == '\t';
        }
        std::string written = path;
        if (quote) {
          // The bytes that have a letter of their own, and their letters.
          const std::string lettered("\a\b\t\n\v\f\r\"\\", 9);
          const std::string letters = "abtnvfr\"\\";
          written = "\"";
          for (const char c : path) {
            const auto byte = static_cast<unsigned char>(c);
            const std::size_t at = lettered.find(c);
            if (at != std::string::npos) {
              written += std::string("\\") + letters[at];
            } else if (byte < 32 || byte == 127) {
              written += std::string("\\") + static_cast<char>('0' + byte / 64) +
                         static_cast<char>('0' + byte / 8 % 8) + static_cast<char>('0' + byte % 8);
            } else {
              written += c;
            }
          }
          written += "\"";
        }
        return blank ? written + "\t" : written;
      };
      diff = "--- " + side("a/" + name) + "\n+++ " + side("b/" + name) + "\n";
    }
    diff +=
        "@@ -" + Range(begin + 1, old_count) + " +" + Range(new_start, new_count) + " @@\n" + body;
    removed_before += dropped;
    i = end;
  }
  return diff;
}

void Directory::AddFile(const std::string& name, const std::string& bytes) {
  Entry entry;
  entry.kind = Entry::kFile;
  entry.file = static_cast<int>(files.size());
  files.push_back(bytes);
  entries[name] = entry;
}

void Directory::AddHardLink(const std::string& name, const std::string& existing) {
  entries[name] = entries.at(existing);
}

void Directory::AddLink(const std::string& name, const std::string& target) {
  Entry entry;
  entry.kind = Entry::kLink;
  entry.target = target;
  entries[name] = entry;
}

void Directory::AddDir(const std::string& name) {
  Entry entry;
  entry.kind = Entry::kDir;
  entries[name] = entry;
}

bool Directory::Resolve(const std::string& path, std::string* key) const {
  std::vector<std::string> at;  // the directories walked down, by name
  std::vector<std::string> rest = Components(path);
  std::reverse(rest.begin(), rest.end());  // the next component last
  // The system gives up after 40 links; any chain that long here is a loop.
  int hops = 0;
  while (!rest.empty()) {
    const std::string part = rest.back();
    rest.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(part);
    const auto found = entries.find(Joined(at, '/'));
    if (found == entries.end()) return false;
    const Entry& entry = found->second;
    if (entry.kind == Entry::kLink) {
      // The target goes on from the directory that holds the link.
      at.pop_back();
      if (++hops > 40 || entry.target.empty() || entry.target[0] == '/') return false;
      std::vector<std::string> target = Components(entry.target);
      rest.insert(rest.end(), target.rbegin(), target.rend());
      continue;
    }
    if (entry.kind != Entry::kDir && !rest.empty()) return false;
  }
  *key = Joined(at, '/');
  return true;
}

int Directory::FileOf(const std::string& path) const {
  std::string key;
  if (!Resolve(path, &key) || key.empty()) return -1;
  const Entry& entry = entries.at(key);
  return entry.kind == Entry::kFile ? entry.file : -1;
}

bool Directory::ExistsAsNonDirectory(const std::string& path) const {
  std::string key;
  return Resolve(path, &key) && !key.empty() && entries.at(key).kind != Entry::kDir;
}

Invocation ParseArguments(const std::vector<std::string>& args) {
  Invocation how;
  bool options_end = false;
  for (const std::string& arg : args) {
    if (arg.empty()) continue;
    if (!options_end && arg.compare(0, 2, "--") == 0) {
      how.any_option = true;
      if (arg == "--") {
        options_end = true;
      } else if (arg == "--dry-run") {
        how.dry_run = true;
      } else if (arg == "--check") {
        how.check = true;
      } else if (arg == "--diff") {
        how.diff = true;
      } else if (arg == "--recursive") {
        how.recursive = true;
      } else if (arg == "--verbose") {
        how.verbose = true;
      } else if (arg == "--nested") {
        how.rules.nested = true;
      } else if (arg == "--whole-line") {
        how.rules.whole_line = true;
      } else if (arg == "--line-start") {
        how.rules.line_start = true;
      } else if (arg == "--help") {
        how.help = true;
      } else if (arg == "--version") {
        how.version = true;
      } else if (how.unknown.empty()) {
        how.unknown = arg;
      }
      continue;
    }
    if (!options_end && arg.size() > 1 && arg[0] == '-' &&
        arg.find_first_not_of("nrh", 1) == std::string::npos) {
      how.any_option = true;
      for (const char letter : arg.substr(1)) {
        if (letter == 'n') how.dry_run = true;
        if (letter == 'r') how.recursive = true;
        if (letter == 'h') how.help = true;
      }
      continue;
    }
    // Names after MARKERS are ignored.
    if (how.markers.empty()) how.markers = arg;
  }
  return how;
}

Outcome RunCommand(Directory& dir, const std::vector<std::string>& args, char separator,
                   const Fault* fault, const std::string& line_end) {
  Outcome outcome;
  const Invocation how = ParseArguments(args);
  outcome.touches_nothing = true;
  // An unknown option is the first thing said wrong, wherever it stands;
  // then the two rules that cannot both hold; then a missing MARKERS.
  std::string problem;
  if (!how.unknown.empty()) {
    problem = "unknown option " + how.unknown;
  } else if (how.rules.whole_line && how.rules.line_start) {
    problem = "--whole-line and --line-start cannot be used together";
  } else if (how.any_option && how.markers.empty()) {
    problem = "no marker file named";
  }
  if (!problem.empty()) {
    outcome.status = 2;
    outcome.err = "texsnip: " + problem + line_end + "Usage: texsnip [OPTION]... MARKERS" +
                  line_end + "Try \"texsnip --help\" for more." + line_end;
    return outcome;
  }
  if (how.markers.empty()) return outcome;
  if (!dir.ExistsAsNonDirectory(how.markers)) {
    outcome.out = "There is no file " + how.markers + "\r\n";
    outcome.status = how.check ? 1 : 0;
    return outcome;
  }
  const int marker_file = dir.FileOf(how.markers);
  // A pipe is no list of markers: the run fails before it reads a source.
  if (marker_file < 0) {
    outcome.status = 1;
    outcome.failed = true;
    return outcome;
  }
  const Lines markers = LoadMarkers(dir.files[static_cast<std::size_t>(marker_file)]);
  outcome.touches_nothing = how.LooksOnly();
  outcome.warns = how.LooksOnly() || how.verbose;
  outcome.counts_near_misses = !outcome.warns;
  const int faulty_file = fault != nullptr ? dir.FileOf(fault->source) : -1;

  std::vector<std::string> walk;
  if (how.recursive) {
    WalkFrom(dir, "", &walk);
  } else {
    walk.push_back("");
  }
  bool loses_lines = false;
  for (const std::string& here : walk) {
    std::vector<std::string> sweep;
    for (const auto& [key, entry] : dir.entries) {
      const std::string name = BaseName(key);
      if (Parent(key) == here && name[0] != '.' && IsTexName(name) && dir.FileOf(key) >= 0) {
        sweep.push_back(key);
      }
    }
    std::sort(sweep.begin(), sweep.end());
    for (const std::string& key : sweep) {
      // The marker file is passed over by the name it was given at the
      // top, and under the walk wherever it lies, by whatever name.
      if (here.empty() && key == how.markers) continue;
      const int file = dir.FileOf(key);
      if (how.recursive && file == marker_file) continue;
      // A source that cannot be read stops any run; one that cannot be
      // written only a run that writes.
      if (file == faulty_file && (fault->kind == Fault::kUnreadable || !how.LooksOnly())) {
        outcome.status = 1;
        outcome.failed = true;
        return outcome;
      }
      std::string& bytes = dir.files[static_cast<std::size_t>(file)];
      const std::string shown = Printed(Joined(Components(key), separator));
      const Change change = SurveyFile(markers, bytes, how.rules);
      outcome.changes[shown] = change;
      outcome.order.push_back(shown);
      // A check counts text behind a Ctrl-Z that ends the text as left (a
      // run would remove it, and the file as it stands still holds it), but
      // not a Ctrl-Z that only ends the file; and a near miss, which holds
      // a start marker all the same.
      const bool left = change.PrivateLeft();
      if (left) loses_lines = true;
      outcome.summary.files_read += 1;
      if (how.check ? left : change.changes_bytes) outcome.summary.counted += 1;
      outcome.summary.blocks += change.blocks;
      outcome.summary.lines += change.RemovedCount();
      if (how.diff) {
        outcome.out += Diff(key, markers, bytes, how.rules);
      } else {
        // A source left only by near misses has no run of lines to name.
        const bool cut_out = !change.removed.empty() || change.bytes_behind_ctrl_z;
        if (how.dry_run || (how.check && cut_out)) {
          outcome.out += DryRunLine(shown, change, line_end);
        }
        if (how.check) outcome.out += NearMissLine(shown, change, line_end);
      }
      if (!how.LooksOnly()) bytes = StripFile(markers, bytes, how.rules);
    }
  }
  if (how.check) {
    if (!loses_lines) outcome.out += "nothing private left" + line_end;
    outcome.status = loses_lines ? 3 : 0;
  }
  outcome.summarised = how.LooksOnly();
  outcome.summary.check = how.check;
  return outcome;
}

}  // namespace model
