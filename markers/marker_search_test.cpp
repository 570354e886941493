// The marker search against plain loops that try every marker at every
// place.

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

// Gives text.size() for no match, just as FindFirst gives `end`. A miss is npos, the largest
// value, so the minimum drops it.
std::size_t PlainFindFirst(const MarkerList& markers, std::string_view text, long open_pair) {
  std::size_t first = text.size();
  auto consider = [&](const std::string& marker) {
    if (!marker.empty()) first = std::min(first, std::min(text.find(marker), text.size()));
  };
  for (std::size_t i = 0; i < markers.size(); i += 2) consider(markers[i]);
  // The last start of an odd list has no end marker after it, and -1 stands for no open block;
  // both leave only the starts to look for.
  if (open_pair >= 0 && static_cast<std::size_t>(open_pair) + 1 < markers.size()) {
    consider(markers[static_cast<std::size_t>(open_pair) + 1]);
  }
  return first;
}

long PlainLastStartLeading(const MarkerList& markers, std::string_view lead) {
  long last = -1;
  for (std::size_t i = 0; i < markers.size(); i += 2) {
    if (LeadsWith(lead, markers[i])) last = static_cast<long>(i);
  }
  return last;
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
          search.FindFirst(rest.data(), rest.data() + rest.size(), pair, Stops::kLoneCr);
      std::size_t lone_cr = rest.find('\r');
      while (lone_cr != std::string::npos && lone_cr + 1 < rest.size() &&
             rest[lone_cr + 1] == '\n') {
        lone_cr = rest.find('\r', lone_cr + 1);
      }
      ASSERT_EQ(static_cast<std::size_t>(found_or_cr - rest.data()),
                std::min(plain, std::min(lone_cr, rest.size())))
          << label << ": FindFirst or CR from " << begin << " with pair " << pair;
      // Another pair's end: an end marker whose bytes differ from those
      // of the open pair's own, earliest first.
      const std::string own =
          pair >= 0 && static_cast<std::size_t>(pair) + 1 < markers.size() ? markers[pair + 1] : "";
      std::size_t plain_other = rest.size();
      for (std::size_t i = 1; i < markers.size(); i += 2) {
        if (markers[i].empty() || (!own.empty() && markers[i] == own)) continue;
        plain_other = std::min(plain_other, std::min(rest.find(markers[i]), rest.size()));
      }
      long which = -1;
      const char* other = search.FindOtherEnd(rest.data(), rest.data() + rest.size(), pair, &which);
      ASSERT_EQ(static_cast<std::size_t>(other - rest.data()), plain_other)
          << label << ": FindOtherEnd from " << begin << " with pair " << pair;
      if (plain_other < rest.size()) {
        ASSERT_TRUE(which % 2 == 1 &&
                    rest.compare(plain_other, markers[which].size(), markers[which]) == 0 &&
                    markers[which] != own)
            << label << ": FindOtherEnd names " << which;
      }
    }
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t stop = text.find('\n', start);
    if (stop == std::string::npos) stop = text.size();
    const std::string_view line(text.data() + start, stop - start);
    ASSERT_EQ(search.LastStartIn(line), PlainLastStart(markers, line)) << label << ": " << line;
    const std::string_view lead = TrimLeading(line);
    ASSERT_EQ(search.LastStartLeading(lead), PlainLastStartLeading(markers, lead))
        << label << ": " << line;
    start = stop + 1;
  }
}

