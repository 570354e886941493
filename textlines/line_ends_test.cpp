#include "textlines/line_ends.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace textlines {
namespace {

// The rule a byte at a time, as the vector steps must give it.
std::string PlainExpand(const std::string& text) {
  std::string out;
  bool cr_before = false;
  for (const char c : text) {
    if (c == '\n' && !cr_before) out += '\r';
    out += c;
    cr_before = c == '\r';
  }
  return out;
}

std::size_t PlainBareLF(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return i;
  }
  return text.size();
}

// Texts of every length around the vector widths, with LFs, CRs and CR LFs
// on both sides of every step boundary, copied into room of every size:
// the copy must stop with less than two bytes of room, never write past
// it, and continue where it stopped.
void AgreeWithTheByteByByteRule() {
  std::mt19937 random(5);
  const char alphabet[] = {'x', 'x', 'x', '\n', '\r', '\n'};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t length = random() % 400;
    const int kind = static_cast<int>(round % 3);
    while (text.size() < length) {
      if (kind == 2) {
        // CR LF text with one bare LF at most, so that the search runs far.
        text += random() % 4 == 0 ? "\r\n" : "x";
        if (random() % 300 == 0) text += '\n';
      } else {
        text += kind == 0 && random() % 8 != 0 ? 'x' : alphabet[random() % sizeof alphabet];
      }
    }
    const std::string expected = PlainExpand(text);
    const std::size_t room = 2 + random() % 300;
    std::string out;
    std::vector<char> buffer(room + 64, '#');
    LineEndCopy copy = {text.data(), nullptr, false};
    while (copy.in < text.data() + text.size()) {
      copy.out = buffer.data();
      ExpandLineEnds(copy, text.data() + text.size(), buffer.data() + room);
      ASSERT_LE(static_cast<std::size_t>(copy.out - buffer.data()), room);
      ASSERT_EQ(std::string(64, '#'), std::string(buffer.data() + room, 64))
          << "wrote past the room";
      out.append(buffer.data(), copy.out);
    }
    ASSERT_EQ(out, expected) << "round " << round << ", room " << room;
    ASSERT_EQ(
        static_cast<std::size_t>(FindBareLF(text.data(), text.data() + text.size()) - text.data()),
        PlainBareLF(text))
        << "round " << round;
  }
}

// Runs `check` with the vectors of each width this processor may use, so
// that the narrower steps are tested where the wider ones exist, and the
// widest both with the byte expansion and without it.
void AtEveryVectorWidth(void (*check)()) {
  for (const int width : {512, 256, 128}) {
    SCOPED_TRACE("vectors of " + std::to_string(width) + " bits at most");
    LimitVectorWidth(width);
    check();
  }
  LimitVectorWidth(512);
  {
    SCOPED_TRACE("vectors of 512 bits without the byte expansion");
    AllowByteExpansion(false);
    check();
    AllowByteExpansion(true);
  }
}

TEST(LineEndsTest, AgreeWithTheByteByByteRule) { AtEveryVectorWidth(AgreeWithTheByteByByteRule); }

bool AtEvenOffset(const void* text, const char* at) {
  return (at - static_cast<const char*>(text)) % 2 == 0;
}

// The stops, a byte at a time: the filter's own test of a place.
bool PlainStop(const CopyStops& stops, const std::string& text, std::size_t i) {
  if (stops.lone_cr && text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) {
    return true;
  }
  return stops.filter != nullptr &&
         stops.filter->MayBeginAt(text.data() + i, text.data() + text.size()) &&
         (stops.accept == nullptr || i % 2 == 0);
}

// The copy that stops must stop at each stop in turn, wherever it lies
// against the vector steps and however little room is left, and give the
// same bytes as the copy that does not stop when each stop byte is copied
// by hand, as a caller that passes over it does. The filters are made of a
// few short strings of the text's own bytes, with one to three probes, so
// that they let through both the strings and places that only look like
// them.
void StopAtEveryStop() {
  std::mt19937 random(11);
  const char alphabet[] = {'x', 'x', 'x', 'x', 'x', 'x', '%', 'a', '\n', '\r', '\n'};
  const char string_bytes[] = {'%', 'a', 'b', 'x', '<'};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t length = random() % 400;
    const bool sparse = round % 2 == 0;
    while (text.size() < length) {
      text += sparse && random() % 16 != 0 ? 'x' : alphabet[random() % sizeof alphabet];
    }
    std::vector<std::string> strings(random() % 12);
    for (std::string& s : strings) {
      s.resize(1 + random() % 5);
      for (char& c : s) c = string_bytes[random() % sizeof string_bytes];
    }
    const PrefixFilter filter(std::vector<std::string_view>(strings.begin(), strings.end()));
    // Half the rounds take only the places at even offsets.
    const CopyStops stops = {strings.empty() && round % 3 == 0 ? nullptr : &filter,
                             random() % 4 != 0, round % 4 < 2 ? nullptr : AtEvenOffset,
                             text.data()};
    std::vector<std::size_t> expected_stops;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (PlainStop(stops, text, i)) expected_stops.push_back(i);
    }
    const std::size_t room = 2 + random() % 300;
    std::string out;
    std::vector<std::size_t> got_stops;
    std::vector<char> buffer(room + 64, '#');
    const char* const end = text.data() + text.size();
    LineEndCopy copy = {text.data(), nullptr, false};
    while (copy.in < end) {
      copy.out = buffer.data();
      const bool stopped = ExpandLineEndsUntil(copy, end, buffer.data() + room, stops);
      ASSERT_LE(static_cast<std::size_t>(copy.out - buffer.data()), room);
      ASSERT_EQ(std::string(64, '#'), std::string(buffer.data() + room, 64))
          << "wrote past the room";
      out.append(buffer.data(), copy.out);
      if (stopped) {
        ASSERT_LT(copy.in, end);
        ASSERT_GE(buffer.data() + room - copy.out, 2) << "stopped without room for the stop";
        ASSERT_EQ(copy.cr_before, copy.in > text.data() && copy.in[-1] == '\r');
        got_stops.push_back(static_cast<std::size_t>(copy.in - text.data()));
        out += *copy.in;
        copy.cr_before = *copy.in == '\r';
        ++copy.in;
      }
    }
    ASSERT_EQ(out, PlainExpand(text)) << "round " << round << ", room " << room;
    ASSERT_EQ(got_stops, expected_stops) << "round " << round << ", room " << room;
  }
}

TEST(LineEndsTest, StartOfLastLineIsPastTheLastLF) {
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text(random() % 100, 'x');
    for (std::size_t lfs = random() % 3; lfs > 0 && !text.empty(); --lfs) {
      text[random() % text.size()] = '\n';
    }
    const std::size_t last = text.rfind('\n');
    const std::size_t expected = last == std::string::npos ? 0 : last + 1;
    ASSERT_EQ(StartOfLastLine(text.data(), text.data() + text.size()) - text.data(),
              static_cast<std::ptrdiff_t>(expected))
        << "round " << round;
  }
}

TEST(LineEndsTest, CopyStopsAtEachStop) { AtEveryVectorWidth(StopAtEveryStop); }

}  // namespace
}  // namespace textlines
