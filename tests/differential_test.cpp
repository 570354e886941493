// The built command against the model, on generated working directories:
// several sources, symbolic and hard links between them, hidden and
// upper-case names, directories and pipes with source names, a marker file
// that is itself a source, and empty and extra arguments; and trees of
// directories for the walk, and command lines that only look. --nested is
// on half the command lines, --whole-line and --line-start on a third each
// (now and then both), and the texts hold the shapes the rules read
// differently: a pair nested in itself, another pair inside a block,
// markers alone on their lines between blanks, and LaTeX lines that begin
// with a marker and go on, or hold one after other text or inside a longer
// word. Every entry's kind, bytes, link target and link count, the listing,
// the output and the status must be what the model says, standard error
// must hold only warnings the model allows and a look's summary, and a run
// that only looks must leave every entry as it found it, to its inode and
// change time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "tests/command_fixture.h"
#include "tests/model/model.h"
#include "tests/report_match.h"

namespace testing_support {
namespace {

class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  std::size_t Below(std::size_t n) { return n == 0 ? 0 : random_() % n; }
  bool OneIn(std::size_t n) { return Below(n) == 0; }
  template <typename T>
  const T& Pick(const std::vector<T>& from) {
    return from[Below(from.size())];
  }
  template <typename T>
  void Shuffle(std::vector<T>& items) {
    for (std::size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[Below(i)]);
  }

  std::string Text() {
    static const std::vector<std::string> pieces = {
        "%<*p>", "%</p>", "BEGIN", "END", "B", "E", "x", "y z", " ", "\t", "\n", "\n", "\n", "\r\n",
        "\r", "\x1A", "%<*p> %</p>", "\xEF\xBB\xBF", std::string(1, '\0'),
        // Markers alone on their lines, blanks and control bytes around them,
        // for --whole-line.
        "\n%<*p>\n", "\n \t%<*p>\t \n", "\n\t%</p> \r\n", "\n\x01END\x1F\n", "\nB\r\n", "\n E\t\n",
        "\n%%\n", "%%",
        // For --nested: the same pair nested, another pair inside, two starts
        // and an end before a start on one line.
        "%<*p>\n%<*p>\nx\n%</p>\ny\n%</p>\n", "%<*p>\nBEGIN\n%</p>\nEND\n", "%<*p> %<*p>",
        "%</p> %<*p>",
        // For --line-start: markers that begin a line and go on (options,
        // a label, a comment), that follow blanks or control bytes, that
        // follow other text, or that a letter makes part of a longer word.
        "\n\\begin{ex}\n", "\n\\end{ex}\n", "\n\\begin{ex}[Sketch]\n",
        "\n  \\begin{ex}\\label{x}\r\n", "\n\\end{ex} % why\n", "\n\t\\end{ex}\n",
        "\n\\item \\begin{ex}\n", "\n\\ifshow\n", "\n\\ifshowanswers\n", "\n\\fi\n",
        "\n\\fi % answers\r\n", "\n\\fill\n", "\n\\newif\\ifshow\n", "\n\x01\\fi}\n",
        "\n \\ifshow x\n", "\\begin{ex}", "\\fi", "\\ifshow", "\\end{ex}",
        "\n\\begin{ex}\n\\begin{ex}[b]\nx\n\\end{ex}\ny\n\\end{ex}\n"};
    std::string text;
    const std::size_t count = Below(40);
    for (std::size_t i = 0; i < count; ++i) text += Pick(pieces);
    return text;
  }

  std::string MarkerFile() {
    static const std::vector<std::string> markers = {
        "%<*p>", "%</p>", "BEGIN", "END",         "B",         "E",    "",
        "y z",   "\x1A",  "%%",    "\\begin{ex}", "\\end{ex}", "\\fi", "\\ifshow"};
    // Whole pairs, so that a pair nests with itself, holds another pair, or
    // has its start for its end more often than a pick of single markers
    // would make them.
    static const std::vector<std::pair<std::string, std::string>> pairs = {
        {"%<*p>", "%</p>"},  {"BEGIN", "END"}, {"B", "E"},
        {"%%", "%%"},        {"END", "BEGIN"}, {"\\begin{ex}", "\\end{ex}"},
        {"\\ifshow", "\\fi"}};
    static const std::vector<std::string> blanks = {"", "", " ", "\t", " \r", "\x01"};
    std::vector<std::string> list;
    if (OneIn(2)) {
      const std::size_t count = 1 + Below(3);
      for (std::size_t i = 0; i < count; ++i) {
        const auto& pair = Pick(pairs);
        list.push_back(pair.first);
        if (i + 1 < count || !OneIn(5)) list.push_back(pair.second);
      }
    } else {
      const std::size_t count = Below(6);
      for (std::size_t i = 0; i < count; ++i) list.push_back(Pick(markers));
    }
    std::string text = OneIn(6) ? "\xEF\xBB\xBF" : "";
    for (std::size_t i = 0; i < list.size(); ++i) {
      text += Pick(blanks) + list[i] + Pick(blanks);
      if (i + 1 < list.size() || !OneIn(3)) text += OneIn(2) ? "\n" : "\r\n";
    }
    return text;
  }

  /// The rule options of a command line: --nested in one case of two;
  /// --whole-line or --line-start in one of three each, and now and then
  /// both, which the command refuses.
  std::vector<std::string> Rules() {
    std::vector<std::string> rules;
    if (OneIn(2)) rules.push_back("--nested");
    switch (Below(3)) {
      case 0:
        break;
      case 1:
        rules.push_back("--whole-line");
        break;
      default:
        rules.push_back("--line-start");
        break;
    }
    if (!rules.empty() && rules.back() != "--nested" && OneIn(16)) {
      rules.push_back(rules.back() == "--whole-line" ? "--line-start" : "--whole-line");
    }
    return rules;
  }

