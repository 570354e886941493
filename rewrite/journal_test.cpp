#include "rewrite/journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "tests/temp_dir.h"
#include "textlines/errors.h"

namespace rewrite {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

const char kOld[] = "old line one\r\nold line two\r\nold line three\r\n";
const char kNew[] = "new line\r\n";

// Journals live in the working directory, so each test runs in a scratch
// one (every test is a process of its own under ctest).
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    WriteFile("a.tex", kOld);
  }
  void TearDown() override { ASSERT_EQ(chdir(previous_), 0); }

  // The journal a run leaves when it dies with a.tex half rewritten.
  std::string CrashAfterJournal() {
    platform::File file;
    EXPECT_EQ(file.OpenExisting("a.tex"), 0);
    Journal journal;
    EXPECT_TRUE(journal.Begin("a.tex", file, kOld, kNew));
    journal.Keep();
    return JournalName();
  }
  std::string JournalName() {
    std::string found;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(kJournalPrefix, 0) == 0) found = name;
    }
    return found;
  }

  TempDir dir_;
  char previous_[4096] = {};
};

TEST_F(JournalTest, TheNextRunPutsBackWhatACrashLeftHalfDone) {
  struct Case {
    const char* label;
    std::string file_after_crash;
    std::string expected;
  };
  const std::string torn = std::string(kNew) + (kOld + std::strlen(kNew));
  const Case cases[] = {
      {"crash before the overwrite", kOld, kOld},
      {"new bytes over the old tail", torn, kOld},
      {"part of the new bytes written", std::string(kNew, 5) + (kOld + 5), kOld},
      {"new bytes complete", kNew, kNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile("a.tex", kOld);
    const std::string journal = CrashAfterJournal();
    ASSERT_FALSE(journal.empty());
    WriteFile("a.tex", c.file_after_crash);
    RecoverJournals(".");
    EXPECT_EQ(ReadFile("a.tex"), c.expected);
    EXPECT_EQ(JournalName(), "");
  }
}

TEST_F(JournalTest, AnIncompleteJournalTouchesNothing) {
  // A journal is complete before its file is touched, so one cut short or
  // damaged says the file was never overwritten.
  const std::string journal = CrashAfterJournal();
  const std::string bytes = ReadFile(journal);
  for (const std::string& damaged :
       {bytes.substr(0, bytes.size() - 1), bytes.substr(0, 10), std::string(),
        bytes.substr(0, bytes.size() - 9) + "X" + bytes.substr(bytes.size() - 8)}) {
    WriteFile(journal, damaged);
    WriteFile("a.tex", "whatever the file holds now");
    RecoverJournals(".");
    EXPECT_EQ(ReadFile("a.tex"), "whatever the file holds now");
    EXPECT_EQ(JournalName(), "");
  }
}

TEST_F(JournalTest, AFileReplacedSinceIsLeftAloneAndSoIsItsJournal) {
  const std::string journal = CrashAfterJournal();
  // Another file under the same name: the old bytes are not its own.
  ASSERT_EQ(unlink("a.tex"), 0);
  WriteFile("a.tex", "another file");
  RecoverJournals(".");
  EXPECT_EQ(ReadFile("a.tex"), "another file");
  EXPECT_EQ(JournalName(), journal);
  // And none at all.
  ASSERT_EQ(unlink("a.tex"), 0);
  RecoverJournals(".");
  EXPECT_FALSE(std::filesystem::exists("a.tex"));
  EXPECT_EQ(JournalName(), journal);
}

TEST_F(JournalTest, AJournalIsRemovedOnceTheRewriteIsDone) {
  platform::File file;
  ASSERT_EQ(file.OpenExisting("a.tex"), 0);
  Journal journal;
  ASSERT_TRUE(journal.Begin("a.tex", file, kOld, kNew));
  const std::string name = JournalName();
  ASSERT_FALSE(name.empty());
  EXPECT_NE(name.substr(name.size() - 4), ".tex");
  // Windows keeps who may open it in the file's list of rights, which the
  // platform layer's own tests check; the permission bits show only the
  // read-only attribute there.
  if (!TEXSNIP_ON_WINDOWS) {
    EXPECT_EQ(std::filesystem::status(name).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  EXPECT_TRUE(journal.Remove());
  EXPECT_EQ(JournalName(), "");
}

}  // namespace
}  // namespace rewrite
