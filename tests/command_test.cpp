// Whole-command cases: each builds a working directory, runs the built
// command there and compares every file's bytes, standard output and the
// exit status exactly.
//
// The golden cases are one table, run against the Linux binary and, when
// TEXSNIP_WINDOWS_EXE names it, against texsnip.exe under Wine. Its last
// column says what Windows does differently: the module name, read-only
// and hidden as attributes, names that the system compares without regard
// to letter case, and no symbolic links or FIFOs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>

#include "tests/command_fixture.h"

namespace testing_support {
namespace {

// One entry of the working directory before a run.
struct Given {
  enum Kind { kFile, kDir, kFifo, kLink };
  Kind kind;
  std::string name;
  std::string bytes;  // a file's content, or where a link leads
  // Windows file attributes as Wine keeps them ("0x2" hidden, "0x4"
  // system); plain extended attributes to Linux.
  const char* attributes = nullptr;
};

Given File(std::string name, std::string bytes) {
  return {Given::kFile, std::move(name), std::move(bytes), nullptr};
}
Given Dir(std::string name) { return {Given::kDir, std::move(name), "", nullptr}; }
Given Fifo(std::string name) { return {Given::kFifo, std::move(name), "", nullptr}; }
Given Link(std::string name, std::string to) {
  return {Given::kLink, std::move(name), std::move(to), nullptr};
}
Given WithAttributes(Given given, const char* attributes) {
  given.attributes = attributes;
  return given;
}

// One run of the command; "$DIR" in an argument stands for the working
// directory's full path.
struct Invocation {
  Invocation(std::vector<std::string> args_, std::string out_, std::string err_ = "")
      : args(std::move(args_)), out(std::move(out_)), err(std::move(err_)) {}
  std::vector<std::string> args;
  std::string out;  // exact standard output; the status is 0 throughout
  std::string err;  // exact standard error, as printed (Printed)
};

// What the runs leave: each changed entry with its new DirState value; every
// other entry must be as it was.
using Changes = std::map<std::string, std::string>;

struct Outcome {
  std::vector<Invocation> runs;
  Changes changed;
};

struct WindowsColumn {
  const char* skip = nullptr;      // why the case cannot run against texsnip.exe
  std::optional<Outcome> differs;  // what texsnip.exe does instead, where it differs
};

struct Case {
  const char* name;
  std::vector<Given> given;
  Outcome outcome;
  WindowsColumn windows;
};

// The name alone, in place of gtest's dump of the bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string Stripped() { return std::string("file:") + kStripped; }

const WindowsColumn kSame;
const char kNoLinks[] =
    "Wine shows a symbolic link as the file it leads to, and Windows has no FIFOs";
const WindowsColumn kNotOnWindows{kNoLinks, std::nullopt};

// A marker file 280 bytes down a chain of directories.
std::vector<Given> DeepMarkerFile() {
  std::vector<Given> given;
  std::string path;
  while (path.size() < 270) {
    path += (path.empty() ? "" : "/") + std::string(20, 'd');
    given.push_back(Dir(path));
  }
  given.push_back(File(path + "/notes.txt", kMarkers));
  given.push_back(File("a.tex", kSource));
  return given;
}

std::string DeepMarkerPath() {
  const std::vector<Given> given = DeepMarkerFile();
  return given[given.size() - 2].name;
}

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::vector<Case> Cases() {
  const std::string markers = kMarkers;
  const std::string source = kSource;
  return {
      {"StripsEveryTexFileAndKeepsTheRest",
       {File("notes.txt", markers), File("a.tex", source),
        File("b.tex", "x\r\n%<*private> one line %</private>\r\ny\n"), File("c.txt", source)},
       {{{{"notes.txt", "ignored-second-argument"}, ""}},
        {{"a.tex", Stripped()}, {"b.tex", "file:x\r\ny\r\n"}}},
       kSame},
      {"WithoutAnArgumentNothingHappens",
       {File("notes.txt", markers), File("a.tex", source)},
       {{{{}, ""}, {{""}, ""}, {{"", ""}, ""}}, {}},
       kSame},
      {"EmptyArgumentsBeforeTheMarkerFileAreSkipped",
       {File("notes.txt", markers), File("a.tex", source)},
       {{{{"", "notes.txt"}, ""}}, {{"a.tex", Stripped()}}},
       kSame},
      {"MissingMarkerFileOrDirectoryIsReportedAndNothingTouched",
       {File("a.tex", source), Dir("sub")},
       {{{{"nope.txt"}, "There is no file nope.txt\r\n"},
         {{"sub"}, "There is no file sub\r\n"},
         {{"sub/"}, "There is no file sub/\r\n"},
         {{"my notes.txt"}, "There is no file my notes.txt\r\n"}},
        {}},
       kSame},
      {"DanglingLinkAsMarkerFileIsReportedMissing",
       {File("a.tex", source), Link("dangling", "nowhere")},
       {{{{"dangling"}, "There is no file dangling\r\n"}}, {}},
       kNotOnWindows},
      {"MarkerFileNamedBareIsNotSwept",
       {File("m.tex", markers), File("a.tex", source)},
       {{{{"m.tex"}, ""}}, {{"a.tex", Stripped()}}},
       kSame},
      // Named any other way, the marker file is swept with its own markers:
      // its start line opens a block that its end line closes, which leaves
      // it empty.
      {"MarkerFileNamedWithADirectoryPartIsSwept",
       {File("m.tex", markers), File("a.tex", source)},
       {{{{"./m.tex"}, ""}}, {{"m.tex", "file:"}, {"a.tex", Stripped()}}},
       kSame},
      {"MarkerFileNamedByItsFullPathIsSwept",
       {File("m.tex", markers), File("a.tex", source)},
       {{{{"$DIR/m.tex"}, ""}}, {{"m.tex", "file:"}, {"a.tex", Stripped()}}},
       kSame},
      // Windows finds the file whatever the letter case of its name, but
      // the name still differs byte for byte from the one the sweep gives.
      {"MarkerFileNamedInOtherLetterCase",
       {File("m.tex", markers), File("a.tex", source)},
       {{{{"M.TEX"}, "There is no file M.TEX\r\n"}}, {}},
       {nullptr, Outcome{{{{"M.TEX"}, ""}}, {{"m.tex", "file:"}, {"a.tex", Stripped()}}}}},
      // Names that a wildcard search for "*.tex" also matches on Windows,
      // through their short aliases, are never sources.
      {"OnlyVisiblePlainTexFilesAreTouched",
       {File("notes.txt", markers), File(".hidden.tex", source), File("a.tex.bak", source),
        File("a.texx", source), File("longext.texinfo", source), File("x.TEXT", source),
        File("dot.tex.", source), File("tex", source), Dir("dir.tex"),
        File("dir.tex/inner.tex", source), File("UPPER.TEX", source), File("Mixed.Tex", source),
        File("c.tex.tex", source)},
       {{{{"notes.txt"}, ""}},
        {{"UPPER.TEX", Stripped()}, {"Mixed.Tex", Stripped()}, {"c.tex.tex", Stripped()}}},
       kSame},
      {"FifosAndLinksToNothingOrToADirectoryArePassedOver",
       {File("notes.txt", markers), Dir("dir.tex"), Fifo("pipe.tex"),
        Link("dangling.tex", "nowhere.tex"), Link("dirlink.tex", "dir.tex"), File("a.tex", source)},
       {{{{"notes.txt"}, ""}}, {{"a.tex", Stripped()}}},
       kNotOnWindows},
      // The hidden and system attributes are Windows' own; Linux knows only
      // the leading dot.
      {"HiddenAndSystemAttributesHideAFileOnWindows",
       {File("notes.txt", markers), WithAttributes(File("hidden.tex", source), "0x2"),
        WithAttributes(File("system.tex", source), "0x4"), File("a.tex", source)},
       {{{{"notes.txt"}, ""}},
        {{"a.tex", Stripped()}, {"hidden.tex", Stripped()}, {"system.tex", Stripped()}}},
       {nullptr, Outcome{{{{"notes.txt"}, ""}}, {{"a.tex", Stripped()}}}}},
      {"SymbolicLinkToAFileRewritesTheTargetAndStaysALink",
       {File("notes.txt", markers), Dir("real"), File("real/target.txt", source),
        Link("link.tex", "real/target.txt")},
       {{{{"notes.txt"}, ""}}, {{"real/target.txt", Stripped()}}},
       kNotOnWindows},
      {"NamesOutsideAsciiRoundTrip",
       {File("\xD0\xB7\xD0\xB0\xD0\xBC\xD0\xB5\xD1\x82\xD0\xBA\xD0\xB8.txt", markers),
        File("\xD0\xB6.tex", source), File("caf\xC3\xA9.tex", source)},
       {{{{"\xD0\xB7\xD0\xB0\xD0\xBC\xD0\xB5\xD1\x82\xD0\xBA\xD0\xB8.txt"}, ""}},
        {{"\xD0\xB6.tex", Stripped()}, {"caf\xC3\xA9.tex", Stripped()}}},
       kSame},
      // The source's own byte order mark is content and stays.
      {"MarkerFileWithByteOrderMarkStillMatches",
       {File("notes.txt", "\xEF\xBB\xBF" + markers), File("a.tex", "\xEF\xBB\xBF" + source)},
       {{{{"notes.txt"}, ""}}, {{"a.tex", std::string("file:\xEF\xBB\xBF") + kStripped}}},
       kSame},
      {"LineModelAndSecondRunChangesNothing",
       {File("notes.txt", "  BEGIN \t\r\nEND\r\nODD\n"),
        File("a.tex", std::string("\nx\r\ny\rz\r\r\nBEGIN\nEND\na\x1A"
                                  "b\nODD\nEND\ngone\n")),
        File("b.tex", std::string("keep\n\x1A"
                                  "cut\n")),
        File("c.tex", ""), File("d.tex", "\r")},
       {{{{"notes.txt"}, ""}, {{"notes.txt"}, ""}},
        {{"a.tex", std::string("file:\r\nx\r\nyz\r\na\x1A"
                               "b\r\n")},
         {"b.tex", "file:keep\r\n"},
         {"c.tex", "file:"},
         {"d.tex", "file:\r\n"}}},
       kSame},
      // The lone CR goes before the rule is applied, so the block's first
      // line is the start marker. The CR is squeezed out where the line
      // lies, and the bytes left there are those of the kept line after
      // the block: the file's old bytes must not stand in for that line.
      {"WholeLineDropsAMarkerThatALoneCRSplitBeforeALineEqualToWhatItLeaves",
       {File("notes.txt", markers),
        File("a.tex", "a\r\n%<*pri\rvate>\r\nsecret\r\n%</private>\r\n%<*private>>\r\n")},
       // The line the marker's split left, and the one that is not the
       // marker whole, are warned of at every run: they may be private.
       {{{{"--whole-line", "notes.txt"},
          "",
          "a.tex: warning: 1 line holds a start marker not matched: --dry-run "
          "names it\n"},
         {{"--whole-line", "notes.txt"},
          "",
          "a.tex: warning: 1 line holds a start marker not matched: --dry-run "
          "names it\n"}},
        {{"a.tex", "file:a\r\n%<*private>>\r\n"}}},
       kSame},
      // The marker file's path goes to the system whole and verbatim, so
      // that no limit of 260 characters applies to it.
      {"MarkerFilePathLongerThanWindowsTakes",
       DeepMarkerFile(),
       {{{{DeepMarkerPath()}, ""}}, {{"a.tex", Stripped()}}},
       kSame},
      // Names that Windows' own path rules read as devices are files of
      // their own, as they are on Linux.
      {"DeviceNamesAreFilesOfTheirOwn",
       {File("notes.txt", markers), File("con.tex", source), File("nul.tex", source),
        File("aux.tex", source), File("prn.tex", source), File("com1.tex", source),
        File("lpt1.tex", source), File("nul .tex", source), File("CON", source)},
       {{{{"notes.txt"}, ""}},
        {{"con.tex", Stripped()},
         {"nul.tex", Stripped()},
         {"aux.tex", Stripped()},
         {"prn.tex", Stripped()},
         {"com1.tex", Stripped()},
         {"lpt1.tex", Stripped()},
         {"nul .tex", Stripped()}}},
       kSame},
      // A trailing dot or space is part of the name: "m.tex." is no .tex
      // file, and opening it never opens "m.tex"; the marker file's name
      // counts as given too.
      {"TrailingDotsAndSpacesArePartOfTheName",
       {File("notes.txt", markers), File("m.tex", source), File("m.tex.", source),
        File("n.tex ", source), File("o.tex. ", source)},
       {{{{"notes.txt"}, ""}}, {{"m.tex", Stripped()}}},
       kSame},
      {"MarkerFileNamedWithATrailingDotOrSpaceIsAnotherName",
       {File("notes.txt", markers), File("a.tex", source)},
       {{{{"notes.txt."}, "There is no file notes.txt.\r\n"},
         {{"notes.txt "}, "There is no file notes.txt \r\n"}},
        {}},
       kSame},
      // Past 259 characters of working directory and name, and a name of
      // more bytes of UTF-8 than characters.
      {"LongNamesAreSwept",
       {File("notes.txt", markers), File(std::string(240, 'l') + ".tex", source),
        File(Repeat("\xD0\xB6", 120) + ".tex", source)},
       {{{{"notes.txt"}, ""}},
        {{std::string(240, 'l') + ".tex", Stripped()},
         {Repeat("\xD0\xB6", 120) + ".tex", Stripped()}}},
       kSame},
      // Beyond the basic plane (UTF-16 surrogate pairs) and outside every
      // ANSI code page, in the listing, the command line and the report.
      {"NamesBeyondTheBasicPlaneRoundTrip",
       {File("\xF0\x9F\x93\x9D.txt", markers), File("\xF0\x9F\x93\x9D.tex", source),
        File("\xE6\x97\xA5\xE6\x9C\xAC.tex", source)},
       {{{{"\xF0\x9F\x93\x9D.txt"}, ""}},
        {{"\xF0\x9F\x93\x9D.tex", Stripped()}, {"\xE6\x97\xA5\xE6\x9C\xAC.tex", Stripped()}}},
       kSame},
      // The report shows the name as it was given, in UTF-8 bytes.
      {"MissingMarkerFileNamedBeyondTheBasicPlaneIsReportedAsGiven",
       {File("a.tex", source)},
       {{{{"\xF0\x9F\x93\x9D.txt"}, "There is no file \xF0\x9F\x93\x9D.txt\r\n"}}, {}},
       kSame},
      {"NoTexFilesIsASuccess", {File("notes.txt", markers)}, {{{{"notes.txt"}, ""}}, {}}, kSame},
  };
}

class CommandTableTest : public CommandTest, public ::testing::WithParamInterface<Case> {
 protected:
  // The table carries its own Windows column.
  void SetUp() override {}

