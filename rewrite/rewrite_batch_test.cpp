// The rewrite batch: whole files, old or new, whatever another program does
// to them meanwhile.

#include "rewrite/rewrite_batch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "platform/platform.h"
#include "tests/line_list.h"
#include "tests/temp_dir.h"
#include "textlines/errors.h"

namespace rewrite {
namespace {

using testing_support::LineList;
using testing_support::LineListContent;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using testing_support::WriteLineList;

std::set<std::string> Names(const TempDir& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

platform::FileVersion VersionOf(const std::string& path) {
  platform::FileVersion version;
  EXPECT_EQ(platform::VersionOf(path, &version), 0) << path;
  return version;
}

// Begins the new content of `path`, made from the bytes it holds now.
void BeginFromNow(RewriteBatch& batch, const std::string& path) {
  batch.Begin(path);
  batch.ReplacesVersion(VersionOf(path));
}

// Whether a file is replaced by a rename or rewritten through itself (it
// has a second name), the new content starts with the old bytes it keeps.
TEST(RewriteBatchTest, KeptPrefixStartsTheNewContent) {
  for (const bool in_place : {false, true}) {
    for (const std::uint64_t kept : {0, 3, 10}) {
      TempDir dir;
      WriteFile(dir / "a.tex", "0123456789");
      if (in_place) {
        std::filesystem::create_hard_link(dir / "a.tex", dir / "other");
      }
      RewriteBatch batch;
      BeginFromNow(batch, dir / "a.tex");
      batch.KeepPrefix(kept);
      batch.Write("new", 3);
      batch.End();
      batch.Commit();
      EXPECT_EQ(ReadFile(dir / "a.tex"), std::string("0123456789").substr(0, kept) + "new")
          << (in_place ? "in place" : "renamed") << ", kept " << kept;
    }
  }
}

// What another program does to a file after texsnip has read it.
struct Edit {
  const char* name;
  std::function<void(const std::string& path)> apply;
  enum { kSameFile, kNewFile, kNoFile } leaves;
};

const Edit kEdits[] = {
    {"writes in place, same size", [](const std::string& path) { WriteFile(path, "edited\n"); },
     Edit::kSameFile},
    {"writes in place, longer",
     [](const std::string& path) { WriteFile(path, "edited at length\n"); }, Edit::kSameFile},
    {"saves a new file over it",
     [](const std::string& path) {
       WriteFile(path + ".new", "edited\n");
       std::filesystem::rename(path + ".new", path);
     },
     Edit::kNewFile},
    {"removes it", [](const std::string& path) { ASSERT_TRUE(std::filesystem::remove(path)); },
     Edit::kNoFile},
};

// An edit made after a file was read and before its new content replaces
// it survives; the commit fails there, the file before it stays rewritten
// and no temporary is left.
TEST(RewriteBatchTest, FileChangedAfterItWasReadIsNotReplaced) {
  for (const Edit& edit : kEdits) {
    for (const bool in_place : {false, true}) {
      // Windows lets no other program write, replace or remove a file that
      // the rewrite in place holds open, sharing reading alone, so there the
      // edit cannot come between.
      if (TEXSNIP_ON_WINDOWS && in_place) continue;
      const std::string label = std::string(edit.name) + (in_place ? ", in place" : ", renamed");
      TempDir dir;
      WriteFile(dir / "a.tex", "first\n");
      WriteFile(dir / "b.tex", "before\n");
      if (in_place) {
        std::filesystem::create_hard_link(dir / "b.tex", dir / "b-link");
      }
      const std::set<std::string> names = Names(dir);
      RewriteBatch batch;
      BeginFromNow(batch, dir / "a.tex");
      batch.Write("FIRST\r\n", 7);
      batch.End();
      BeginFromNow(batch, dir / "b.tex");
      batch.Write("BEFORE\r\n", 8);
      bool failed = false;
      try {
        // A rewrite in place happens as the content ends; a rename waits
        // for the commit.
        if (in_place) edit.apply(dir / "b.tex");
        batch.End();
        if (!in_place) edit.apply(dir / "b.tex");
        batch.Commit();
      } catch (const textlines::EWriteError&) {
        failed = true;
      }
      EXPECT_TRUE(failed) << label;
      EXPECT_EQ(ReadFile(dir / "a.tex"), "FIRST\r\n") << label;
      std::set<std::string> expected_names = names;
      if (edit.leaves == Edit::kNoFile) {
        EXPECT_FALSE(std::filesystem::exists(dir / "b.tex")) << label;
        expected_names.erase("b.tex");
      } else {
        EXPECT_EQ(ReadFile(dir / "b.tex").substr(0, 6), "edited") << label;
      }
      if (in_place) {
        // The other name shows the edit only where it went into the file
        // itself; in no case the content made from the old bytes.
        EXPECT_EQ(ReadFile(dir / "b-link"),
                  edit.leaves == Edit::kSameFile ? ReadFile(dir / "b.tex") : "before\n")
            << label;
      }
      EXPECT_EQ(Names(dir), expected_names) << label;
    }
  }
}

// A file removed between its read and the start of its new content is a
// change like the others: it is not made again, empty, and the run fails.
TEST(RewriteBatchTest, FileRemovedAfterItWasReadIsNotMadeAgain) {
  TempDir dir;
  WriteFile(dir / "a.tex", "first\n");
  WriteFile(dir / "b.tex", "before\n");
  RewriteBatch batch;
  batch.BeginRead(dir / "a.tex", VersionOf(dir / "a.tex"));
  batch.Write("FIRST\r\n", 7);
  batch.End();
  const platform::FileVersion read = VersionOf(dir / "b.tex");
  std::filesystem::remove(dir / "b.tex");
  EXPECT_THROW(batch.BeginRead(dir / "b.tex", read), textlines::EWriteError);
  batch.Commit();
  EXPECT_EQ(ReadFile(dir / "a.tex"), "FIRST\r\n");
  EXPECT_EQ(Names(dir), std::set<std::string>{"a.tex"});
}

// A link turned to another file between the read and the start of the new
// content: the other file is not opened to be written, and gets no
// temporary beside it, which the commit's own check would only remove
// again.
TEST(RewriteBatchTest, NameThatLeadsToAnotherFileSinceTheReadIsNotBegun) {
  TempDir dir;
  TempDir elsewhere;
  WriteFile(dir / "a.txt", "read\n");
  WriteFile(elsewhere / "b.txt", "other\n");
  std::error_code error;
  std::filesystem::create_symlink(dir / "a.txt", dir / "l.tex", error);
  if (error) GTEST_SKIP() << "no symbolic link can be made here: " << error.message();
  const platform::FileVersion read = VersionOf(dir / "l.tex");
  std::filesystem::remove(dir / "l.tex");
  std::filesystem::create_symlink(elsewhere / "b.txt", dir / "l.tex");
  RewriteBatch batch;
  EXPECT_THROW(batch.BeginRead(dir / "l.tex", read), textlines::EWriteError);
  batch.Commit();
  EXPECT_EQ(ReadFile(elsewhere / "b.txt"), "other\n");
  EXPECT_EQ(Names(elsewhere), std::set<std::string>{"b.txt"});
}

// Two links to one file in one sweep: the batch knows the file by its key
// under either name, and once it has committed the first, the second
// replaces the file again and nothing fails.
TEST(RewriteBatchTest, TwoLinksToOneFileReadInOneBatch) {
  TempDir dir;
  WriteFile(dir / "a.tex", "old\n");
  std::error_code error;
  std::filesystem::create_symlink("a.tex", dir / "b.tex", error);
  if (error) GTEST_SKIP() << "no symbolic link can be made here: " << error.message();
  RewriteBatch batch;
  for (const char* name : {"a.tex", "b.tex"}) {
    platform::FileVersion version;
    ASSERT_EQ(platform::VersionOf(dir / name, &version), 0);
    EXPECT_EQ(batch.Stages(version.Key()), std::string(name) == "b.tex") << name;
    if (batch.Stages(version.Key())) batch.Commit();
    BeginFromNow(batch, dir / name);
    batch.Write("old\r\n", 5);
    batch.End();
  }
  batch.Commit();
  EXPECT_EQ(ReadFile(dir / "a.tex"), "old\r\n");
  EXPECT_EQ(std::filesystem::read_symlink(dir / "b.tex"), "a.tex");
  EXPECT_EQ(Names(dir), (std::set<std::string>{"a.tex", "b.tex"}));
}

// The lines of a new content through the command's line writer, into a
// file the batch rewrites or into memory.
TEST(RewriteBatchTest, EveryLineOfANewContentEndsInCrLf) {
  const struct {
    LineList lines;
    std::string bytes;
  } cases[] = {
      {{}, ""},
      {{""}, "\r\n"},
      {{"", "x", "y"}, "\r\nx\r\ny\r\n"},
      {{std::string("\0\x1A\r", 3)}, std::string("\0\x1A\r\r\n", 5)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // A longer old content must not survive past the new end.
    WriteFile(dir / "f", std::string(100, '#'));
    WriteLineList(dir / "f", c.lines);
    EXPECT_EQ(ReadFile(dir / "f"), c.bytes);
    EXPECT_EQ(LineListContent(c.lines), c.bytes);
  }
}

TEST(RewriteBatchTest, BeginCreatesAMissingFile) {
  TempDir dir;
  WriteLineList(dir / "new.tex", {"a"});
  EXPECT_EQ(ReadFile(dir / "new.tex"), "a\r\n");
}

TEST(RewriteBatchTest, UncreatableFileRaisesFCreateErrorWithThePathGiven) {
  TempDir dir;
  const std::string path = dir / "no/such/dir.tex";
  try {
    WriteLineList(path, {"a"});
    FAIL() << "no error raised";
  } catch (const textlines::EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file " + path);
    EXPECT_STREQ(e.Kind(), "EFCreateError");
  }
}

}  // namespace
}  // namespace rewrite
