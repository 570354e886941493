#include "markers/block_stripper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace markers {
namespace {

using Lines = std::vector<std::string>;

Lines Strip(const MarkerList& markers, const Lines& lines) {
  BlockStripper stripper(markers);
  Lines kept;
  for (const std::string& line : lines) {
    if (stripper.Keep(line)) kept.push_back(line);
  }
  return kept;
}

struct Case {
  const char* name;
  MarkerList markers;
  Lines lines;
  Lines kept;
};

const MarkerList kBeginEnd = {"BEGIN", "END"};
const MarkerList kTwoPairs = {"A1", "A2", "B1", "B2"};

TEST(BlockStripperTest, RemovesMarkedBlocks) {
  const Case cases[] = {
      {"block removed with its marker lines",
       kBeginEnd,
       {"x", "BEGIN", "y", "END", "z"},
       {"x", "z"}},
      {"start and end on one line", kBeginEnd, {"x", "a BEGIN b END c", "y"}, {"x", "y"}},
      {"end anywhere on the start line closes it",
       kBeginEnd,
       {"END BEGIN", "y", "END", "z"},
       {"y", "END", "z"}},
      {"end with no block open is kept", kBeginEnd, {"END", "x"}, {"END", "x"}},
      {"unclosed block runs to the end", kBeginEnd, {"x", "BEGIN", "y"}, {"x"}},
      {"markers match anywhere", kBeginEnd, {"  % BEGIN here", "y", "%%END%%", "z"}, {"z"}},
      {"letter case matters", kBeginEnd, {"begin", "x"}, {"begin", "x"}},
      {"start inside a block reopens nothing new",
       kBeginEnd,
       {"BEGIN", "BEGIN", "END", "x", "END"},
       {"x", "END"}},
      {"later pair moves the block", kTwoPairs, {"A1", "B1", "A2", "B2", "z"}, {"z"}},
      {"last start marker in list order wins", kTwoPairs, {"B1 A1", "A2", "B2", "z"}, {"z"}},
      {"the earlier pair's end no longer closes, even on the same line",
       kTwoPairs,
       {"A1", "B1 A2", "x", "B2", "z"},
       {"z"}},
      {"each pair closes its own block",
       kTwoPairs,
       {"A1", "x", "A2", "k", "B1", "y", "B2", "m"},
       {"k", "m"}},
      {"no markers keeps everything", {}, {"a", "", "b"}, {"a", "", "b"}},
      {"empty start marker never opens",
       {"", "END", "B", "E"},
       {"x", "END", "B", "E", "y"},
       {"x", "END", "y"}},
      {"empty end marker never closes", {"BEGIN", ""}, {"x", "BEGIN", "y", "", "z"}, {"x"}},
      {"empty end marker left by a later start",
       {"A", "", "B", "E"},
       {"A", "x", "B", "y", "E", "z"},
       {"z"}},
      {"blank entry shifts the pairing",
       {"", "BEGIN", "END", "x"},
       {"BEGIN", "a", "END", "b", "x", "c"},
       {"BEGIN", "a", "c"}},
      {"odd list: last start marker never closes",
       {"BEGIN", "END", "ODD"},
       {"a", "ODD", "END", "b"},
       {"a"}},
      {"odd list: earlier pairs still work",
       {"BEGIN", "END", "ODD"},
       {"BEGIN", "x", "END", "k", "ODD", "y"},
       {"k"}},
      {"odd list of one", {"ODD"}, {"ODD", "x"}, {}},
      {"marker inside another", {"<<", ">>", "<<<", ">>>"}, {"<<<", ">>", "x", ">>>", "y"}, {"y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Strip(c.markers, c.lines), c.kept) << c.name;
}

TEST(BlockStripperTest, ExposesItsState) {
  BlockStripper stripper(kTwoPairs);
  EXPECT_FALSE(stripper.Dropping());
  EXPECT_EQ(stripper.OpenPair(), -1);
  stripper.Keep("B1 A1");
  EXPECT_TRUE(stripper.Dropping());
  EXPECT_EQ(stripper.OpenPair(), 2);
  stripper.Keep("B2");
  EXPECT_FALSE(stripper.Dropping());
}

TEST(OccursTest, EmptyMarkerOccursNowhere) {
  EXPECT_FALSE(Occurs("", ""));
  EXPECT_FALSE(Occurs("", "x"));
  EXPECT_TRUE(Occurs("x", "axb"));
  EXPECT_TRUE(Occurs(std::string("\0", 1), std::string("a\0", 2)));
  EXPECT_FALSE(Occurs("ab", "a"));
}

}  // namespace
}  // namespace markers
