/*
 * Checks which directory entries a sweep takes, and in what order. IsTexName and TexFileNames are
 * tested on values made up in memory, ListSweep on a real directory, where the system has mkdir
 * and symlink.
 */
#include "command/sweep.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>

#include "tests/temp_dir.h"
#endif

namespace command {
namespace {

// Only ASCII letters are folded, so the last name, whose extension has bytes above 0x7F, does not
// match.
TEST(SweepTest, TexExtensionInAnyLetterCase) {
  const struct {
    const char* name;
    bool tex;
  } cases[] = {
      {"a.tex", true},   {"A.TEX", true},   {"b.Tex", true},      {".tex", true},
      {"a.texx", false}, {"a.tex~", false}, {"atex", false},      {"a.te", false},
      {"tex", false},    {"", false},       {"a.tex.bak", false}, {"a.\xD4\xC5X", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTexName(c.name), c.tex) << c.name;
}

TEST(SweepTest, KeepsVisiblePlainTexFilesInByteOrder) {
  const std::vector<platform::DirEntry> entries = {
      {"b.tex", false, false},    {"A.TEX", false, false},     {".hidden.tex", true, false},
      {"dir.tex", false, true},   {"notes.txt", false, false}, {"a.tex", false, false},
      {"\xE9.tex", false, false}, {"Z.tex", false, false},
  };
  // Strings compare as unsigned bytes: capitals come before small letters and 0xE9 after both.
  EXPECT_EQ(TexFileNames(entries),
            (std::vector<std::string>{"A.TEX", "Z.tex", "a.tex", "b.tex", "\xE9.tex"}));
}

// The platform layer's own tests hold the Windows listing's attributes.
#if !defined(_WIN32)
TEST(SweepTest, WalksIntoRealVisibleDirectoriesInByteOrder) {
  const testing_support::TempDir dir;
  for (const char* name : {"b", "a", "B", ".git", "c.tex", "\xE9"}) {
    ASSERT_EQ(mkdir((dir / name).c_str(), 0755), 0) << name;
  }
  testing_support::WriteFile(dir / "x.tex", "");
  testing_support::WriteFile(dir / "file", "");
  // A link appears in neither list, whether it leads to a directory or nowhere.
  ASSERT_EQ(symlink("a", (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink("gone", (dir / "dangling").c_str()), 0);
  const Listing listing = ListSweep(dir.path());
  EXPECT_EQ(listing.sources, (std::vector<std::string>{"x.tex"}));
  // A directory named "c.tex" is one to walk into, not a source.
  EXPECT_EQ(listing.subdirectories, (std::vector<std::string>{"B", "a", "b", "c.tex", "\xE9"}));
}
#endif

}  // namespace
}  // namespace command
