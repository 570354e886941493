// What a directory tree holds, for comparing it before and after a run.

#ifndef TEXSNIP_TESTS_DIR_STATE_H_
#define TEXSNIP_TESTS_DIR_STATE_H_

#include <map>
#include <ostream>
#include <string>

namespace testing_support {

/// Each entry under the root by relative path: "file:" and the bytes of a
/// regular file, "link:" and the target of a symbolic link, "dir", "fifo".
using DirState = std::map<std::string, std::string>;

DirState ReadDirState(const std::string& root);

}  // namespace testing_support

#endif  // TEXSNIP_TESTS_DIR_STATE_H_
