// A mount namespace of the test process's own, for cases that mount a
// tmpfs or a read-only bind over their scratch directory.

#ifndef TEXSNIP_TESTS_MOUNT_NAMESPACE_H_
#define TEXSNIP_TESTS_MOUNT_NAMESPACE_H_

#include <string>

namespace testing_support {

/// Moves this process into a mount namespace of its own, in which the
/// mounts made under `path` reach no other namespace and vanish with the
/// process. Returns "" when that was done, or why it cannot be done here.
std::string EnterPrivateMountNamespace(const std::string& path);

/// Mounts a tmpfs of `size` ("1g") on `dir` in such a namespace, where the
/// system lets this process, and only one that keeps user extended
/// attributes, which a run may set (before Linux 6.6 a tmpfs takes none).
/// True when it is mounted; otherwise the case works on the disk, more
/// slowly. The mount goes with the process.
bool MountPrivateTmpfs(const std::string& dir, const std::string& size);

}  // namespace testing_support

#endif  // TEXSNIP_TESTS_MOUNT_NAMESPACE_H_
