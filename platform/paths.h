// Paths as the system reads them: what separates their names, which lead
// from the root, and which file or directory they lead to.

#ifndef TEXSNIP_PLATFORM_PATHS_H_
#define TEXSNIP_PLATFORM_PATHS_H_

#include <string>

namespace platform {

/// What separates the directories of a path as the system shows it to a
/// user.
#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

/// True when `path` leads from the root of the file system rather than
/// from the working directory: a link's target, say, which names the file
/// wherever the walk stands. A colon is an ordinary byte of a POSIX name,
/// and a Windows path names a drive with one.
bool IsAbsolutePath(const std::string& path);

/// `path` with every symbolic link and relative part resolved.
int ResolvePath(const std::string& path, std::string* resolved);

/// The directory that holds `path`: "." for a bare name.
std::string DirectoryOf(const std::string& path);

}  // namespace platform

#endif  // TEXSNIP_PLATFORM_PATHS_H_
