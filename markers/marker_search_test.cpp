#include "markers/marker_search.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "markers/block_stripper.h"

namespace markers {
namespace {

// The plain loops that the search must agree with.
long PlainLastStart(const MarkerList& markers, std::string_view line) {
  long last = -1;
  for (std::size_t i = 0; i < markers.size(); i += 2) {
    if (Occurs(markers[i], line)) last = static_cast<long>(i);
  }
  return last;
}

std::size_t PlainFindFirst(const MarkerList& markers, std::string_view text, long open_pair) {
  std::size_t first = text.size();
  auto consider = [&](const std::string& marker) {
    if (!marker.empty()) first = std::min(first, std::min(text.find(marker), text.size()));
  };
  for (std::size_t i = 0; i < markers.size(); i += 2) consider(markers[i]);
  if (open_pair >= 0 && static_cast<std::size_t>(open_pair) + 1 < markers.size()) {
    consider(markers[static_cast<std::size_t>(open_pair) + 1]);
  }
  return first;
}

bool PlainEndOccurs(const MarkerList& markers, long open_pair, std::string_view line) {
  const std::size_t end = static_cast<std::size_t>(open_pair) + 1;
  return end < markers.size() && Occurs(markers[end], line);
}

// Compares every query at every start offset of `text` and on each line.
// `pairs` limits the open pairs tried, where trying them all would be slow.
void ExpectAgreement(const MarkerList& markers, const std::string& text, const std::string& label,
                     std::vector<long> pairs = {}) {
  const MarkerSearch search(markers);
  if (pairs.empty()) {
    pairs.push_back(-1);
    for (std::size_t i = 0; i < markers.size(); i += 2) pairs.push_back(static_cast<long>(i));
  }
  for (std::size_t begin = 0; begin <= text.size(); ++begin) {
    const std::string_view rest(text.data() + begin, text.size() - begin);
    for (const long pair : pairs) {
      const char* found = search.FindFirst(rest.data(), rest.data() + rest.size(), pair);
      const std::size_t plain = PlainFindFirst(markers, rest, pair);
      ASSERT_EQ(static_cast<std::size_t>(found - rest.data()), plain)
          << label << ": FindFirst from " << begin << " with pair " << pair;
      const char* found_or_cr =
          search.FindFirst(rest.data(), rest.data() + rest.size(), pair, /*stop_at_cr=*/true);
      std::size_t lone_cr = rest.find('\r');
      while (lone_cr != std::string::npos && lone_cr + 1 < rest.size() &&
             rest[lone_cr + 1] == '\n') {
        lone_cr = rest.find('\r', lone_cr + 1);
      }
      ASSERT_EQ(static_cast<std::size_t>(found_or_cr - rest.data()),
                std::min(plain, std::min(lone_cr, rest.size())))
          << label << ": FindFirst or CR from " << begin << " with pair " << pair;
    }
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t stop = text.find('\n', start);
    if (stop == std::string::npos) stop = text.size();
    const std::string_view line(text.data() + start, stop - start);
    ASSERT_EQ(search.LastStartIn(line), PlainLastStart(markers, line)) << label << ": " << line;
    for (const long pair : pairs) {
      if (pair < 0) continue;
      ASSERT_EQ(search.EndOccurs(pair, line), PlainEndOccurs(markers, pair, line))
          << label << ": " << line << " pair " << pair;
    }
    start = stop + 1;
  }
}

TEST(MarkerSearchTest, AgreesWithThePlainLoop) {
  const struct {
    const char* name;
    MarkerList markers;
    std::string text;
  } cases[] = {
      {"one pair",
       {"%<*private>", "%</private>"},
       "x %<*private> y\n%</private>\n%<*private%</private>\n%<*private>%</private>"},
      {"overlapping occurrences", {"abab", "baba"}, "ababab\nbababa\naba\nbab"},
      {"prefixes of each other", {"%<", "%<*x>", "%<*x", "%<*x>>"}, "%<*x>>\n%<*x\n%<\n%\n<*x>"},
      {"marker inside another", {"<<<", ">>", "<<", ">>>"}, "<<<\n<<\n>>>\n>>\n<<<<>>>>"},
      {"same marker twice", {"B", "E", "B", "F", "E", "B"}, "B\nE\nF\nBE\nEB\nxBx"},
      {"start marker also an end marker", {"A", "B", "B", "A"}, "A\nB\nAB\nBA\nab"},
      {"empty markers", {"", "", "S", "", "", "E"}, "S\nE\n\nSE\n"},
      {"only empty markers", {"", ""}, "anything\n\n"},
      {"no markers", {}, "anything\n"},
      {"odd list", {"S", "E", "ODD"}, "ODD\nE\nS ODD\nODDS"},
      {"one-byte markers", {"%", "$", "#", "@"}, "a%b\n$\n#@\n%%\n"},
      {"more than three first bytes",
       {"a1", "b2", "c3", "d4", "e5", "f6"},
       "xa1\nb2c3\nd4e5f6\nf6\n"},
      {"two first bytes", {"ab", "cd"}, "xxxxxxxxxxxxxxxxxxcd xxxxxxxxxxxxxxxxxxxab\ncdab"},
      {"long markers sharing sixteen bytes",
       {"0123456789abcdefXY", "0123456789abcdefZW"},
       "0123456789abcdefZW\n0123456789abcdefXY\n0123456789abcdef\n"},
      {"marker at the very end", {"END", "x"}, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaEND"},
      {"bytes of any value",
       {std::string("\0\xFF", 2), std::string("\x80", 1)},
       std::string("a\0\xFF\n\x80\n\xFF\0\n", 9)},
      {"letter case", {"BEGIN", "END"}, "begin\nBEGIN\nend\nEND"},
      {"CR LF and lone CRs across vector steps",
       {"%<", "%>"},
       std::string(15, 'x') + "\r\n" + std::string(30, 'x') + "\r\r\n" + std::string(31, 'x') +
           "\r" + std::string(64, 'y') + "\r\n" + std::string(63, 'z') + "%<\r"},
  };
  for (const auto& c : cases) ExpectAgreement(c.markers, c.text, c.name);
}

// Markers and text drawn from a tiny alphabet meet each other often, at
// every offset and in every overlap.
TEST(MarkerSearchTest, AgreesWithThePlainLoopOnRandomText) {
  std::mt19937 random(7);
  const std::string alphabet = "ab%<\n\r";
  for (int round = 0; round < 300; ++round) {
    MarkerList markers(random() % 7);
    // Markers take the first four bytes only: like real ones, no CR or LF.
    for (std::string& marker : markers) {
      const std::size_t length = random() % 5;
      for (std::size_t i = 0; i < length; ++i) marker += alphabet[random() % 4];
    }
    std::string text;
    const std::size_t length = random() % 60;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    ExpectAgreement(markers, text, "round " + std::to_string(round));
  }
}

TEST(MarkerSearchTest, ManyPairsWithSharedPrefixes) {
  MarkerList markers;
  for (int k = 0; k < 1000; ++k) {
    markers.push_back("%<*unused" + std::to_string(k) + ">");
    markers.push_back("%</unused" + std::to_string(k) + ">");
  }
  const std::string text = "x %<*unused999> y\n%</unused5>\n%<*unused12>%<*unused120>\n%<*unused";
  ExpectAgreement(markers, text, "1000 pairs", {-1, 0, 10, 24, 240, 1998});
}

}  // namespace
}  // namespace markers
