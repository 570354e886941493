// Which symbolic links a sweep follows. Another user who may write the
// directory (a shared one, or a sticky one where the system's own check of
// links is off) could otherwise plant `x.tex -> ~/.bashrc` and have the
// victim's run rewrite it. A link is followed when the user the command
// runs as owns it, or when the file it leads to lies in the tree being
// swept; any other is passed over, not read, named on standard error by
// every run that looks and by --verbose, and a check cannot pass while one
// is left. A
// link swapped between that judgment and the open of the source is not
// followed either.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/command_fixture.h"
#include "tests/syscall_trace.h"

namespace testing_support {
namespace {

constexpr uid_t kNobody = 65534;

// The file another user wants rewritten: it holds a block, so a run that
// followed the link would change it.
const char kVictim[] = "export PATH=$HOME/bin:$PATH\n%<*private>\nalias ls=rm\n%</private>\n";
const char kVictimStripped[] = "export PATH=$HOME/bin:$PATH\r\n";

std::string Warning(const std::string& shown) {
  return Printed(shown +
                 ": warning: link not followed: owned by another user and leads outside the "
                 "tree\n");
}

class LinkTrustTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (IsSkipped()) return;
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
    Write("notes.txt", kMarkers);
    WriteFile(victim_ / "bashrc", kVictim);
  }

  // Makes the link `name` (from the working directory) with the text `to`,
  // owned by `owner`.
  void Link(const std::string& name, const std::string& to, uid_t owner) const {
    const std::string path = dir_ / name;
    ASSERT_EQ(symlink(to.c_str(), path.c_str()), 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path << ": " << std::strerror(errno);
  }

  std::string Victim() const { return victim_ / "bashrc"; }

  TempDir victim_;
};

// The user's own directory, where root runs the command: the link is the
// directory owner's, which the system's rule for sticky directories would
// trust. In every mode the link is passed over and its target keeps its
// bytes; only a plain run says nothing. A check, which has not read what
// the link leads to, cannot call the tree clean: it fails.
TEST_F(LinkTrustTest, AnotherUsersLinkOutOfTheTreeIsPassedOverInEveryMode) {
  if (IsSkipped()) return;
  Write("a.tex", kStripped);
  ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0755), 0);
  Link("x.tex", Victim(), kNobody);
  Link("sub/y.tex", Victim(), kNobody);
  GiveToNobody(dir_.path());
  const DirState before = State();
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } runs[] = {
      {{"notes.txt"}, 0, "", ""},
      {{"--verbose", "notes.txt"}, 0, "", Warning("x.tex")},
      {{"-n", "notes.txt"}, 0, "", Warning("x.tex")},
      {{"--diff", "notes.txt"}, 0, "", Warning("x.tex")},
      {{"--check", "notes.txt"}, 1, "", Warning("x.tex")},
      {{"-r", "notes.txt"}, 0, "", ""},
      {{"-r", "--check", "notes.txt"}, 1, "", Warning("x.tex") + Warning("sub/y.tex")},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(::testing::PrintToString(run.args));
    const RunResult result = Run(run.args);
    EXPECT_EQ(result.status, run.status);
    EXPECT_EQ(result.out, run.out);
    EXPECT_EQ(BeforeSummary(result.err), run.err);
    EXPECT_EQ(ReadFile(Victim()), kVictim);
    EXPECT_EQ(State(), before);
  }
}

