#include "command/failure_report.h"

#include <gtest/gtest.h>

namespace command {
namespace {

TEST(FailureReportTest, FullStopOnlyWhereMissing) {
  const struct {
    std::string message;
    const char* stop;
  } cases[] = {
      {"File access denied", "."}, {"Done.", ""}, {"", ""}, {".", ""}, {"ends with dots..", ""},
      {"ends with a blank ", "."},
  };
  for (const auto& c : cases) EXPECT_STREQ(FullStop(c.message), c.stop) << c.message;
}

TEST(FailureReportTest, ExactBytes) {
  EXPECT_EQ(FailureReport("EInOutError", "texsnip", 0x1A2B, "File access denied"),
            "Exception EInOutError in module texsnip at 00001A2B.\nFile access denied.\r\n");
  EXPECT_EQ(
      FailureReport("EFCreateError", "ts.exe", 0xDEADBEEF, "Cannot create file ro.tex"),
      "Exception EFCreateError in module ts.exe at DEADBEEF.\nCannot create file ro.tex.\r\n");
  EXPECT_EQ(FailureReport("EWriteError", "t", 0, ""),
            "Exception EWriteError in module t at 00000000.\n\r\n");
}

}  // namespace
}  // namespace command
