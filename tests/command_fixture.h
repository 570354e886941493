// The scratch working directory that whole-command tests run the command in.

#ifndef TEXSNIP_TESTS_COMMAND_FIXTURE_H_
#define TEXSNIP_TESTS_COMMAND_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/dir_state.h"
#include "tests/run_binary.h"
#include "tests/target.h"
#include "tests/temp_dir.h"

namespace testing_support {

inline const char kMarkers[] = "%<*private>\n%</private>\n";
inline const char kSource[] = "\\section{A}\nkeep\n%<*private>\nsecret\n%</private>\ntail";
inline const char kStripped[] = "\\section{A}\r\nkeep\r\ntail\r\n";

class CommandTest : public ::testing::Test {
 protected:
  /// Skips, against the Windows build, a case that cannot run there.
  void SetUp() override {
    if (!OnWindows()) return;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string reason =
        WindowsSkipReason(std::string(test->test_suite_name()) + "." + test->name());
    if (!reason.empty()) GTEST_SKIP() << "not against texsnip.exe: " << reason;
  }

  /// Options for a run of the command under test in the scratch directory.
  RunOptions Options(std::vector<std::string> args) const {
    RunOptions options;
    options.cwd = dir_.path();
    options.args = std::move(args);
    UseTarget(options);
    return options;
  }
  RunResult Run(std::vector<std::string> args) const { return RunBinary(Options(std::move(args))); }
  void Write(const std::string& name, const std::string& bytes) const {
    WriteFile(dir_ / name, bytes);
  }
  std::string Read(const std::string& name) const { return ReadFile(dir_ / name); }
  DirState State() const { return ReadDirState(dir_.path()); }

  TempDir dir_;
};

inline void ExpectQuietSuccess(const RunResult& result) {
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

}  // namespace testing_support

#endif  // TEXSNIP_TESTS_COMMAND_FIXTURE_H_
