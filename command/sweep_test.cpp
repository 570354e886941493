#include "command/sweep.h"

#include <gtest/gtest.h>

namespace command {
namespace {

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
  EXPECT_EQ(TexFileNames(entries),
            (std::vector<std::string>{"A.TEX", "Z.tex", "a.tex", "b.tex", "\xE9.tex"}));
}

}  // namespace
}  // namespace command
