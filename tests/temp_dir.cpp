#include "tests/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace testing_support {

TempDir::TempDir() {
  // Under the working tree's disk rather than a tmpfs when TMPDIR says so
  // (the system's own temporary directory says so on Windows). The same
  // scheme as mkdtemp, which Windows lacks: a random name, created only if
  // it is new, open to its owner alone.
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  static std::mt19937_64 random(std::random_device{}());
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    std::string name = "texsnip-test-";
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    const fs::path candidate = base / name;
    if (fs::create_directory(candidate, error)) path_ = candidate.generic_string();
  }
  if (path_.empty()) {
    ADD_FAILURE() << "cannot create a scratch directory in " << base;
    return;
  }
  fs::permissions(path_, fs::perms::owner_all, error);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave entries without write or search permission behind.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testing_support

#include "tests/dir_state.h"

namespace testing_support {

DirState ReadDirState(const std::string& root) {
  namespace fs = std::filesystem;
  DirState state;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    const fs::file_status status = entry.symlink_status();
    if (fs::is_symlink(status)) {
      state[name] = "link:" + fs::read_symlink(entry.path()).string();
    } else if (fs::is_directory(status)) {
      state[name] = "dir";
    } else if (fs::is_fifo(status)) {
      state[name] = "fifo";
    } else if (fs::is_regular_file(status)) {
      state[name] = "file:" + ReadFile(entry.path().string());
    } else {
      state[name] = "other";
    }
  }
  return state;
}

}  // namespace testing_support