  void Make(const Given& given) {
    const std::string path = dir_ / given.name;
    switch (given.kind) {
      case Given::kFile:
        WriteFile(path, given.bytes);
        break;
      case Given::kDir:
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
        break;
      case Given::kFifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
        break;
      case Given::kLink:
        ASSERT_EQ(symlink(given.bytes.c_str(), path.c_str()), 0) << path;
        break;
    }
    if (given.attributes != nullptr) {
      ASSERT_EQ(setxattr(path.c_str(), "user.DOSATTRIB", given.attributes,
                         std::strlen(given.attributes), 0),
                0)
          << "this file system keeps no extended attributes: " << path;
    }
  }

  std::string Expand(const std::string& arg) const {
    const std::string::size_type at = arg.find("$DIR");
    return at == std::string::npos ? arg : arg.substr(0, at) + dir_.path() + arg.substr(at + 4);
  }
};

TEST_P(CommandTableTest, Case) {
  const Case& c = GetParam();
  if (OnWindows() && c.windows.skip != nullptr) {
    GTEST_SKIP() << "not against texsnip.exe: " << c.windows.skip;
  }
  const Outcome& outcome = OnWindows() && c.windows.differs ? *c.windows.differs : c.outcome;
  for (const Given& given : c.given) {
    Make(given);
    if (HasFatalFailure()) return;
  }
  DirState expected = State();
  for (const auto& [name, value] : outcome.changed) {
    ASSERT_EQ(expected.count(name), 1u) << "no entry " << name << " to change";
    expected[name] = value;
  }
  for (const Invocation& run : outcome.runs) {
    std::vector<std::string> args;
    for (const std::string& arg : run.args) args.push_back(Expand(arg));
    const RunResult result = Run(args);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, Expand(run.out));
    EXPECT_EQ(result.err, Printed(run.err));
    // Every run leaves the same state: a second run over the command's own
    // output changes no byte.
    EXPECT_EQ(State(), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Golden, CommandTableTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(CommandTest, ManyFiles) {
  Write("notes.txt", kMarkers);
  for (int i = 0; i < 300; ++i) {
    Write("f" + std::to_string(i) + ".tex", std::to_string(i) + "\n" + kSource);
  }
  ExpectQuietSuccess(Run({"notes.txt"}));
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(Read("f" + std::to_string(i) + ".tex"), std::to_string(i) + "\r\n" + kStripped) << i;
  }
}

// The one exception to a second run changing nothing: a lone CR shields a
// Ctrl-Z behind it from ending the text, and the rewrite drops the CR, so
// the Ctrl-Z then starts a line and a second run ends the text there.
TEST_F(CommandTest, SecondRunEndsTheTextAtACtrlZThatALoneCRShielded) {
  Write("notes.txt", kMarkers);
  Write("a.tex", std::string("x\n\r\x1A"
                             "y\n"));
  ExpectQuietSuccess(Run({"notes.txt"}));
  EXPECT_EQ(Read("a.tex"), std::string("x\r\n\x1A"
                                       "y\r\n"));
  ExpectQuietSuccess(Run({"notes.txt"}));
  EXPECT_EQ(Read("a.tex"), "x\r\n");
}

// A working directory whose absolute name is longer than the system takes
// as a path is still listed, as itself. No path named here is too long:
// the tree is made, and entered, one component at a time.
TEST_F(CommandTest, WorkingDirectoryWithAnOverlongNameIsSwept) {
  const std::string component(200, 'd');
  std::string deep = dir_.path();
  int fd = open(deep.c_str(), O_RDONLY | O_DIRECTORY);
  for (int depth = 0; depth < 25 && fd >= 0; ++depth) {
    ASSERT_EQ(mkdirat(fd, component.c_str(), 0755), 0) << depth;
    const int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
    deep += "/" + component;
  }
  ASSERT_GE(fd, 0);
  ASSERT_GT(deep.size(), 4096u);
  const auto put = [fd](const char* name, const std::string& bytes) {
    const int file = openat(fd, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(file);
  };
  put("notes.txt", kMarkers);
  put("a.tex", kSource);
  RunOptions options = Options({"notes.txt"});
  options.cwd = deep;
  ExpectQuietSuccess(RunBinary(options));
  std::string stripped(100, '\0');
  const int file = openat(fd, "a.tex", O_RDONLY);
  ASSERT_GE(file, 0);
  stripped.resize(static_cast<std::size_t>(read(file, &stripped[0], stripped.size())));
  close(file);
  close(fd);
  EXPECT_EQ(stripped, kStripped);
}

}  // namespace
}  // namespace testing_support
