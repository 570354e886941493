#include "textlines/prefix_filter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "textlines/line_ends.h"

namespace textlines {
namespace {

std::vector<std::string_view> Views(const std::vector<std::string>& strings) {
  return std::vector<std::string_view>(strings.begin(), strings.end());
}

// What a scan stops at besides the filter's places.
enum class Also { kNothing, kLoneCRs, kLineEnds };

// Every place a scan stops at, from the start to the end.
std::vector<std::size_t> Stops(const PrefixFilter& filter, const std::string& text,
                               Also also = Also::kNothing) {
  std::vector<std::size_t> stops;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin;; ++p) {
    p = also == Also::kLineEnds ? NextCandidateOrLineEnd(filter, p, end, p > begin && p[-1] == '\r')
                                : NextCandidate(filter, p, end, also == Also::kLoneCRs);
    if (p == end) return stops;
    stops.push_back(static_cast<std::size_t>(p - begin));
  }
}

// The same, a place at a time through the filter's own test.
std::vector<std::size_t> PlainStops(const PrefixFilter& filter, const std::string& text,
                                    Also also) {
  std::vector<std::size_t> stops;
  const char* const end = text.data() + text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool lone = text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n');
    const bool bare = text[i] == '\n' && (i == 0 || text[i - 1] != '\r');
    if (filter.MayBeginAt(text.data() + i, end) || (also != Also::kNothing && lone) ||
        (also == Also::kLineEnds && bare)) {
      stops.push_back(i);
    }
  }
  return stops;
}

// Sets of strings as marker lists have them: a few, or a thousand sharing
// long prefixes, of one byte up to past the furthest offset, over a small
// alphabet so that the text holds them and much that looks like them. The
// filter must let every place where one begins through, and the scan must
// stop where the filter's own test does, at every vector width and
// wherever a place lies against the vector steps and the text's end.
TEST(PrefixFilterTest, LetsEveryStringThroughAndScansAsItTests) {
  std::mt19937 random(5);
  const char alphabet[] = {'\\', 'b', 'e', '{', '}', '%', '<', '*', 'x', ' ', '\r', '\n'};
  for (const int width : {512, 256, 128}) {
    SCOPED_TRACE("vectors of " + std::to_string(width) + " bits at most");
    LimitVectorWidth(width);
    for (int round = 0; round < 600; ++round) {
      std::vector<std::string> strings(round % 10 == 0 ? 1000 : 1 + random() % 12);
      const std::string prefix = round % 3 == 0 ? "\\begin{" : "";
      for (std::string& s : strings) {
        s = prefix;
        for (std::size_t n = 1 + random() % 20; n > 0; --n) s += alphabet[random() % 9];
      }
      const PrefixFilter filter(Views(strings));
      // Every other text is CR LF lines of quiet bytes with a rare string
      // or stray CR or LF, as most of a source is: the scan then takes the
      // long strides that only such text lets it take.
      const bool quiet = round % 2 == 1;
      std::string text;
      for (std::size_t n = random() % (quiet ? 1500 : 700); text.size() < n;) {
        const unsigned pick = static_cast<unsigned>(random() % (quiet ? 400 : 8));
        if (pick == 0) {
          text += strings[random() % strings.size()];
        } else if (!quiet) {
          text += alphabet[random() % sizeof alphabet];
        } else if (pick == 1) {
          text += alphabet[10 + random() % 2];
        } else {
          text += pick < 12 ? "\r\n" : "x";
        }
      }
      for (const std::string& s : strings) {
        for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) {
          ASSERT_TRUE(filter.MayBeginAt(text.data() + at, text.data() + text.size()))
              << "missed " << s << " at " << at << ", round " << round;
        }
      }
      for (const Also also : {Also::kNothing, Also::kLoneCRs, Also::kLineEnds}) {
        ASSERT_EQ(Stops(filter, text, also), PlainStops(filter, text, also))
            << "round " << round << ", stopping also at " << static_cast<int>(also);
      }
    }
  }
  LimitVectorWidth(512);
}

// A scan takes long strides through quiet text and must leave them
// wherever one thing to stop at lies: a string, a lone CR or a bare LF at
// every place of CR LF lines whose length puts the end anywhere against
// the strides.
TEST(PrefixFilterTest, StopsAtOneStopAnywhereInQuietText) {
  const PrefixFilter filter(std::vector<std::string_view>{"%<*a>"});
  for (const int width : {512, 256, 128}) {
    SCOPED_TRACE("vectors of " + std::to_string(width) + " bits at most");
    LimitVectorWidth(width);
    for (std::size_t size = 120; size < 340; size += 7) {
      std::string quiet(size, 'x');
      for (std::size_t at = 30; at + 1 < size; at += 31) quiet.replace(at, 2, "\r\n");
      for (const std::string_view stop : {"%<*a>", "\r", "\n"}) {
        for (std::size_t at = 0; at + stop.size() <= size; ++at) {
          std::string text = quiet;
          text.replace(at, stop.size(), stop);
          for (const Also also : {Also::kNothing, Also::kLoneCRs, Also::kLineEnds}) {
            ASSERT_EQ(Stops(filter, text, also), PlainStops(filter, text, also))
                << "size " << size << ", " << static_cast<int>(stop[0]) << " at " << at
                << ", stopping also at " << static_cast<int>(also);
          }
        }
      }
    }
  }
  LimitVectorWidth(512);
}

// The offsets are chosen for LaTeX sources: a filter for one environment
// or one guard lets through none of the commands, environments (the
// commonest by name) and comments that a source holds around it, nor the
// end markers it is told of, where a test of the leading bytes would stop
// at many. A filter for one environment turns away a shorter name that
// begins as it does, too; one for two strings has no probe left for that.
// (Guards of other names are rare enough in a source that a third probe
// would cost more than their checks, and they may pass.)
TEST(PrefixFilterTest, TurnsAwayWhatLatexHoldsAroundAMarker) {
  const std::string text =
      "\\begin{proof} \\begin{equation} \\end{solution} \\emph{solid} \\begin{enumerate}\n"
      "% a comment \\iffalse %% begin note %</solution>\n"
      "\\begin{document} \\begin{itemize} \\begin{align*} \\end{document}\n";
  const std::vector<std::string> ends = {"\\end{solution}", "%</solution>"};
  const std::vector<std::string> cases[] = {
      {"\\begin{solution}"}, {"%<*solution>"}, {"\\begin{solution}", "%<*solution>"}};
  for (const std::vector<std::string>& strings : cases) {
    const PrefixFilter filter(Views(strings), Views(ends));
    const std::string around = strings.size() == 1 ? text + "\\begin{sol}\n" : text;
    EXPECT_EQ(Stops(filter, around), std::vector<std::size_t>{}) << strings[0];
    const std::string with = around + strings[0];
    EXPECT_EQ(Stops(filter, with), std::vector<std::size_t>{around.size()});
  }
}

TEST(PrefixFilterTest, WithoutStringsLetsNothingThrough) {
  const std::string text = "\\begin{x}\r%\rx\r\n";
  const PrefixFilter none;
  EXPECT_EQ(Stops(none, text), std::vector<std::size_t>{});
  EXPECT_EQ(Stops(none, text, Also::kLoneCRs), (std::vector<std::size_t>{9, 11}));
  EXPECT_EQ(Stops(none, "\n" + text + "\n", Also::kLineEnds),
            (std::vector<std::size_t>{0, 10, 12, 16}));
  EXPECT_EQ(Stops(PrefixFilter(std::vector<std::string_view>{}), text), std::vector<std::size_t>{});
}

}  // namespace
}  // namespace textlines