 private:
  std::mt19937 random_;
};

struct Case {
  model::Directory dir;
  std::vector<std::string> args;
  std::vector<std::string> fifos;
};

// Against the Windows build, without what Wine cannot show as Windows
// would: symbolic links (Wine shows one as the file it leads to) and pipes
// (Windows has none in a directory). No two generated names differ in
// letter case alone but those of links, which Windows would not keep apart.
Case Generate(Generator& g, bool windows) {
  Case c;
  model::Directory& dir = c.dir;
  static const std::vector<std::string> sources = {"a.tex", "b.tex", "C.TEX",       "d.Tex",
                                                   "z.tex", "f.tex", ".hidden.tex", "notes.txt"};
  std::vector<std::string> files;
  for (const std::string& name : sources) {
    if (g.OneIn(2)) continue;
    dir.AddFile(name, g.Text());
    files.push_back(name);
  }
  if (files.empty()) {
    dir.AddFile("a.tex", g.Text());
    files.push_back("a.tex");
  }
  for (const char* name : {"h.tex", "H2.TEX", "hard.txt"}) {
    if (g.OneIn(3)) dir.AddHardLink(name, g.Pick(files));
  }
  if (g.OneIn(3)) dir.AddDir("dir.tex");
  if (g.OneIn(4)) dir.AddDir("sub");
  if (!windows && g.OneIn(5)) {
    dir.entries["pipe.tex"].kind = model::Directory::Entry::kFifo;
    c.fifos.push_back("pipe.tex");
  }
  // Links to a file, to another link, to a directory, to nothing, to
  // themselves, and to a hidden file.
  const std::vector<std::string> targets = {g.Pick(files), g.Pick(files), "l.tex",      "dir.tex",
                                            "gone.tex",    "k.tex",       ".hidden.tex"};
  for (const char* name : {"l.tex", "K.tex", "k.tex", "y.TEX"}) {
    if (!windows && g.OneIn(2)) dir.AddLink(name, g.Pick(targets));
  }

  // The marker file: a plain one, a source named bare or not, a link, a
  // directory, or nothing at all.
  std::string marker;
  switch (g.Below(8)) {
    case 0:
      dir.AddFile("m.tex", g.MarkerFile());
      marker = "m.tex";
      break;
    case 1:
      dir.AddFile("m.tex", g.MarkerFile());
      marker = "./m.tex";
      break;
    case 2:
      if (windows) {
        dir.AddFile("m.txt", g.MarkerFile());
        marker = "m.txt";
        break;
      }
      dir.AddFile("m.txt", g.MarkerFile());
      dir.AddLink("ml.tex", "m.txt");
      marker = g.OneIn(2) ? "ml.tex" : "./ml.tex";
      break;
    case 3:
      marker = g.OneIn(2) ? "nope.txt" : "sub";
      if (marker == "sub" && !dir.entries.count("sub")) dir.AddDir("sub");
      break;
    default:
      dir.AddFile("m.txt", g.MarkerFile());
      marker = "m.txt";
      break;
  }
  while (g.OneIn(3)) c.args.push_back("");
  if (!g.OneIn(12)) c.args.push_back(marker);
  while (g.OneIn(3)) c.args.push_back(g.OneIn(2) ? "" : "extra.tex");
  // The rule options before MARKERS, after it, or between empty arguments.
  for (const std::string& rule : g.Rules()) {
    c.args.insert(c.args.begin() + static_cast<long>(g.Below(c.args.size() + 1)), rule);
  }
  return c;
}

// True when a symbolic link leads to a file that the sweep also reaches by
// another name, and whose new bytes a second strip would change.
bool LinksToARewrittenSource(const Case& c) {
  std::map<int, int> names;
  std::set<int> linked;
  for (const auto& [name, entry] : c.dir.entries) {
    const int file = c.dir.FileOf(name);
    if (file < 0 || name[0] == '.') continue;
    std::string tail = name.size() >= 4 ? name.substr(name.size() - 4) : "";
    for (char& ch : tail) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (tail != ".tex") continue;
    names[file] += 1;
    if (entry.kind == model::Directory::Entry::kLink) linked.insert(file);
  }
  for (const int file : linked) {
    if (names[file] < 2) continue;
    // Any marker list will do: the only bytes a second strip changes are
    // a Ctrl-Z that a dropped lone CR moved to the start of a line.
    const std::string once = model::StripFile({}, c.dir.files[static_cast<std::size_t>(file)]);
    if (model::StripFile({}, once) != once) return true;
  }
  return false;
}

void Materialize(const Case& c, const TempDir& root) {
  std::map<int, std::string> first_name;
  for (const auto& [name, entry] : c.dir.entries) {
    const std::string path = root / name;
    switch (entry.kind) {
      case model::Directory::Entry::kFile:
        if (first_name.count(entry.file)) {
          ASSERT_EQ(link((root / first_name[entry.file]).c_str(), path.c_str()), 0) << name;
        } else {
          first_name[entry.file] = name;
          WriteFile(path, c.dir.files[static_cast<std::size_t>(entry.file)]);
        }
        break;
      case model::Directory::Entry::kLink:
        ASSERT_EQ(symlink(entry.target.c_str(), path.c_str()), 0) << name;
        break;
      case model::Directory::Entry::kDir:
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << name;
        break;
      case model::Directory::Entry::kFifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << name;
        break;
    }
  }
}

std::string Describe(const Case& c) {
  std::string text = "args:";
  for (const std::string& arg : c.args) text += " [" + arg + "]";
  for (const auto& [name, entry] : c.dir.entries) {
    text += "\n  " + name + ": ";
    switch (entry.kind) {
      case model::Directory::Entry::kFile:
        text += "file " + std::to_string(entry.file) + " " +
                ::testing::PrintToString(c.dir.files[static_cast<std::size_t>(entry.file)]);
        break;
      case model::Directory::Entry::kLink:
        text += "link to " + entry.target;
        break;
      case model::Directory::Entry::kDir:
        text += "directory";
        break;
      case model::Directory::Entry::kFifo:
        text += "pipe";
        break;
    }
  }
  return text;
}

char Separator() { return OnWindows() ? '\\' : '/'; }

// Every entry of the tree, the top included, with what a write, a new
// entry or a removal changes: bytes or target, inode, and modification and
// change times (a temporary made and removed again still moves its
// directory's).
DirState Snapshot(const std::string& root) {
  DirState state = ReadDirState(root);
  state["."] = "dir";
  for (auto& [name, value] : state) {
    struct stat st;
    EXPECT_EQ(lstat((root + "/" + name).c_str(), &st), 0) << name;
    value += " inode " + std::to_string(st.st_ino) + " modified " +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
             " changed " + std::to_string(st.st_ctim.tv_sec) + "." +
             std::to_string(st.st_ctim.tv_nsec);
  }
  return state;
}

std::string LineEnd() { return OnWindows() ? "\r\n" : "\n"; }

// A marker as a warning quotes it, by the manual's rule for names: a
// control byte as \xHH, and a backslash that would pass for such an escape
// as \x5c.
std::string Shown(const std::string& marker) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  std::string shown;
  for (std::size_t i = 0; i < marker.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(marker[i]);
    const bool escape_like = c == '\\' && i + 3 < marker.size() && marker[i + 1] == 'x' &&
                             hex(marker[i + 2]) && hex(marker[i + 3]);
    if (c < 0x20 || c == 0x7F || escape_like) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
    } else {
      shown += marker[i];
    }
  }
  return shown;
}

