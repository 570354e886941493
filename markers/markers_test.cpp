/*
 * Checks how a marker file's bytes become the marker list: first the trimming of a single line,
 * then whole files written to a temporary directory and loaded back, then the list's state after a
 * failed load and after a release. The tables pair raw input with the exact entries expected.
 * Lists are filled beforehand where a test must show that old entries go.
 */
#include "markers/markers.h"

#include <gtest/gtest.h>

#include "tests/temp_dir.h"
#include "textlines/errors.h"

namespace markers {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

// Bytes are compared as unsigned, so 0xA0 and 0x7F lie above 0x20 and stay; as a signed char, 0xA0
// would be negative and be trimmed.
TEST(TrimMarkerTest, DropsBlanksAndControlBytesAtBothEndsOnly) {
  const struct {
    std::string line;
    std::string trimmed;
  } cases[] = {
      {"BEGIN", "BEGIN"},
      {" \t BEGIN \t ", "BEGIN"},
      {"  two words  ", "two words"},
      {std::string("\0\x01\x1F\x20x\x7F\x20", 7), "x\x7F"},
      {"\xA0x\xA0", "\xA0x\xA0"},
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimMarker(c.line), c.trimmed) << c.line;
}

// Entries pair up by position, so a blank line must stay as an empty entry: dropping the one in
// "A, blank, B, blank" would make B the end marker of A.
TEST(LoadMarkersTest, EveryLineIsAnEntryInFileOrder) {
  const struct {
    const char* name;
    std::string bytes;
    MarkerList markers;
  } cases[] = {
      {"pairs", "  %<*private>\t\r\n%</private>  \r\n", {"%<*private>", "%</private>"}},
      {"blank lines keep their place", "A\n\nB\n  \n", {"A", "", "B", ""}},
      {"odd count", "A\nB\nC", {"A", "B", "C"}},
      {"empty file", "", {}},
      {"byte order mark dropped", "\xEF\xBB\xBF%<*x>\n%</x>\n", {"%<*x>", "%</x>"}},
      {"byte order mark before blanks", "\xEF\xBB\xBF  A\n", {"A"}},
      {"byte order mark alone", "\xEF\xBB\xBF", {""}},
      {"byte order mark only at the start",
       "A\n\xEF\xBB\xBF"
       "B\n",
       {"A",
        "\xEF\xBB\xBF"
        "B"}},
      {"two byte order marks",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "A",
       {"\xEF\xBB\xBF"
        "A"}},
      {"Ctrl-Z ends the list",
       "A\nB\n\x1A"
       "C\nD\n",
       {"A", "B"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    WriteFile(dir / "m", c.bytes);
    // The old entry must be gone after each load, even when the file is empty.
    MarkerList markers = {"stale"};
    LoadMarkers(dir / "m", markers);
    EXPECT_EQ(markers, c.markers) << c.name;
  }
}

TEST(LoadMarkersTest, FailureLeavesTheListEmpty) {
  TempDir dir;
  // Starts non-empty, since an empty list would pass the last check even if a failed load left its
  // argument alone.
  MarkerList markers = {"stale"};
  EXPECT_THROW(LoadMarkers(dir / "missing", markers), textlines::EInOutError);
  EXPECT_TRUE(markers.empty());
}

TEST(ReleaseMarkersTest, EmptiesTheList) {
  MarkerList markers = {"A", "B"};
  ReleaseMarkers(markers);
  EXPECT_TRUE(markers.empty());
}

}  // namespace
}  // namespace markers
