// Which entries of the working directory the command rewrites.

#ifndef TEXSNIP_COMMAND_SWEEP_H_
#define TEXSNIP_COMMAND_SWEEP_H_

#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace command {

/// True when `name` ends in ".tex", letter case ignored.
bool IsTexName(const std::string& name);

/// The names of the plain, visible `.tex` files among `entries`, in byte
/// order so that every run visits them the same way.
std::vector<std::string> TexFileNames(const std::vector<platform::DirEntry>& entries);

/// What a sweep finds in one directory: its sources as TexFileNames gives
/// them, the names in it that are symbolic links, and the directories in
/// it that are not hidden and not reached through a link, in byte order,
/// for a walk through subdirectories.
struct Listing {
  std::vector<std::string> sources;
  std::set<std::string> links;
  std::vector<std::string> subdirectories;
};
/// The listing of the directory `dir`. Raises EInOutError when it cannot
/// be listed whole: a sweep that misses a file must not pass for one that
/// found none.
Listing ListSweep(const std::string& dir);

}  // namespace command

#endif  // TEXSNIP_COMMAND_SWEEP_H_