// What a near-miss warning says after its line number.
std::string NearMissText(const model::NearMiss& miss) {
  static const char* const why[] = {"but not as a whole line", "but not at its start",
                                    "but only inside a longer word"};
  return "the line holds \"" + Shown(miss.marker) + "\" " + why[miss.why] +
         (miss.inside ? ": it opens no inner block, so the block may end too early"
                      : ": not removed");
}

// The one warning of a rewrite without --verbose about a source's near
// misses.
std::string NearMissCount(const std::string& name, std::size_t count) {
  return name + ": warning: " +
         (count == 1 ? "1 line holds a start marker not matched: --dry-run names it"
                     : std::to_string(count) +
                           " lines hold a start marker not matched: --dry-run names them");
}

// The model does not word warnings, but each with a line number names a
// block, so it must be about a line that its file loses, in a file the run
// looked at, or else be the one warning about a near miss, which names a
// line the file keeps (or, inside a nested block, one it loses); and each
// file's come in line order. A rewrite
// without --verbose gives instead one warning for each file with near
// misses, in the order the run read them. A look ends with its summary,
// whose count of warnings is that of the lines before it.
void ExpectStandardError(const std::string& err, const model::Outcome& outcome) {
  const std::string line_end = LineEnd();
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < err.size()) {
    const std::size_t end = err.find(line_end, at);
    ASSERT_NE(end, std::string::npos) << "no line end after " << ::testing::PrintToString(err);
    lines.push_back(err.substr(at, end - at));
    at = end + line_end.size();
  }
  if (outcome.summarised) {
    ASSERT_FALSE(lines.empty()) << "no summary";
    const std::string summary = lines.back();
    lines.pop_back();
    EXPECT_EQ(summary + line_end, model::SummaryLine(outcome.summary, lines.size(), line_end));
  }
  std::map<std::string, std::size_t> last_line;
  std::map<std::string, std::set<std::size_t>> near_misses_warned;
  std::vector<std::string> counted;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos)
        << "a line end inside " << ::testing::PrintToString(line);
    const std::size_t tag = line.find(": warning: ");
    ASSERT_NE(tag, std::string::npos) << "not a warning: " << line;
    if (outcome.counts_near_misses) {
      counted.push_back(line);
      continue;
    }
    ASSERT_TRUE(outcome.warns) << "a warning in a run that gives none: " << line;
    const std::size_t colon = line.rfind(':', tag - 1);
    ASSERT_NE(colon, std::string::npos) << "a warning without a line number: " << line;
    const std::string name = line.substr(0, colon);
    const std::string digits = line.substr(colon + 1, tag - colon - 1);
    ASSERT_TRUE(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
        << line;
    const std::size_t number = std::stoul(digits);
    const std::string text = line.substr(tag + 11);
    const auto change = outcome.changes.find(name);
    ASSERT_NE(change, outcome.changes.end()) << "a warning about no source looked at: " << line;
    bool removed = false;
    for (const auto& [first, last] : change->second.removed) {
      removed = removed || (first <= number && number <= last);
    }
    const model::NearMiss* miss = nullptr;
    for (const model::NearMiss& near : change->second.near_misses) {
      if (near.line == number) miss = &near;
    }
    // A near miss inside a nested block is a removed line, which may have
    // warnings of other kinds as well.
    if (miss != nullptr && (!miss->inside || text.rfind("the line holds \"", 0) == 0)) {
      EXPECT_EQ(text, NearMissText(*miss)) << line;
      EXPECT_TRUE(near_misses_warned[name].insert(number).second)
          << "a second warning about a near miss: " << line;
    } else {
      EXPECT_TRUE(removed) << "a warning about a line the file keeps: " << line;
      EXPECT_NE(text.rfind("the line holds \"", 0), 0u)
          << "a near-miss warning about a line that is none: " << line;
    }
    EXPECT_GE(number, last_line[name]) << "out of line order: " << line;
    last_line[name] = number;
  }
  std::vector<std::string> counts;
  for (const std::string& name : outcome.order) {
    const model::Change& change = outcome.changes.at(name);
    if (outcome.warns) {
      // Beyond a hundred in a file, the rest are counted into the last.
      EXPECT_EQ(near_misses_warned[name].size(),
                std::min<std::size_t>(change.near_misses.size(), 100))
          << "near misses not warned about in " << name;
    } else if (outcome.counts_near_misses && !change.near_misses.empty()) {
      counts.push_back(NearMissCount(name, change.near_misses.size()));
    }
  }
  EXPECT_EQ(counted, counts);
}

