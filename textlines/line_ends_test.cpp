#include "textlines/line_ends.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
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
TEST(LineEndsTest, AgreeWithTheByteByByteRule) {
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

}  // namespace
}  // namespace textlines
