// The scratch working directory that whole-command tests run the command in.

#ifndef TEXSNIP_TESTS_COMMAND_FIXTURE_H_
#define TEXSNIP_TESTS_COMMAND_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/dir_state.h"
#include "tests/model/model.h"
#include "tests/run_binary.h"
#include "tests/target.h"
#include "tests/temp_dir.h"

namespace testing_support {

inline const char kMarkers[] = "%<*private>\n%</private>\n";
inline const char kSource[] = "\\section{A}\nkeep\n%<*private>\nsecret\n%</private>\ntail";
inline const char kStripped[] = "\\section{A}\r\nkeep\r\ntail\r\n";
// kSource with every line already ending in CR LF, and markers that occur
// nowhere in it: a run with them leaves such a file as it finds it, which
// shows what a crash, or the run after one, left there.
inline const char kCrLfSource[] =
    "\\section{A}\r\nkeep\r\n%<*private>\r\nsecret\r\n%</private>\r\ntail\r\n";
inline const char kAbsentMarkers[] = "%<*absent>\n%</absent>\n";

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

/// `text` as the command under test prints it: each LF without a CR before
/// it ends a line as the system's own tools end one (CR LF on Windows),
/// while a CR LF, which the command gives in those bytes everywhere (the
/// message of a missing marker file), stays as it is.
inline std::string Printed(const std::string& text) {
  std::string printed;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r') && OnWindows()) printed += '\r';
    printed += text[i];
  }
  return printed;
}

/// The line a look ends with on standard error, as printed: the files
/// read, those counted (that would change, or with --check hold private
/// text), the blocks, the lines to remove and the warnings.
inline std::string SummaryLine(unsigned files, unsigned counted, unsigned blocks, unsigned lines,
                               unsigned warnings, bool check = false) {
  model::Outcome::Summary summary;
  summary.check = check;
  summary.files_read = files;
  summary.counted = counted;
  summary.blocks = blocks;
  summary.lines = lines;
  return Printed(model::SummaryLine(summary, warnings));
}

/// Standard error of a run without the summary a look ends it with, for a
/// case about what comes before.
inline std::string BeforeSummary(const std::string& err) {
  if (err.size() < 2 || err.back() != '\n') return err;
  const std::size_t before = err.find_last_of('\n', err.size() - 2);
  const std::size_t from = before == std::string::npos ? 0 : before + 1;
  const std::string line = err.substr(from);
  if (line.rfind("texsnip: ", 0) == 0 && line.find(" read, ") != std::string::npos) {
    return err.substr(0, from);
  }
  return err;
}

inline void ExpectQuietSuccess(const RunResult& result) {
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

/// A failed run: status 1, a report of `kind` with `message` (its full stop
/// included), nothing on standard error.
inline void ExpectFailure(const RunResult& result, const std::string& kind,
                          const std::string& message) {
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
  EXPECT_NE(result.out.find("Exception " + kind + " in module " + ModuleName() + " at "),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find(".\n" + message + "\r\n"), std::string::npos) << result.out;
}

/// What a user sees of a file: its bytes and the facts a rewrite must keep.
struct Facts {
  std::string bytes;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  ino_t inode = 0;
  nlink_t links = 0;
};

inline Facts FactsOf(const std::string& path) {
  Facts facts;
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  facts.bytes = ReadFile(path);
  facts.mode = st.st_mode & 07777;
  facts.uid = st.st_uid;
  facts.gid = st.st_gid;
  facts.inode = st.st_ino;
  facts.links = st.st_nlink;
  return facts;
}

/// Every name in `dir`, hidden ones included.
inline std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

inline bool OnPath(const std::string& tool) {
  return RunTool("/bin/sh", {"-c", "command -v " + tool + " >/dev/null"}).status == 0;
}

}  // namespace testing_support

#endif  // TEXSNIP_TESTS_COMMAND_FIXTURE_H_