// A run that meets a fault: what the model stops at, and the report.
struct Failure {
  model::Fault fault;
  std::string kind;
  std::string message;
};

void ExpectAsModelled(const Case& before, const TempDir& root, const Failure* failure = nullptr) {
  Case expected = before;
  const model::Outcome outcome =
      model::RunCommand(expected.dir, expected.args, Separator(),
                        failure != nullptr ? &failure->fault : nullptr, LineEnd());
  const DirState untouched = outcome.touches_nothing ? Snapshot(root.path()) : DirState();
  RunOptions options;
  options.cwd = root.path();
  options.args = before.args;
  // A fault of permissions holds only for a user whom they bind.
  options.unprivileged = failure != nullptr;
  UseTarget(options);
  const RunResult result = RunBinary(options);
  EXPECT_EQ(result.status, outcome.status);
  if (outcome.failed) {
    EXPECT_EQ(result.out.substr(0, outcome.out.size()), outcome.out);
    const std::string report = result.out.substr(std::min(outcome.out.size(), result.out.size()));
    EXPECT_TRUE(MatchesReport(report, failure->kind, ModuleName(), failure->message))
        << "got: " << result.out;
  } else {
    EXPECT_EQ(result.out, outcome.out);
  }
  if (!outcome.err.empty()) {
    EXPECT_EQ(result.err, outcome.err);
  } else {
    ExpectStandardError(result.err, outcome);
  }
  if (outcome.touches_nothing) {
    EXPECT_EQ(Snapshot(root.path()), untouched);
  }

  // The whole tree, links to directories not followed.
  std::set<std::string> listed;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
    listed.insert(entry.path().lexically_relative(root.path()).generic_string());
  }
  std::set<std::string> names;
  std::map<int, ino_t> inode_of;
  std::map<int, nlink_t> names_of;
  for (const auto& [name, entry] : expected.dir.entries) {
    names.insert(name);
    if (entry.kind == model::Directory::Entry::kFile) names_of[entry.file] += 1;
  }
  EXPECT_EQ(listed, names);
  for (const auto& [name, entry] : expected.dir.entries) {
    const std::string path = root / name;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << name;
    switch (entry.kind) {
      case model::Directory::Entry::kFile:
        ASSERT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(ReadFile(path), expected.dir.files[static_cast<std::size_t>(entry.file)]) << name;
        EXPECT_EQ(st.st_nlink, names_of[entry.file]) << name;
        // Names that shared a file still do.
        if (inode_of.count(entry.file)) {
          EXPECT_EQ(st.st_ino, inode_of[entry.file]) << name;
        }
        inode_of[entry.file] = st.st_ino;
        break;
      case model::Directory::Entry::kLink:
        ASSERT_TRUE(S_ISLNK(st.st_mode)) << name;
        EXPECT_EQ(std::filesystem::read_symlink(path).string(), entry.target) << name;
        break;
      case model::Directory::Entry::kDir:
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
        break;
      case model::Directory::Entry::kFifo:
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << name;
        break;
    }
  }
}

// The command line of a run in any spelling, with the rule options or not:
// the options in any order, before and after MARKERS, bundled or not, given
// twice, empty arguments between, sometimes `--` before MARKERS (and an
// option's name after it, which is then a name), a name that only looks
// like short options, an unknown option, or no MARKERS at all. `look` makes
// it a run that only looks; `walk`, most often a walk.
std::vector<std::string> GenerateArgs(Generator& g, const std::string& marker, bool look,
                                      bool walk) {
  static const std::vector<std::string> dry = {"-n", "--dry-run"};
  std::vector<std::string> options;
  switch (look || g.OneIn(2) ? 1 + g.Below(4) : 0) {
    case 0:
      if (g.OneIn(3)) options.push_back("--verbose");
      break;
    case 1:
      options.push_back(g.Pick(dry));
      break;
    case 2:
      options.push_back("--check");
      break;
    case 3:
      options = {g.Pick(dry), "--check"};
      break;
    default:
      options.push_back("--diff");
      if (g.OneIn(2)) options.push_back(g.OneIn(2) ? g.Pick(dry) : "--check");
      break;
  }
  if (walk ? !g.OneIn(6) : g.OneIn(4)) {
    if (!options.empty() && options[0] == "-n" && g.OneIn(2)) {
      options[0] = g.OneIn(2) ? "-nr" : "-rn";
    } else {
      options.push_back(g.OneIn(2) ? "-r" : "--recursive");
    }
  }
  for (const std::string& rule : g.Rules()) options.push_back(rule);
  if (!options.empty() && g.OneIn(8)) options.push_back(options[0]);
  if (g.OneIn(16)) {
    options.push_back(
        g.Pick<std::string>({"--frobnicate", "--dry-run=yes", "--Check", "--n", "--nest",
                             "--whole_line", "--line_start", "--line-start=yes"}));
  }
  g.Shuffle(options);

  std::vector<std::string> args;
  const std::size_t before = g.Below(options.size() + 1);
  args.insert(args.end(), options.begin(), options.begin() + static_cast<long>(before));
  const bool double_dash = g.OneIn(5);
  if (double_dash) {
    args.insert(args.end(), options.begin() + static_cast<long>(before), options.end());
    args.push_back("--");
  }
  if (!g.OneIn(20)) args.push_back(g.OneIn(25) ? g.Pick<std::string>({"-", "-nx"}) : marker);
  if (double_dash) {
    if (g.OneIn(2)) args.push_back(g.OneIn(2) ? "--check" : "--nested");
  } else {
    args.insert(args.end(), options.begin() + static_cast<long>(before), options.end());
  }
  if (g.OneIn(4)) args.push_back(g.OneIn(2) ? "extra.tex" : "-nx");
  while (g.OneIn(3)) args.insert(args.begin() + static_cast<long>(g.Below(args.size() + 1)), "");
  return args;
}

