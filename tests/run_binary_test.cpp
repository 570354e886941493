// The harness's own failures must say what it could not do, where, and why,
// or a broken test setup reads as a fault of the command.

#include "tests/run_binary.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/temp_dir.h"

namespace testing_support {
namespace {

TEST(RunBinaryTest, HarnessFailuresNameThePathAndTheReason) {
  TempDir dir;
  const std::string locked = dir / "locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
  WriteFile(locked + "/tool", "#!/bin/sh\n");
  ASSERT_EQ(chmod((locked + "/tool").c_str(), 0755), 0);

  struct Case {
    const char* what;
    std::string cwd;
    std::string program;
    bool unprivileged;
    std::string message;
  };
  std::vector<Case> cases = {
      {"missing directory", dir / "gone", "/bin/true", false,
       "test harness: cannot enter " + (dir / "gone") + ": No such file or directory\n"},
      {"missing program", dir.path(), dir / "none", false,
       "test harness: cannot run " + (dir / "none") + ": No such file or directory\n"},
  };
  if (CanDropPrivileges()) {
    cases.push_back(
        {"program the user cannot reach", dir.path(), locked + "/tool", true,
         "test harness: cannot run " + locked + "/tool as user 65534: Permission denied\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions options;
    options.cwd = c.cwd;
    options.program = c.program;
    options.unprivileged = c.unprivileged;
    const RunResult result = RunBinary(options);
    EXPECT_EQ(result.status, 127);
    EXPECT_EQ(result.err, c.message);
  }
}

// A run of the command itself that never reaches it fails the test, even
// when the test expected the command to fail.
TEST(RunBinaryTest, CommandThatNeverRanFailsTheTest) {
  RunOptions options;
  options.cwd = "/nonexistent-texsnip-dir";
  EXPECT_NONFATAL_FAILURE(RunBinary(options),
                          "cannot enter /nonexistent-texsnip-dir: No such file or directory");
}

}  // namespace
}  // namespace testing_support
