#include "command/sweep.h"

#include <algorithm>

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

std::vector<std::string> SweepTexFiles(const std::string& dir) {
  std::vector<platform::DirEntry> entries;
  // A directory that cannot be searched gives an empty sweep, not a
  // failure; whatever was listed before a failure is still swept.
  platform::ListDirectory(dir, entries);
  return TexFileNames(entries);
}

}  // namespace command