// The path from the directory `from` to the entry `to`, both keys.
std::string RelativePath(const std::string& from, const std::string& to) {
  std::string path;
  if (!from.empty()) {
    path = "..";
    for (const char c : from) {
      if (c == '/') path += "/..";
    }
  }
  if (to.empty()) return path.empty() ? "." : path;
  return path.empty() ? to : path + "/" + to;
}

std::string Key(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// A tree of up to four levels for the walk: sources in every directory,
// hidden directories and links to directories (one to the top, one to a
// parent) that the walk must not enter, subdirectories whose byte order is
// not their alphabetical one, hard links and symbolic links across
// directories, a source in a subdirectory named as the marker file at the
// top, and the marker file at the top, in a subdirectory, or reached from
// one by a hard or a symbolic link. Without links and pipes for Windows.
Case GenerateTree(Generator& g, bool windows) {
  Case c;
  model::Directory& dir = c.dir;
  std::vector<std::string> dirs = {""};
  static const std::vector<std::string> subdirectories = {"sub", "B", "_x", "a", "dir.tex", ".git"};
  // Each directory's subdirectories are made before the next one's.
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    const std::string at = dirs[i];
    const std::size_t depth = at.empty() ? 0 : 1 + std::count(at.begin(), at.end(), '/');
    if (depth >= 3) continue;
    for (const std::string& name : subdirectories) {
      if (!g.OneIn(depth == 0 ? 2 : 4)) continue;
      dir.AddDir(Key(at, name));
      dirs.push_back(Key(at, name));
    }
    // Now and then one that Windows' own path rules would read as a device,
    // or cut short: the walk must enter it as Linux does.
    static const std::vector<std::string> awkward = {"com1", "con",    "aux",  "nul", "prn",
                                                     "lpt1", "conin$", "old.", "sp "};
    const std::string odd = g.Pick(awkward);
    if (g.OneIn(3) && !dir.entries.count(Key(at, odd))) {
      dir.AddDir(Key(at, odd));
      dirs.push_back(Key(at, odd));
    }
  }
  std::vector<std::string> files;
  for (const std::string& at : dirs) {
    std::vector<std::string> names = {"a.tex", "b.tex", "C.TEX", "z.tex", ".h.tex", "notes.txt"};
    if (!at.empty()) names.push_back("m.tex");
    for (const std::string& name : names) {
      if (!g.OneIn(at.empty() ? 2 : 3)) continue;
      std::string text = g.Text();
      if (g.OneIn(6)) text += g.OneIn(2) ? "\\begin{document}\n" : "\\end{document}\n";
      if (g.OneIn(3)) text += g.Text();
      dir.AddFile(Key(at, name), text);
      files.push_back(Key(at, name));
    }
  }
  if (files.empty()) {
    dir.AddFile("a.tex", g.Text());
    files.push_back("a.tex");
  }
  for (const char* name : {"h.tex", "H2.TEX"}) {
    const std::string key = Key(g.Pick(dirs), name);
    if (g.OneIn(2) && !dir.entries.count(key)) dir.AddHardLink(key, g.Pick(files));
  }
  if (!windows) {
    for (const std::string& at : dirs) {
      // A source that leads to a file elsewhere, a directory, nothing, or
      // itself; and links to a directory that the walk must not follow.
      if (g.OneIn(3)) dir.AddLink(Key(at, "l.tex"), RelativePath(at, g.Pick(files)));
      if (g.OneIn(5)) dir.AddLink(Key(at, "ld.tex"), RelativePath(at, g.Pick(dirs)));
      if (g.OneIn(8)) dir.AddLink(Key(at, "g.tex"), "gone.tex");
      if (g.OneIn(8)) dir.AddLink(Key(at, "k.tex"), "k.tex");
      if (g.OneIn(4)) dir.AddLink(Key(at, "ld"), RelativePath(at, g.Pick(dirs)));
      if (!at.empty() && g.OneIn(4)) dir.AddLink(Key(at, "up"), "..");
      if (g.OneIn(10)) {
        dir.entries[Key(at, "p.tex")].kind = model::Directory::Entry::kFifo;
        c.fifos.push_back(Key(at, "p.tex"));
      }
    }
  }

  std::string marker;
  const std::string somewhere = g.Pick(dirs);
  const std::string below = dirs.size() > 1 ? dirs[1 + g.Below(dirs.size() - 1)] : "";
  switch (g.Below(7)) {
    case 0:
      dir.AddFile("m.tex", g.MarkerFile());
      marker = "m.tex";
      break;
    case 1:
      dir.AddFile("m.tex", g.MarkerFile());
      marker = "./m.tex";
      break;
    case 2:
      dir.AddFile(Key(below, "mk.tex"), g.MarkerFile());
      marker = Key(below, "mk.tex");
      break;
    case 3:
      dir.AddFile("m.txt", g.MarkerFile());
      if (!dir.entries.count(Key(somewhere, "hm.tex"))) {
        dir.AddHardLink(Key(somewhere, "hm.tex"), "m.txt");
      }
      if (!windows) dir.AddLink(Key(below, "lm.tex"), RelativePath(below, "m.txt"));
      marker = "m.txt";
      break;
    case 4:
      marker = g.OneIn(2) || below.empty() ? "nope.txt" : below;
      break;
    case 5:
      if (!windows) {
        dir.AddFile(Key(below, "mk.txt"), g.MarkerFile());
        dir.AddLink("ml.tex", Key(below, "mk.txt"));
        marker = "ml.tex";
        break;
      }
      [[fallthrough]];
    default:
      dir.AddFile("m.txt", g.MarkerFile());
      marker = "m.txt";
      break;
  }
  c.args = GenerateArgs(g, marker, false, true);
  return c;
}

