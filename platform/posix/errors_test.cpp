#include <errno.h>
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace platform {
namespace {

// The messages behind these codes must be true of the errno they come from.
TEST(PosixErrorCodeTest, MapsErrnoOntoTheCommandsCodes) {
  const struct {
    int error;
    int code;
  } cases[] = {
      {0, 0},
      {ENOENT, 2},
      {ENOTDIR, 3},
      {ENAMETOOLONG, 3},
      {ELOOP, 3},
      {EMFILE, 4},
      {ENFILE, 4},
      {EACCES, 5},
      {EPERM, 5},
      {EROFS, 5},
      {EISDIR, 5},
      {EBADF, 6},
      {ENOMEM, 8},
      {EBUSY, 32},
      {ETXTBSY, 32},
      {EEXIST, 80},
      {EINVAL, 87},
      {ENOSPC, 101},
      {EDQUOT, 101},
      {EPIPE, 109},
      {EFBIG, 223},
      // errno 5 on Linux is EIO, which must not read "File access denied".
      {EIO, 1117},
      // Numbers without an equivalent are shown as they are, unless one of
      // the table's own codes would give them a false message.
      {EXDEV, EXDEV},
      {ESTALE, ESTALE},
      {ESRCH, 1117},
      {EINTR, 1117},
      {ENETDOWN, 1117},
      {ENETUNREACH, 1117},
      {EISCONN, 1117},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorCode(c.error), c.code) << "errno " << c.error;
}

}  // namespace
}  // namespace platform
