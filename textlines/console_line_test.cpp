// The names the command shows, and the one rule for a line to the user that
// cannot be written.

#include "textlines/console_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "textlines/errors.h"

namespace textlines {
namespace {

// The name back from what EscapeName shows, by the rule the manual gives:
// each \xHH (lowercase) is the byte HH, and every other byte is itself.
std::string Unescaped(const std::string& shown) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string name;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] == '\\' && i + 3 < shown.size() && shown[i + 1] == 'x' &&
        digit(shown[i + 2]) >= 0 && digit(shown[i + 3]) >= 0) {
      name += static_cast<char>(digit(shown[i + 2]) * 16 + digit(shown[i + 3]));
      i += 3;
    } else {
      name += shown[i];
    }
  }
  return name;
}

TEST(EscapeNameTest, ShowsControlBytesAndWhatLooksLikeTheirEscapeAsHex) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"a.tex", "a.tex"},
      {"new\nline.tex", "new\\x0aline.tex"},
      {"cr\r.tex", "cr\\x0d.tex"},
      {"\x1b[2J\x1b]0;title\x07.tex", "\\x1b[2J\\x1b]0;title\\x07.tex"},
      {"tab\t.tex", "tab\\x09.tex"},
      {"del\x7f.tex", "del\\x7f.tex"},
      {std::string("nul\0\x1f .tex", 10), "nul\\x00\\x1f .tex"},
      // Blanks, and bytes of UTF-8 (an e with an acute accent), are text.
      {"caf\xc3\xa9 x.tex", "caf\xc3\xa9 x.tex"},
      // Windows separators, and backslashes that spell no escape, stay.
      {"sub\\s.tex", "sub\\s.tex"},
      {"sub\\xref.tex", "sub\\xref.tex"},
      {"\\xAB \\x4 \\x", "\\xAB \\x4 \\x"},
      // One that does is escaped itself, so that it cannot pass for a byte.
      {"fake\\x0a.tex", "fake\\x5cx0a.tex"},
      {"\\\\x41", "\\\\x5cx41"},
      {"\\x\n1", "\\x\\x0a1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeName(c.name), c.shown) << testing::PrintToString(c.name);
    EXPECT_EQ(Unescaped(c.shown), c.name) << testing::PrintToString(c.name);
  }
}

TEST(EscapeNameTest, EveryNameCanBeToldBackAndShowsNoControlByte) {
  const std::string alphabet = "\\x0a9fA.\n\r\x1b\x7f";
  std::mt19937 random(11);
  for (int round = 0; round < 2000; ++round) {
    std::string name;
    for (std::size_t n = random() % 12; n > 0; --n) name += alphabet[random() % alphabet.size()];
    const std::string shown = EscapeName(name);
    ASSERT_EQ(Unescaped(shown), name) << testing::PrintToString(name);
    for (const char c : shown) {
      ASSERT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)
          << testing::PrintToString(name);
    }
  }
}

#if !defined(_WIN32)
// What a script reads must arrive, or the run fails; a line for the person
// at the terminal, and the report of a run that has failed already, change
// nothing when they cannot be written. Each write goes to a full device.
TEST(ConsoleLineTest, OnlyStandardOutputThatIsLostFailsTheRun) {
  const struct {
    const char* name;
    int fd;
    std::function<void()> write;
    bool raises;
  } cases[] = {
      {"WriteConsoleLine", 1, [] { WriteConsoleLine("There is no file m"); }, true},
      {"WriteOutputLine", 1, [] { WriteOutputLine("a.tex: 1-2 (2 lines)"); }, true},
      {"WriteOutputText", 1, [] { WriteOutputText("Usage\nmore"); }, true},
      {"WriteOutputBytes", 1, [] { WriteOutputBytes("--- a/x\n", 8); }, true},
      {"WriteErrorLine", 2, [] { WriteErrorLine("a.tex:1: warning: w"); }, false},
      {"WriteConsoleErrorLine", 2, [] { WriteConsoleErrorLine("texsnip: waiting"); }, false},
      {"WriteFailureReport", 1, [] { WriteFailureReport("Exception E in module t at 0.\nx.\r\n"); },
       false},
  };
  for (const auto& c : cases) {
    std::fflush(stdout);
    std::fflush(stderr);
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0) << "/dev/full";
    const int saved = dup(c.fd);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(full, c.fd), c.fd);
    close(full);
    // Nothing is checked until the stream is back, where the test's own
    // report goes.
    bool raised = false;
    std::string message;
    try {
      c.write();
    } catch (const EInOutError& error) {
      raised = true;
      message = error.Message();
    }
    ASSERT_EQ(dup2(saved, c.fd), c.fd);
    close(saved);
    EXPECT_EQ(raised, c.raises) << c.name;
    if (c.raises) {
      EXPECT_EQ(message, "Disk full") << c.name;
    }
  }
}
#endif

}  // namespace
}  // namespace textlines