class DifferentialTest : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    const std::string windows = WindowsSkipReasonOfThisTest();
    if (!windows.empty()) GTEST_SKIP() << "not against texsnip.exe: " << windows;
  }
};

// Each part runs its own seeds, so that ctest runs the parts side by side.
TEST_P(DifferentialTest, GeneratedDirectoriesEndAsTheModelSays) {
  constexpr unsigned kCasesPerPart = 60;
  // Each run under Wine starts its loader, which costs many times what a
  // whole case against the Linux build does.
  const unsigned cases = OnWindows() ? 20 : kCasesPerPart;
  for (unsigned i = 0; i < cases; ++i) {
    const unsigned seed = GetParam() * kCasesPerPart + i;
    Generator generator(seed);
    const Case c = Generate(generator, OnWindows());
    TempDir root;
    Materialize(c, root);
    SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + Describe(c));
    ExpectAsModelled(c, root);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Parts, DifferentialTest, ::testing::Range(0u, 8u));

// The same generated directories, run with command lines that only look: a
// dry run, a check, a diff, alone or together, in any spelling, under either
// rule, both or neither. The output must be what the model finds in each
// source as it stands, and every entry must stay as it was, with no new
// entry even for a moment.
class DifferentialLookTest : public DifferentialTest {};

TEST_P(DifferentialLookTest, GeneratedDirectoriesAreListedAndLeftAlone) {
  constexpr unsigned kCasesPerPart = 60;
  const unsigned cases = OnWindows() ? 20 : kCasesPerPart;
  for (unsigned i = 0; i < cases; ++i) {
    const unsigned seed = GetParam() * kCasesPerPart + i;
    Generator generator(seed);
    Case c = Generate(generator, OnWindows());
    std::string marker;
    for (const std::string& arg : c.args) {
      if (!arg.empty()) {
        marker = arg;
        break;
      }
    }
    c.args = GenerateArgs(generator, marker, true, false);
    TempDir root;
    Materialize(c, root);
    SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + Describe(c));
    ExpectAsModelled(c, root);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Parts, DifferentialLookTest, ::testing::Range(0u, 8u));

// Generated trees, walked mostly: the end state must be the model's own
// sweep applied to each directory of the walk in turn.
class DifferentialTreeTest : public DifferentialTest {};

TEST_P(DifferentialTreeTest, GeneratedTreesEndAsTheModelSaysDirectoryByDirectory) {
  constexpr unsigned kCasesPerPart = 40;
  const unsigned cases = OnWindows() ? 10 : kCasesPerPart;
  for (unsigned i = 0; i < cases; ++i) {
    const unsigned seed = GetParam() * kCasesPerPart + i;
    Generator generator(seed);
    const Case c = GenerateTree(generator, OnWindows());
    TempDir root;
    Materialize(c, root);
    SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + Describe(c));
    ExpectAsModelled(c, root);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Parts, DifferentialTreeTest, ::testing::Range(0u, 8u));

// Markers as a LaTeX author writes them, and a source that holds each line
// shape --line-start reads: options, a label and a comment after a marker,
// blanks and a control byte before it, an item before it, a longer word, a
// marker in other text, the same pair nested, and CR LF lines.
const char kLatexMarkers[] = "\\begin{ex}\n\\end{ex}\n\\ifshow\n\\fi\n";
const char kLatex[] =
    "a\n\\begin{ex}[Sketch]\\label{x}\r\nx\n  \\begin{ex}\n\\end{ex} % inner\ny\n"
    "\\end{ex} % why\n\\item \\begin{ex}\n \x01\\ifshow\n\\fill\n\\fi % answers\r\n"
    "\\ifshowanswers\n\\newif\\ifshow\nb\n";

