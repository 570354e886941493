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

}  // namespace testing_support

#endif  // TEXSNIP_TESTS_MOUNT_NAMESPACE_H_
