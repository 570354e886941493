#include "command/sweep.h"

#include <algorithm>

#include "textlines/errors.h"

namespace command {

bool IsTexName(const std::string& name) {
  static constexpr char kExtension[] = ".tex";
  constexpr std::size_t kLength = sizeof(kExtension) - 1;
  if (name.size() < kLength) return false;
  for (std::size_t i = 0; i < kLength; ++i) {
    char c = name[name.size() - kLength + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kExtension[i]) return false;
  }
  return true;
}

std::vector<std::string> TexFileNames(const std::vector<platform::DirEntry>& entries) {
  std::vector<std::string> names;
  for (const platform::DirEntry& entry : entries) {
    if (!entry.hidden && !entry.other && IsTexName(entry.name)) names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Listing ListSweep(const std::string& dir) {
  std::vector<platform::DirEntry> entries;
  // Only the normal end of a listing ends the sweep. A failure part way
  // would otherwise leave the sources it never reached with their blocks
  // in them, and the run would still end as a success. The names are
  // sorted before any is rewritten, so a failure here touches no file.
  if (const int code = platform::ListDirectory(dir, entries)) textlines::RaiseInOutError(code);
  Listing listing;
  listing.sources = TexFileNames(entries);
  for (const platform::DirEntry& entry : entries) {
    if (entry.directory && !entry.hidden) listing.subdirectories.push_back(entry.name);
    if (entry.link) listing.links.insert(entry.name);
  }
  std::sort(listing.subdirectories.begin(), listing.subdirectories.end());
  return listing;
}

}  // namespace command