// Shapes that stay covered whatever the generator's seeds come to do: the
// line model's corners in the marker file and a source, a marker file that
// is swept through a link to it, and each rule and look on LaTeX lines.
TEST(DifferentialCasesTest, KeptShapes) {
  const std::string windows = WindowsSkipReasonOfThisTest();
  if (!windows.empty()) GTEST_SKIP() << "not against texsnip.exe: " << windows;
  struct Shape {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::pair<std::string, std::string>> links;
    std::vector<std::string> args;
  };
  const Shape cases[] = {
      {"a Ctrl-Z behind a lone CR in a source and in the marker file",
       {{"m.txt", "\r\x1A%<*p>\n%</p>"}, {"a.tex", "x\n\r\x1A y\n\x1A%<*p>\n"}},
       {},
       {"m.txt"}},
      {"marker file is a source named through a link",
       {{"m.txt", "B\nE\n"}, {"b.tex", "B\nE\nx\n"}},
       {{"ml.tex", "m.txt"}},
       {"", "./ml.tex", "extra.tex"}},
      {"the same pair nested and another pair inside",
       {{"m.txt", "%<*p>\n%</p>\nB\nE\n"},
        {"a.tex", "a\n%<*p> x %<*p>\nB\n%</p>\nE\nb\n%</p> %<*p>\nc\n"}},
       {},
       {"--nested", "m.txt"}},
      {"markers alone on their lines between blanks and control bytes, nested, in a dry run",
       {{"m.txt", " %<*p>\t\n%</p>\n"},
        {"a.tex", "a %<*p>\n \t%<*p>\r\n\x01%<*p>\n%</p> x\n\t%</p> \r\nb\n%</p>\nc\n"}},
       {},
       {"-n", "--whole-line", "m.txt", "--nested"}},
      {"a pair whose start is its end, in a diff",
       {{"m.txt", "%%\n%%\n"}, {"a.tex", "a\n%%\nb\n%% c %%\nd\n"}},
       {},
       {"--diff", "--nested", "m.txt"}},
      {"markers inside longer lines are content to a whole-line check, which names them",
       {{"m.txt", "%<*p>\n%</p>\n"}, {"a.tex", "a %<*p>\nb\n%</p>.\r\n"}},
       {},
       {"--check", "--whole-line", "m.txt"}},
      {"markers at a line's start and lines that only hold one, in a check",
       {{"m.txt", kLatexMarkers}, {"a.tex", kLatex}, {"b.tex", "x \\begin{ex}\r\ny\r\n"}},
       {},
       {"--check", "--line-start", "m.txt"}},
      {"... in a dry run, nested",
       {{"m.txt", kLatexMarkers}, {"a.tex", kLatex}},
       {},
       {"-n", "--nested", "m.txt", "--line-start"}},
      {"... in a diff",
       {{"m.txt", kLatexMarkers}, {"a.tex", kLatex}},
       {},
       {"--line-start", "--diff", "m.txt"}},
      {"... in a rewrite, which counts the near misses of each file",
       {{"m.txt", kLatexMarkers}, {"a.tex", kLatex}, {"b.tex", "x \\begin{ex}\r\ny\r\n"}},
       {},
       {"--line-start", "m.txt"}},
      {"... in a rewrite with --verbose, which names them",
       {{"m.txt", kLatexMarkers}, {"a.tex", kLatex}},
       {},
       {"--verbose", "--line-start", "m.txt"}},
      {"the two anchored rules together",
       {{"m.txt", kLatexMarkers}, {"a.tex", kLatex}},
       {},
       {"--whole-line", "m.txt", "--line-start"}},
      {"a Ctrl-Z with nothing behind it leaves nothing to a check",
       {{"m.txt", "B\nE\n"}, {"a.tex", "x\r\n\x1A"}},
       {},
       {"--check", "m.txt"}},
      {"... but one byte behind it does",
       {{"m.txt", "B\nE\n"}, {"a.tex", "x\r\n\x1A\x1A"}},
       {},
       {"--check", "m.txt"}},
  };
  for (const Shape& shape : cases) {
    // Wine shows a symbolic link as the file it leads to, so a rename
    // replaces the link.
    if (OnWindows() && !shape.links.empty()) continue;
    SCOPED_TRACE(shape.name);
    Case c;
    for (const auto& [name, bytes] : shape.files) c.dir.AddFile(name, bytes);
    for (const auto& [name, target] : shape.links) c.dir.AddLink(name, target);
    c.args = shape.args;
    TempDir root;
    Materialize(c, root);
    ExpectAsModelled(c, root);
  }
}

// A symbolic link to another source of the same sweep reads that source's
// new bytes, as if each file were rewritten before the next is read. Only a
// Ctrl-Z behind a lone CR shows it: a second strip of the new bytes cuts
// the text there, which a strip of the old bytes would not.
TEST(DifferentialCasesTest, LinkToAnotherSourceReadsItsNewBytes) {
  const std::string windows = WindowsSkipReasonOfThisTest();
  if (!windows.empty()) GTEST_SKIP() << "not against texsnip.exe: " << windows;
  Case c;
  c.dir.AddFile("m.txt", "B\nE\n");
  c.dir.AddFile("a.tex", "x\n\r\x1Ay\n");
  c.dir.AddLink("l.tex", "a.tex");
  c.args = {"m.txt"};
  ASSERT_TRUE(LinksToARewrittenSource(c));
  TempDir root;
  Materialize(c, root);
  ExpectAsModelled(c, root);
}

// A run warns of what it reads. A link to a source that the run rewrote
// before it reads the new bytes, which hold no block left to warn of.
TEST(DifferentialCasesTest, VerboseRunWarnsOfALinkedSourceOnlyWhatItReads) {
  const std::string windows = WindowsSkipReasonOfThisTest();
  if (!windows.empty()) GTEST_SKIP() << "not against texsnip.exe: " << windows;
  Case c;
  c.dir.AddFile("m.txt", "B\nE\n");
  c.dir.AddFile("a.tex", "x\nB\ny\n");
  c.dir.AddLink("l.tex", "a.tex");
  c.args = {"--verbose", "m.txt"};
  TempDir root;
  Materialize(c, root);
  ExpectAsModelled(c, root);
}

