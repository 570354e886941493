// Whole-command cases: each builds a working directory, runs the built
// command there and compares every file's bytes, standard output and the
// exit status exactly.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/command_fixture.h"

namespace testing_support {
namespace {

TEST_F(CommandTest, StripsEveryTexFileAndKeepsTheRest) {
  Write("notes.txt", kMarkers);
  Write("a.tex", kSource);
  Write("b.tex", "x\r\n%<*private> one line %</private>\r\ny\n");
  Write("c.txt", kSource);
  ExpectQuietSuccess(Run({"notes.txt", "ignored-second-argument"}));
  EXPECT_EQ(State(), (DirState{{"notes.txt", std::string("file:") + kMarkers},
                               {"a.tex", std::string("file:") + kStripped},
                               {"b.tex", "file:x\r\ny\r\n"},
                               {"c.txt", std::string("file:") + kSource}}));
}

TEST_F(CommandTest, WithoutAnArgumentNothingHappens) {
  Write("notes.txt", kMarkers);
  Write("a.tex", kSource);
  const DirState before = State();
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {""}, {"", ""}}) {
    ExpectQuietSuccess(Run(args));
    EXPECT_EQ(State(), before);
  }
}

TEST_F(CommandTest, EmptyArgumentsBeforeTheMarkerFileAreSkipped) {
  Write("notes.txt", kMarkers);
  Write("a.tex", kSource);
  ExpectQuietSuccess(Run({"", "notes.txt"}));
  EXPECT_EQ(Read("a.tex"), kStripped);
}

TEST_F(CommandTest, MissingMarkerFileOrDirectoryIsReportedAndNothingTouched) {
  Write("a.tex", kSource);
  ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("nowhere", (dir_ / "dangling").c_str()), 0);
  const DirState before = State();
  for (const std::string name : {"nope.txt", "sub", "sub/", "dangling", "my notes.txt"}) {
    const RunResult result = Run({name});
    EXPECT_EQ(result.status, 0) << name;
    EXPECT_EQ(result.out, "There is no file " + name + "\r\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(State(), before);
  }
}

TEST_F(CommandTest, MarkerFileNamedBareIsNotSwept) {
  Write("m.tex", kMarkers);
  Write("a.tex", kSource);
  ExpectQuietSuccess(Run({"m.tex"}));
  EXPECT_EQ(Read("m.tex"), kMarkers);
  EXPECT_EQ(Read("a.tex"), kStripped);
}

TEST_F(CommandTest, MarkerFileNamedAnyOtherWayIsSweptWithItsOwnMarkers) {
  // Its own start line opens a block that its own end line closes, which
  // leaves it empty.
  for (const std::string& name : std::vector<std::string>{"./m.tex", dir_ / "m.tex"}) {
    Write("m.tex", kMarkers);
    Write("a.tex", kSource);
    ExpectQuietSuccess(Run({name}));
    EXPECT_EQ(Read("m.tex"), "") << name;
    EXPECT_EQ(Read("a.tex"), kStripped) << name;
  }
}

TEST_F(CommandTest, OnlyVisiblePlainTexFilesAreTouched) {
  Write("notes.txt", kMarkers);
  Write(".hidden.tex", kSource);
  Write("a.tex.bak", kSource);
  Write("a.texx", kSource);
  Write("tex", kSource);
  ASSERT_EQ(mkdir((dir_ / "dir.tex").c_str(), 0755), 0);
  Write("dir.tex/inner.tex", kSource);
  ASSERT_EQ(mkfifo((dir_ / "pipe.tex").c_str(), 0644), 0);
  ASSERT_EQ(symlink("nowhere.tex", (dir_ / "dangling.tex").c_str()), 0);
  ASSERT_EQ(symlink("dir.tex", (dir_ / "dirlink.tex").c_str()), 0);
  const DirState before = State();
  Write("UPPER.TEX", kSource);
  Write("Mixed.Tex", kSource);
  ExpectQuietSuccess(Run({"notes.txt"}));
  DirState expected = before;
  expected["UPPER.TEX"] = std::string("file:") + kStripped;
  expected["Mixed.Tex"] = std::string("file:") + kStripped;
  EXPECT_EQ(State(), expected);
}

TEST_F(CommandTest, SymbolicLinkToAFileRewritesTheTargetAndStaysALink) {
  Write("notes.txt", kMarkers);
  ASSERT_EQ(mkdir((dir_ / "real").c_str(), 0755), 0);
  Write("real/target.txt", kSource);
  ASSERT_EQ(symlink("real/target.txt", (dir_ / "link.tex").c_str()), 0);
  ExpectQuietSuccess(Run({"notes.txt"}));
  EXPECT_EQ(State(), (DirState{{"notes.txt", std::string("file:") + kMarkers},
                               {"real", "dir"},
                               {"real/target.txt", std::string("file:") + kStripped},
                               {"link.tex", "link:real/target.txt"}}));
}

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

TEST_F(CommandTest, MarkerFileWithByteOrderMarkStillMatches) {
  Write("notes.txt", std::string("\xEF\xBB\xBF") + kMarkers);
  Write("a.tex", std::string("\xEF\xBB\xBF") + kSource);
  ExpectQuietSuccess(Run({"notes.txt"}));
  // The source's own byte order mark is content and stays.
  EXPECT_EQ(Read("a.tex"), std::string("\xEF\xBB\xBF") + kStripped);
}

TEST_F(CommandTest, LineModelAndSecondRunChangesNothing) {
  Write("notes.txt", "  BEGIN \t\r\nEND\r\nODD\n");
  Write("a.tex", std::string("\nx\r\ny\rz\r\r\nBEGIN\nEND\na\x1A"
                             "b\nODD\nEND\ngone\n"));
  Write("b.tex", std::string("keep\n\x1A"
                             "cut\n"));
  Write("c.tex", "");
  Write("d.tex", "\r");
  ExpectQuietSuccess(Run({"notes.txt"}));
  const DirState once = State();
  EXPECT_EQ(once.at("a.tex"), std::string("file:\r\nx\r\nyz\r\na\x1A"
                                          "b\r\n"));
  EXPECT_EQ(once.at("b.tex"), "file:keep\r\n");
  EXPECT_EQ(once.at("c.tex"), "file:");
  EXPECT_EQ(once.at("d.tex"), "file:\r\n");
  ExpectQuietSuccess(Run({"notes.txt"}));
  EXPECT_EQ(State(), once);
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

TEST_F(CommandTest, NoTexFilesIsASuccess) {
  Write("notes.txt", kMarkers);
  const DirState before = State();
  ExpectQuietSuccess(Run({"notes.txt"}));
  EXPECT_EQ(State(), before);
}

}  // namespace
}  // namespace testing_support
