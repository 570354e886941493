#include "tests/mount_namespace.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace testing_support {

namespace {

// A mount point as /proc/self/mountinfo writes it: blanks, tabs, newlines
// and backslashes as three octal digits.
std::string Unescaped(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

bool Within(const std::string& path, const std::string& mount_point) {
  if (mount_point == "/") return true;
  return path.compare(0, mount_point.size(), mount_point) == 0 &&
         (path.size() == mount_point.size() || path[mount_point.size()] == '/');
}

// The mount point of the mount that holds `path`, as this process sees it;
// empty when the mount table cannot be read or lists no mount that holds
// it (in a chroot, the mount that holds its root lies outside).
std::string MountPointOf(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
  if (!real) return "";
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  std::string best;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    if (!(fields >> id >> parent >> device >> root >> mount_point)) continue;
    mount_point = Unescaped(mount_point);
    if (Within(real.get(), mount_point) && mount_point.size() >= best.size()) best = mount_point;
  }
  return best;
}

}  // namespace

std::string EnterPrivateMountNamespace(const std::string& path) {
  if (geteuid() != 0) return "needs root for a private mount namespace";
  if (unshare(CLONE_NEWNS) != 0) {
    return std::string("cannot make a mount namespace here: ") + std::strerror(errno);
  }
  // Everything made private, so that no mount of the test's reaches the
  // namespace it came from.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return "";
  // In a chroot or a container whose / is no mount point, / cannot be made
  // private; the mount that holds the scratch directory will do, when it
  // is not that same root.
  const std::string at = MountPointOf(path);
  if (at.empty() || at == "/") {
    return "/ is no mount point here (a chroot?), and no mount of its own holds " + path +
           ": no mount made there could be kept from the system's other namespaces; give TMPDIR "
           "a directory on a mount of its own";
  }
  if (mount(nullptr, at.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "/ is no mount point here, and the mount at " + at +
           " that holds the scratch directory cannot be made private: " + std::strerror(errno);
  }
  return "";
}

bool MountPrivateTmpfs(const std::string& dir, const std::string& size) {
  if (!EnterPrivateMountNamespace(dir).empty() ||
      mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
    return false;
  }
  const std::string probe = dir + "/probe";
  const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const bool keeps = fd >= 0 && fsetxattr(fd, "user.note", "kept", 4, 0) == 0;
  if (fd >= 0) close(fd);
  unlink(probe.c_str());
  if (!keeps) umount2(dir.c_str(), MNT_DETACH);
  return keeps;
}

}  // namespace testing_support