TEST(MarkerSearchTest, AgreesWithThePlainLoop) {
  // The byte-value row passes lengths because its strings hold NULs. In the last row fifteen x put
  // a CR at offset 15 and its LF at 16, on either side of a 16-byte boundary, and the CR CR LF
  // after the next thirty has its lone CR at 47.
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
  // A fixed seed gives the same rounds on each run, so the round number in a failure is enough to
  // find it again.
  std::mt19937 random(7);
  const std::string alphabet = "ab%<\n\r";
  for (int round = 0; round < 300; ++round) {
    // Zero to six markers of zero to four bytes, so odd lists, blank entries and repeated markers
    // can all come up.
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
  // Pair k has its start at index 2k, so the open pairs 10, 24, 240 and 1998 tried below are
  // numbers 5, 12, 120 and 999, the ones in the text. Numbers 12 and 120 share their bytes up to
  // the closing bracket, and the text ends inside a marker.
  for (int k = 0; k < 1000; ++k) {
    markers.push_back("%<*unused" + std::to_string(k) + ">");
    markers.push_back("%</unused" + std::to_string(k) + ">");
  }
  const std::string text = "x %<*unused999> y\n%</unused5>\n%<*unused12>%<*unused120>\n%<*unused";
  ExpectAgreement(markers, text, "1000 pairs", {-1, 0, 10, 24, 240, 1998});
}

// Markers longer than the bytes hashed at a candidate, sharing long
// prefixes, prefixes of each other, or the one long one among short ones:
// each is found through several hashed steps or by a last compare.
TEST(MarkerSearchTest, AgreesWithThePlainLoopBeyondSixteenBytes) {
  const std::string p32(32, 'P');
  const std::string digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string long_one = digits + digits;  // 124 bytes
  const auto prefix_of = [&long_one](std::size_t n) { return long_one.substr(0, n); };
  // The shortest marker, capped at 16 bytes, sets the tree's first step. Where all markers have 33
  // bytes, the steps end at 16, 32 and 33. In the row with a lone % the first step is one byte, so
  // those of the long marker end at 1, 17 and 33; no other marker goes that far, and its remaining
  // bytes are compared at once.
  const struct {
    const char* name;
    MarkerList markers;
    std::string text;
  } cases[] = {
      {"shared 32 bytes, last byte differs",
       {p32 + "a", p32 + "b", p32 + "c", p32 + "d", p32 + "e", p32 + "f"},
       p32 + "\n" + p32 + "x\n" + p32 + "f " + p32 + "c\n" + "P" + p32 + "e\n" + p32 + "P" + p32 +
           "a\n" + p32.substr(1) + "b\n" + p32 + "d"},
      {"shared 32 bytes, ends of every length",
       {p32 + "1", p32 + "12", p32 + "123456789abcdef", p32 + "123456789abcdefg",
        p32 + "123456789abcdefgh", p32 + "123456789abcdefghijklmnopqrstuvw"},
       p32 + "1\n" + p32 + "12\n" + p32 + "123456789abcdefghijklmnopqrstuv\n" + p32 +
           "123456789abcdefghijklmnopqrstuvw\n" + p32 + "123456789abcdef\n" + p32 +
           "123456789abcdeg\n"},
      {"prefixes of each other beyond sixteen bytes",
       {prefix_of(17), prefix_of(124), prefix_of(33), prefix_of(32), prefix_of(48), prefix_of(49),
        prefix_of(16), prefix_of(64)},
       prefix_of(17) + "\n" + prefix_of(31) + "\n" + prefix_of(47) + "!\n" + prefix_of(49) + "\n" +
           prefix_of(123) + "\n" + long_one + "\n" + prefix_of(15) + "\n" + prefix_of(64) +
           prefix_of(64)},
      {"prefixes of each other, longest first",
       {prefix_of(124), prefix_of(80), prefix_of(40), prefix_of(20)},
       prefix_of(20) + "\n" + prefix_of(39) + "\n" + prefix_of(81) + "\n" + long_one},
      {"long marker among short ones",
       {"%", long_one, "ab", "0123", prefix_of(20) + "!", "@"},
       "0123\n%" + long_one + "\n" + prefix_of(123) + "@\n" + prefix_of(20) + "!ab\n" +
           prefix_of(20) + "?\n"},
      {"same long marker as two starts and an end",
       {long_one, "E", prefix_of(40), long_one, "F", long_one},
       long_one + "\n" + prefix_of(40) + "\nEF\n" + prefix_of(100) + "\n"},
      {"one long marker alone", {long_one, ""}, prefix_of(100) + long_one + "\n" + long_one},
  };
  for (const auto& c : cases) ExpectAgreement(c.markers, c.text, c.name);
}

// Markers made of a long shared prefix cut at random, with a few bytes
// after it, meet text made of the same pieces: markers that diverge at
// every depth, are prefixes of one another, or stop just short.
TEST(MarkerSearchTest, AgreesWithThePlainLoopOnLongSharedPrefixes) {
  std::mt19937 random(11);
  const std::string alphabet = "ab%\n";
  std::string base;
  // The base holds only a and b, while a tail may add a %, so markers cut at the same length can
  // agree on the base and part right after it.
  for (int i = 0; i < 50; ++i) base += alphabet[random() % 2];
  for (int round = 0; round < 200; ++round) {
    MarkerList markers(random() % 9);
    for (std::string& marker : markers) {
      marker = base.substr(0, random() % (base.size() + 1));
      const std::size_t tail = random() % 4;
      // Modulo 3 leaves out the LF, which a marker never holds.
      for (std::size_t i = 0; i < tail; ++i) marker += alphabet[random() % 3];
    }
    std::string text;
    while (text.size() < 160) {
      if (random() % 3 == 0) {
        text += alphabet[random() % alphabet.size()];
      } else {
        text += base.substr(0, random() % (base.size() + 1));
      }
    }
    ExpectAgreement(markers, text, "round " + std::to_string(round));
  }
}

// The shape that once made every candidate walk every marker: hundreds of
// pairs whose markers share 32 bytes and differ only at the end, over text
// that holds the shared bytes on every line. The plain loop it is checked
// against is what keeps the count of pairs down.
TEST(MarkerSearchTest, HundredsOfPairsSharingALongPrefix) {
  const std::string prefix(32, 'P');
  MarkerList markers;
  for (int k = 0; k < 500; ++k) {
    markers.push_back(prefix + "<start" + std::to_string(k) + ">");
    markers.push_back(prefix + "<end" + std::to_string(k) + ">");
  }
  std::string text;
  // The tails mix whole markers with near misses: <stop> leaves the starts after <st, and <start12
  // lacks the bracket that would tell it from the beginning of <start120>.
  for (const char* tail : {"<stop>", "<start499>", "<end7>", "<start12", "<start120>", "<end499>",
                           "<start0>", "<start0"}) {
    text += prefix + tail + "\n";
  }
  // One P short, so the line must not match pair 3, though the rest of the marker is there.
  text += prefix.substr(1) + "<start3>\n";
  // Open pairs 0, 14, 240 and 998 belong to the markers numbered 0, 7, 120 and 499, whose starts
  // or ends stand in the text.
  ExpectAgreement(markers, text, "500 pairs", {-1, 0, 14, 240, 998});
}

}  // namespace
}  // namespace markers
