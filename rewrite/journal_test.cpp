#include "rewrite/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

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

  // The journal a run leaves when it dies with a.tex half rewritten to
  // `new_bytes`: its journal and file closed, as an ended process's are.
  // With `mark`, the file carries the journal's mark, as it does once its
  // overwrite has begun.
  std::string CrashAfterJournal(const std::string& new_bytes = kNew, bool mark = false) {
    platform::File file;
    EXPECT_EQ(file.OpenExisting("a.tex"), 0);
    Journal journal;
    journal.Begin("a.tex", file);
    journal.Append(new_bytes.data(), new_bytes.size());
    journal.Seal();
    if (mark) {
      EXPECT_EQ(journal.MarkFile(file, "a.tex"), 0);
    }
    return JournalName();
  }
  void Recover() { RecoverJournals(".", {"a.tex"}, platform::FileKey{}, LockWait{}); }
  // Recover, which must fail and name the journal.
  void ExpectUnfinished(const std::string& journal) {
    try {
      Recover();
      ADD_FAILURE() << "no error raised";
    } catch (const textlines::EJournalError& e) {
      EXPECT_EQ(e.Message(), "Cannot finish journal " + journal);
    }
    EXPECT_EQ(JournalName(), journal);
  }
  // Changes the journal's bytes through the journal itself, so that it
  // keeps the owner, mode and list of rights its run gave it.
  static void Overwrite(const std::string& journal, const std::string& bytes) {
    platform::File file;
    ASSERT_EQ(file.OpenExisting(journal), 0);
    ASSERT_EQ(file.Truncate(0), 0);
    ASSERT_EQ(file.WriteAt(bytes.data(), bytes.size(), 0), 0);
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
    Recover();
    EXPECT_EQ(ReadFile("a.tex"), c.expected);
    EXPECT_EQ(JournalName(), "");
  }
}

