#include "command/command_line.h"

#include <gtest/gtest.h>

namespace command {
namespace {

using Args = std::vector<std::string>;

TEST(SplitCommandLineTest, FollowsTheSplittingRules) {
  const struct {
    std::string line;
    Args args;
  } cases[] = {
      {"texsnip", {"texsnip"}},
      {"texsnip notes.txt", {"texsnip", "notes.txt"}},
      {"  texsnip \t notes.txt  extra ", {"texsnip", "notes.txt", "extra"}},
      {"\"C:\\Program Files\\texsnip.exe\" m", {"C:\\Program Files\\texsnip.exe", "m"}},
      {"texsnip \"\"", {"texsnip"}},
      {"texsnip \"\" notes.txt", {"texsnip", "notes.txt"}},
      {"texsnip \"\"\"\" \"\"notes.txt", {"texsnip", "notes.txt"}},
      {"texsnip \"my notes.txt\"", {"texsnip", "my notes.txt"}},
      {"texsnip my\" \"notes\".txt\"", {"texsnip", "my notes.txt"}},
      {"texsnip a\"\"b", {"texsnip", "ab"}},
      {"texsnip \"unclosed quote ", {"texsnip", "unclosed quote "}},
      {"texsnip \"\"\"", {"texsnip"}},
      {"texsnip \x01\x1F\x20x", {"texsnip", "x"}},
      {"texsnip \x7F\xE9", {"texsnip", "\x7F\xE9"}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

TEST(MarkerArgumentTest, IsTheFirstNonEmptyArgumentAfterTheProgram) {
  const struct {
    Args args;
    std::optional<std::string> marker;
  } cases[] = {
      {{}, std::nullopt},
      {{"texsnip"}, std::nullopt},
      {{"texsnip", ""}, std::nullopt},
      {{"texsnip", "", ""}, std::nullopt},
      {{"texsnip", "m.txt"}, "m.txt"},
      {{"texsnip", "", "m.txt"}, "m.txt"},
      {{"texsnip", "m.txt", "other"}, "m.txt"},
      {{"texsnip", " "}, " "},
      {{"", "m.txt"}, "m.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarkerArgument(c.args), c.marker);
}

}  // namespace
}  // namespace command
