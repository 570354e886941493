/*
 * Checks the text and the raise site that errors carry. Most cases build the errors directly, with
 * 0 as a location that plays no part in what they compare; only the last test throws through the
 * raise functions, since the location is taken from their return address.
 */
#include "textlines/errors.h"

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace textlines {
namespace {

TEST(ErrorsTest, InOutMessagesFollowTheCodeTable) {
  const struct {
    int code;
    const char* message;
  } cases[] = {
      {2, "File not found"},
      {3, "Invalid filename"},
      {4, "Too many open files"},
      {5, "File access denied"},
      {100, "Read beyond end of file"},
      {101, "Disk full"},
      {106, "Invalid numeric input"},
      {32, "I/O error 32"},
      {1, "I/O error 1"},
      {1117, "I/O error 1117"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InOutMessage(c.code), c.message) << c.code;
    // The constructor takes its message from InOutMessage, so both must give the same text, also
    // for codes such as 32 that fall to the default branch.
    EXPECT_EQ(EInOutError(c.code, 0).Message(), c.message);
  }
}

TEST(ErrorsTest, KindsCarryTheirNamesAndMessages) {
  // Kind() is a plain char pointer, so the contents are compared, not the addresses.
  EXPECT_STREQ(EInOutError(5, 0).Kind(), "EInOutError");
  EXPECT_STREQ(EFCreateError("x.tex", 0).Kind(), "EFCreateError");
  EXPECT_EQ(EFCreateError("x.tex", 0).Message(), "Cannot create file x.tex");
  EXPECT_STREQ(EWriteError(0).Kind(), "EWriteError");
  EXPECT_EQ(EWriteError(0).Message(), "Stream write error");
  EXPECT_STREQ(EOutOfMemory(0).Kind(), "EOutOfMemory");
  EXPECT_EQ(EOutOfMemory(0).Message(), "Out of memory");
}

TEST(ErrorsTest, PathsAreNamedFromWhereTheUserStarted) {
  const struct {
    // Holding the base slices off the derived part, but the message and path_at_ that NameIn works
    // on live in Error.
    Error error;
    const char* message;
  } cases[] = {
    {EFCreateError("x.tex", 0), "Cannot create file sub/x.tex"},
    {EJournalError(".texsnip-journal-1", 0), "Cannot finish journal sub/.texsnip-journal-1"},
    {EFCreateError("/abs/x.tex", 0), "Cannot create file /abs/x.tex"},
#if defined(_WIN32)
    {EFCreateError("C:\\abs\\x.tex", 0), "Cannot create file C:\\abs\\x.tex"},
    {EFCreateError("\\\\server\\x.tex", 0), "Cannot create file \\\\server\\x.tex"},
#else
    {EFCreateError("a:b.tex", 0), "Cannot create file sub/a:b.tex"},
#endif
    {EInOutError(5, 0), "File access denied"},
    {EWriteError(0), "Stream write error"},
  };
  // A copy, since NameIn edits the message in place and the table is const.
  for (auto c : cases) {
    // The slash belongs to the argument: NameIn inserts it as it stands, at offset 19 for "Cannot
    // create file ".
    c.error.NameIn("sub/");
    EXPECT_EQ(c.error.Message(), c.message);
  }
}

std::uint32_t LocationOf(void (*raise)()) {
  try {
    raise();
  } catch (const Error& e) {
    return e.Location();
  }
  // Reached only when `raise` returns without throwing.
  return 0;
}

// Kept out of line so that each stays one raise site.
TEXSNIP_NOINLINE void RaiseHere() { RaiseWriteError(); }
TEXSNIP_NOINLINE void RaiseThere() { RaiseOutOfMemory(); }

// The location tells raise sites apart and stays put for one site.
TEST(ErrorsTest, LocationIdentifiesTheRaiseSite) {
  const std::uint32_t here = LocationOf(RaiseHere);
  EXPECT_NE(here, 0u);
  // The recorded address lies inside RaiseHere, so a second call from another line gives the same
  // value.
  EXPECT_EQ(LocationOf(RaiseHere), here);
  EXPECT_NE(LocationOf(RaiseThere), here);
}

}  // namespace
}  // namespace textlines