// A file that grows in its rewrite may, after a power cut, hold its old
// bytes and then zeros up to the new size: the size reached the disk, the
// new bytes did not. That is an overwrite that did not land, and the old
// bytes go back; zeros where old bytes were are damage, and stay.
TEST_F(JournalTest, ZerosWhereAGrowingRewriteDidNotLandPutTheOldBytesBack) {
  const std::string old_bytes = "a\nb\n";
  const std::string new_bytes = "a\r\nb\r\nand more text of the new file\r\n";
  const struct {
    const char* label;
    std::string file_after_crash;
    bool recovered;
  } cases[] = {
      {"old bytes and zeros up to the new size",
       old_bytes + std::string(new_bytes.size() - old_bytes.size(), '\0'), true},
      {"new bytes in part, zeros after them",
       new_bytes.substr(0, 9) + std::string(new_bytes.size() - 9, '\0'), true},
      {"zeros inside the old bytes", std::string("\0\nb\n") + std::string(4, '\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile("a.tex", old_bytes);
    const std::string name = CrashAfterJournal(new_bytes);
    WriteFile("a.tex", c.file_after_crash);
    if (c.recovered) {
      Recover();
      EXPECT_EQ(ReadFile("a.tex"), old_bytes);
      EXPECT_EQ(JournalName(), "");
    } else {
      ExpectUnfinished(name);
      EXPECT_EQ(ReadFile("a.tex"), c.file_after_crash);
      ASSERT_EQ(unlink(name.c_str()), 0);
    }
  }
}

TEST_F(JournalTest, AnIncompleteJournalTouchesNothing) {
  // A journal is sealed and flushed before its file is touched, so one cut
  // short, or never sealed, says the file was never overwritten.
  const auto cut_by_one = [](const std::string& bytes) {
    return bytes.substr(0, bytes.size() - 1);
  };
  const auto magic_only = [](const std::string& bytes) { return bytes.substr(0, 10); };
  const auto empty = [](const std::string&) { return std::string(); };
  const auto unsealed = [](const std::string& bytes) {
    std::string cut = bytes.substr(0, bytes.size() - 8);
    return cut.replace(16 + 24, 8, std::string(8, '\xFF'));
  };
  for (const auto& incomplete : std::vector<std::function<std::string(const std::string&)>>{
           cut_by_one, magic_only, empty, unsealed}) {
    WriteFile("a.tex", kOld);
    const std::string journal = CrashAfterJournal();
    Overwrite(journal, incomplete(ReadFile(journal)));
    WriteFile("a.tex", "whatever the file holds now");
    Recover();
    EXPECT_EQ(ReadFile("a.tex"), "whatever the file holds now");
    EXPECT_EQ(JournalName(), "");
  }
}

// A power cut can keep a journal's size and lose its first block, and
// with it the name of its file. The file is marked only once the journal
// is whole on the disk, so where no file is marked with it, none was
// touched and it goes; where one is, or a mark cannot be read, it stays
// and the run stops. On main before this such a journal was passed over
// for ever, holding a file's old bytes with their private blocks.
TEST_F(JournalTest, AJournalThatStartsWithZerosGoesOnlyWhereNoFileIsMarkedWithIt) {
  struct Case {
    const char* label;
    bool mark;               // the file carries this journal's mark
    const char* other_mark;  // or this one, put on by hand
    bool stays;
  };
  const Case cases[] = {
      {"no file is marked", false, nullptr, false},
      {"the file is marked with it", true, nullptr, true},
      {"the file is marked with another journal", false, "texsnip journal 1 2 /elsewhere/j", false},
      {"the file carries a mark that names none", false, "texsnip: no journal", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile("a.tex", kOld);
    const std::string journal = CrashAfterJournal(kNew, c.mark);
    if (c.other_mark != nullptr) {
      platform::File file;
      ASSERT_EQ(file.OpenExisting("a.tex"), 0);
      ASSERT_EQ(file.SetMark("a.tex", c.other_mark), 0);
    }
    const std::string bytes = ReadFile(journal);
    Overwrite(journal, std::string(std::min<std::size_t>(bytes.size(), 4096), '\0') +
                           bytes.substr(std::min<std::size_t>(bytes.size(), 4096)));
    const std::string file_bytes = ReadFile("a.tex");
    if (c.stays) {
      ExpectUnfinished(journal);
    } else {
      Recover();
      EXPECT_EQ(JournalName(), "");
    }
    EXPECT_EQ(ReadFile("a.tex"), file_bytes);
    platform::File file;
    ASSERT_EQ(file.OpenExisting("a.tex"), 0);
    ASSERT_EQ(file.ClearMark("a.tex"), 0);
    ASSERT_EQ(file.Close(), 0);
    if (c.stays) {
      ASSERT_EQ(std::remove(journal.c_str()), 0);
    }
  }
}

// Only a whole journal may put old bytes back. One whose old bytes were
// damaged since, over a file the crash left torn, would write the damage
// into the file: it stays, with the file, and the run names it.
TEST_F(JournalTest, ADamagedJournalPutsNothingBack) {
  const std::string journal = CrashAfterJournal();
  std::string bytes = ReadFile(journal);
  const std::string::size_type first_old = bytes.find(kOld);
  ASSERT_NE(first_old, std::string::npos);
  bytes[first_old] ^= 0x20;
  Overwrite(journal, bytes);
  const std::string torn = std::string(kNew) + (kOld + std::strlen(kNew));
  WriteFile("a.tex", torn);
  ExpectUnfinished(journal);
  EXPECT_EQ(ReadFile("a.tex"), torn);
}

TEST_F(JournalTest, AFileChangedSinceKeepsItsJournalAndFailsTheRun) {
  const std::string journal = CrashAfterJournal();
  // Bytes of neither version: someone wrote the file after the crash.
  WriteFile("a.tex", "an edit made after the crash, longer than either version was");
  ExpectUnfinished(journal);
  EXPECT_EQ(ReadFile("a.tex"), "an edit made after the crash, longer than either version was");
  // Another file under the same name: the old bytes are not its own.
  ASSERT_EQ(unlink("a.tex"), 0);
  WriteFile("a.tex", "another file");
  ExpectUnfinished(journal);
  EXPECT_EQ(ReadFile("a.tex"), "another file");
  // And none at all: the journal names no source now.
  ASSERT_EQ(unlink("a.tex"), 0);
  ExpectUnfinished(journal);
}

// A crash right after the file was whole, before its journal was removed,
// must not let a later edit that cuts the file look like a half-done
// rewrite: the journal is emptied first, and an empty one puts nothing back.
TEST_F(JournalTest, AnEditAfterACrashAtTheJournalsRemovalIsKept) {
  const char grown_old[] = "a\nb\nc\nd\n";
  const char grown_new[] = "a\r\nb\r\nc\r\nd\r\n";
  WriteFile("a.tex", grown_old);
  platform::File file;
  ASSERT_EQ(file.OpenExisting("a.tex"), 0);
  {
    Journal journal;
    journal.Begin("a.tex", file);
    journal.Append(grown_new, std::strlen(grown_new));
    journal.Seal();
    ASSERT_EQ(journal.WriteNew(file), 0);
    ASSERT_EQ(file.Truncate(journal.NewSize()), 0);
    ASSERT_EQ(journal.Clear(), 0);
    // The crash: the journal is never removed.
  }
  file.Close();
  ASSERT_NE(JournalName(), "");
  // The user cuts the last line; what is left is new bytes, of a size
  // between the old and the new.
  const std::string cut = std::string(grown_new).substr(0, std::strlen(grown_new) - 3);
  WriteFile("a.tex", cut);
  Recover();
  EXPECT_EQ(ReadFile("a.tex"), cut);
  EXPECT_EQ(JournalName(), "");
}

// The bytes stream through the journal in steps: a file of several steps,
// with a torn page in the middle, comes back whole.
TEST_F(JournalTest, ALargeFileIsPutBackWhole) {
  std::string old_bytes;
  for (int i = 0; old_bytes.size() < (std::size_t{3} << 20) + 12345; ++i) {
    old_bytes += "old line " + std::to_string(i) + "\r\n";
  }
  std::string new_bytes = old_bytes.substr(0, old_bytes.size() / 2);
  WriteFile("a.tex", old_bytes);
  platform::File file;
  ASSERT_EQ(file.OpenExisting("a.tex"), 0);
  {
    Journal journal;
    journal.Begin("a.tex", file);
    journal.Append(new_bytes.data(), new_bytes.size());
    journal.Seal();
  }
  file.Close();
  std::string torn = old_bytes;
  torn.replace(std::size_t{1} << 20, 4096, new_bytes.substr(std::size_t{1} << 20, 4096));
  WriteFile("a.tex", torn);
  Recover();
  const std::string after = ReadFile("a.tex");
  ASSERT_EQ(after.size(), old_bytes.size());
  EXPECT_TRUE(after == old_bytes);
  EXPECT_EQ(JournalName(), "");
}

TEST_F(JournalTest, AJournalIsRemovedOnceTheRewriteIsDone) {
  platform::File file;
  ASSERT_EQ(file.OpenExisting("a.tex"), 0);
  Journal journal;
  journal.Begin("a.tex", file);
  journal.Append(kNew, std::strlen(kNew));
  journal.Seal();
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