// Walks that stay covered whatever the generator's seeds come to do.
TEST(DifferentialTreeCasesTest, KeptShapes) {
  const std::string windows = WindowsSkipReasonOfThisTest();
  if (!windows.empty()) GTEST_SKIP() << "not against texsnip.exe: " << windows;
  struct Shape {
    const char* name;
    std::vector<std::string> dirs;
    std::map<std::string, std::string> files;
    std::vector<std::pair<std::string, std::string>> hard_links;
    std::vector<std::pair<std::string, std::string>> links;
    std::vector<std::string> args;
  };
  const char kBlock[] = "x\nB\ny\nE\n";
  const Shape cases[] = {
      {"own files first, then subdirectories in byte order, hidden ones passed over",
       {"B", "_x", "a", "a/d", ".git", "a/.d"},
       {{"m.txt", "B\nE\n"},
        {"z.tex", kBlock},
        {"B/b.tex", kBlock},
        {"_x/x.tex", kBlock},
        {"a/a.tex", kBlock},
        {"a/d/d.tex", kBlock},
        {".git/g.tex", kBlock},
        {"a/.d/h.tex", kBlock}},
       {},
       {},
       {"-nr", "m.txt"}},
      {"a walk that writes takes the same turns",
       {"B", "_x", "a", "a/d", ".git"},
       {{"m.txt", "B\nE\n"},
        {"z.tex", kBlock},
        {"B/b.tex", kBlock},
        {"_x/x.tex", "x\n"},
        {"a/a.tex", kBlock},
        {"a/d/d.tex", kBlock},
        {".git/g.tex", kBlock}},
       {},
       {},
       {"m.txt", "--recursive"}},
      {"the marker file in a subdirectory is passed over there, by any name, and a top source "
       "of its base name is swept",
       {"sub", "t"},
       {{"sub/m.tex", "B\nE\n"}, {"m.tex", kBlock}, {"t/a.tex", kBlock}},
       {{"t/hm.tex", "sub/m.tex"}},
       {},
       {"-r", "--", "sub/m.tex", "--check"}},
      {"the marker file at the top is passed over by identity under a path, and a subdirectory's "
       "source of its name is swept",
       {"sub"},
       {{"m.tex", "B\nE\n"}, {"sub/m.tex", kBlock}, {"a.tex", kBlock}},
       {{"sub/h.tex", "a.tex"}},
       {},
       {"-r", "./m.tex"}},
      {"links to directories, the top and a parent are not followed",
       {"sub", "sub/d"},
       {{"m.txt", "B\nE\n"}, {"a.tex", kBlock}, {"sub/d/b.tex", kBlock}},
       {},
       {{"ld", "sub"}, {"sub/up", ".."}, {"sub/d/top", "../.."}, {"sub/dir.tex", "d"}},
       {"-r", "m.txt"}},
      {"a link in a subdirectory to a top source reads its new bytes, and one to the marker "
       "file is passed over",
       {"sub"},
       {{"m.txt", "B\nE\n"}, {"a.tex", "x\n\r\x1Ay\n"}},
       {},
       {{"sub/l.tex", "../a.tex"}, {"sub/m.tex", "../m.txt"}},
       {"-r", "m.txt"}},
      {"the rules hold in every directory of the walk",
       {"sub"},
       {{"m.txt", "B\nE\n"},
        {"a.tex", "B\n B\nE\nx\n E \ny\n"},
        {"sub/b.tex", "x B\nB\n\tB\nE\ny\nE\nz\n"}},
       {},
       {},
       {"-r", "--nested", "m.txt", "--whole-line"}},
      {"markers at a line's start in every directory of the walk, in a check",
       {"sub"},
       {{"m.txt", "\\ifshow\n\\fi\n"},
        {"a.tex", "\\ifshow\n\\fill\n\\fi\nx \\ifshow\n"},
        {"sub/b.tex", "\\ifshowx\n  \\ifshow % y\n\\fi\n"}},
       {},
       {},
       {"-r", "--line-start", "--check", "m.txt"}},
      {"... and in a rewrite",
       {"sub"},
       {{"m.txt", "\\ifshow\n\\fi\n"},
        {"a.tex", "\\ifshow\n\\fill\n\\fi\nx \\ifshow\n"},
        {"sub/b.tex", "\\ifshowx\n  \\ifshow % y\n\\fi\n"}},
       {},
       {},
       {"--line-start", "-r", "m.txt"}},
  };
  for (const Shape& shape : cases) {
    // Wine shows a symbolic link as the file it leads to.
    if (OnWindows() && !shape.links.empty()) continue;
    SCOPED_TRACE(shape.name);
    Case c;
    for (const std::string& name : shape.dirs) c.dir.AddDir(name);
    for (const auto& [name, bytes] : shape.files) c.dir.AddFile(name, bytes);
    for (const auto& [name, existing] : shape.hard_links) c.dir.AddHardLink(name, existing);
    for (const auto& [name, target] : shape.links) c.dir.AddLink(name, target);
    c.args = shape.args;
    TempDir root;
    Materialize(c, root);
    ExpectAsModelled(c, root);
  }
}

// A source that cannot be read or written in a subdirectory ends the walk
// there as it would end a sweep of one directory: every source before it in
// the walk's order rewritten, it and every one after untouched, and the
// report, which names a file by its path from the start. A dry run lists
// the sources before it first.
TEST(DifferentialTreeCasesTest, FailureInASubdirectoryStopsTheWalkThere) {
  const std::string windows = WindowsSkipReasonOfThisTest();
  if (!windows.empty()) GTEST_SKIP() << "not against texsnip.exe: " << windows;
  const std::string why = WhyNoUnprivilegedRun();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string sep(1, Separator());
  struct Fault {
    const char* name;
    model::Fault fault;
    mode_t mode;
    std::vector<std::string> args;
    const char* kind;
    std::string message;
  };
  const Fault cases[] = {
      {"unreadable, after a source of its own directory",
       {model::Fault::kUnreadable, "sub/c.tex"},
       0,
       {"-r", "m.txt"},
       "EInOutError",
       "File access denied."},
      {"read-only, first in a directory two levels down",
       {model::Fault::kReadOnly, "sub/deep/d.tex"},
       0444,
       {"--recursive", "m.txt"},
       "EFCreateError",
       "Cannot create file sub" + sep + "deep" + sep + "d.tex."},
      {"unreadable, in a dry run",
       {model::Fault::kUnreadable, "sub/b.tex"},
       0,
       {"-nr", "m.txt"},
       "EInOutError",
       "File access denied."},
  };
  const char kBlock[] = "x\nB\ny\nE\n";
  for (const Fault& fault : cases) {
    SCOPED_TRACE(fault.name);
    Case c;
    for (const char* name : {"sub", "sub/deep", "t", ".hidden"}) c.dir.AddDir(name);
    c.dir.AddFile("m.txt", "B\nE\n");
    for (const char* name : {"a.tex", "z.tex", "sub/b.tex", "sub/c.tex", "sub/deep/d.tex",
                             "sub/deep/e.tex", "t/f.tex", ".hidden/g.tex"}) {
      c.dir.AddFile(name, kBlock);
    }
    c.args = fault.args;
    TempDir root;
    Materialize(c, root);
    GiveToNobody(root.path());
    ASSERT_EQ(chmod((root / fault.fault.source).c_str(), fault.mode), 0);
    const Failure failure = {fault.fault, fault.kind, fault.message};
    ExpectAsModelled(c, root, &failure);
  }
}

}  // namespace
}  // namespace testing_support
