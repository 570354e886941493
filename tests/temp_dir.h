// A scratch directory for tests that touch the disk, removed with all it
// holds when the test ends.

#ifndef TEXSNIP_TESTS_TEMP_DIR_H_
#define TEXSNIP_TESTS_TEMP_DIR_H_

#include <string>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// `name` inside the directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Writes `bytes` to `path`, replacing what it held; aborts the test on failure.
void WriteFile(const std::string& path, const std::string& bytes);

/// All bytes of `path`.
std::string ReadFile(const std::string& path);

}  // namespace testing_support

#endif  // TEXSNIP_TESTS_TEMP_DIR_H_