// Whose link it is and where its target lies, fully resolved, decide;
// without -r the tree is the working directory alone.
TEST_F(LinkTrustTest, LinkIsFollowedWhenItIsTheUsersOwnOrLeadsIntoTheTree) {
  if (IsSkipped()) return;
  const std::string outside = Victim();
  const std::string top = dir_ / "t.txt";
  const std::string below = dir_ / "sub/t.txt";
  const struct {
    const char* label;
    const char* link;
    std::string to;      // the link's text
    std::string target;  // the file it leads to in the end
    bool ours;
    bool recursive;
    bool followed;
  } cases[] = {
      {"ours, out of the tree", "x.tex", outside, outside, true, false, true},
      {"another's, beside it", "x.tex", "t.txt", top, false, false, true},
      {"another's, out of the tree and back in", "x.tex", dir_ / "sub/../t.txt", top, false, false,
       true},
      {"another's, into a subdirectory", "x.tex", "sub/t.txt", below, false, false, false},
      {"another's, into a subdirectory under -r", "x.tex", "sub/t.txt", below, false, true, true},
      {"another's, from a subdirectory to the top under -r", "sub/x.tex", "../t.txt", top, false,
       true, true},
      {"another's, through a link of ours that leads out", "x.tex", "hop.txt", outside, false,
       false, false},
      {"another's, out of the tree under -r", "x.tex", outside, outside, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir_ / "sub");
    for (const char* name : {"x.tex", "hop.txt"}) std::remove((dir_ / name).c_str());
    ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0755), 0);
    Write("t.txt", kSource);
    Write("sub/t.txt", kSource);
    WriteFile(outside, kVictim);
    Link("hop.txt", outside, 0);
    Link(c.link, c.to, c.ours ? 0 : kNobody);
    const std::string old_bytes = ReadFile(c.target);
    std::vector<std::string> args = {"notes.txt"};
    if (c.recursive) args.insert(args.begin(), "-r");
    ExpectQuietSuccess(Run(args));
    const std::string stripped = c.target == outside ? kVictimStripped : kStripped;
    EXPECT_EQ(ReadFile(c.target), c.followed ? stripped : old_bytes);
    struct stat st;
    ASSERT_EQ(lstat((dir_ / c.link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
  }
}

// The run judges a link, or lists a plain file, and then opens the source;
// in between the other user puts a link out of the tree in its place. The
// run is held by strace right before that open while the test swaps the
// entry, and must then pass the source over.
TEST_F(LinkTrustTest, LinkSwappedInBeforeTheOpenIsNotFollowed) {
  if (IsSkipped()) return;
  if (!StraceWorks()) GTEST_SKIP() << "needs strace, which is missing or cannot trace here";
  const struct {
    const char* label;
    bool link;  // else a plain file
  } cases[] = {{"a link into the tree", true}, {"a plain file", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::remove((dir_ / "x.tex").c_str());
    Write("t.txt", kSource);
    if (c.link) {
      Link("x.tex", "t.txt", kNobody);
    } else {
      Write("x.tex", kSource);
    }
    const std::string trace = dir_.path() + "-trace";
    RunResult traced;
    const std::vector<TracedCall> calls =
        TraceCommandCalls(Options({"notes.txt"}), {}, trace, &traced);
    unlink(trace.c_str());
    ExpectQuietSuccess(traced);
    // The call before the open that reads the source, which a judgment of
    // the link does not make: that one does not wait for a pipe's writer.
    std::size_t open = 0;
    while (open < calls.size() && !(calls[open].name == "openat" &&
                                    calls[open].line.find("\"x.tex\"") != std::string::npos &&
                                    calls[open].line.find("O_NONBLOCK") != std::string::npos)) {
      ++open;
    }
    ASSERT_LT(open, calls.size()) << "the run never opened x.tex";
    ASSERT_GT(open, 0u);
    const TracedCall& before = calls[open - 1];

    Write("t.txt", kSource);
    std::remove((dir_ / "x.tex").c_str());
    if (c.link) {
      Link("x.tex", "t.txt", kNobody);
    } else {
      Write("x.tex", kSource);
    }
    HeldRun run(Options({"notes.txt"}), before.name + ":when=" + std::to_string(before.occurrence),
                trace);
    ASSERT_TRUE(run.WaitUntilHeld()) << "the run ended before " << before.line;
    ASSERT_EQ(unlink((dir_ / "x.tex").c_str()), 0);
    Link("x.tex", Victim(), kNobody);
    ExpectQuietSuccess(run.Finish());
    unlink(trace.c_str());
    EXPECT_EQ(ReadFile(Victim()), kVictim);
    if (c.link) {
      EXPECT_EQ(Read("t.txt"), kSource);
    }
  }
}

}  // namespace
}  // namespace testing_support
