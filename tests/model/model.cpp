#include "tests/model/model.h"

#include <algorithm>

namespace model {

namespace {

const char kCR = '\r';
const char kLF = '\n';
const char kCtrlZ = '\x1A';

bool Occurs(const std::string& marker, const std::string& line) {
  return !marker.empty() && line.find(marker) != std::string::npos;
}

bool IsTexName(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".tex";
}

// "./name" and "name" are the same entry; any other path with a slash
// leads out of the entries this model knows.
bool EntryName(const std::string& path, std::string* name) {
  *name = path.compare(0, 2, "./") == 0 ? path.substr(2) : path;
  return !name->empty() && name->find('/') == std::string::npos;
}

}  // namespace

Lines ReadLines(const std::string& bytes, bool mid_line) {
  Lines lines;
  std::size_t i = 0;
  bool first = true;
  while (i < bytes.size() || (first && mid_line)) {
    // A line starts here: a Ctrl-Z ends the text, unless the bytes began
    // inside this first line.
    if (i < bytes.size() && bytes[i] == kCtrlZ && !(first && mid_line)) break;
    first = false;
    std::string line;
    while (i < bytes.size()) {
      const char c = bytes[i];
      if (c == kLF) {
        i += 1;
        break;
      }
      if (c == kCR && i + 1 < bytes.size() && bytes[i + 1] == kLF) {
        i += 2;
        break;
      }
      if (c != kCR) line += c;
      i += 1;
    }
    lines.push_back(line);
  }
  return lines;
}

Lines LoadMarkers(const std::string& bytes) {
  const std::string bom = "\xEF\xBB\xBF";
  const bool has_bom = bytes.compare(0, bom.size(), bom) == 0;
  Lines markers;
  for (const std::string& line : ReadLines(has_bom ? bytes.substr(bom.size()) : bytes, has_bom)) {
    std::size_t begin = 0;
    std::size_t end = line.size();
    while (begin < end && static_cast<unsigned char>(line[begin]) <= 0x20) begin += 1;
    while (end > begin && static_cast<unsigned char>(line[end - 1]) <= 0x20) end -= 1;
    markers.push_back(line.substr(begin, end - begin));
  }
  return markers;
}

Lines StripLines(const Lines& markers, const Lines& lines) {
  Lines kept;
  bool dropping = false;
  std::size_t open_pair = 0;
  for (const std::string& line : lines) {
    for (std::size_t i = 0; i < markers.size(); i += 2) {
      if (Occurs(markers[i], line)) {
        dropping = true;
        open_pair = i;
      }
    }
    if (!dropping) kept.push_back(line);
    // An unpaired last start marker has no end marker: its block stays open.
    if (dropping && open_pair + 1 < markers.size() && Occurs(markers[open_pair + 1], line)) {
      dropping = false;
    }
  }
  return kept;
}

std::string WriteLines(const Lines& lines) {
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\r\n";
  return bytes;
}

std::string StripFile(const Lines& markers, const std::string& bytes) {
  return WriteLines(StripLines(markers, ReadLines(bytes)));
}

void Directory::AddFile(const std::string& name, const std::string& bytes) {
  Entry entry;
  entry.kind = Entry::kFile;
  entry.file = static_cast<int>(files.size());
  files.push_back(bytes);
  entries[name] = entry;
}

void Directory::AddHardLink(const std::string& name, const std::string& existing) {
  entries[name] = entries.at(existing);
}

void Directory::AddLink(const std::string& name, const std::string& target) {
  Entry entry;
  entry.kind = Entry::kLink;
  entry.target = target;
  entries[name] = entry;
}

void Directory::AddDir(const std::string& name) {
  Entry entry;
  entry.kind = Entry::kDir;
  entries[name] = entry;
}

int Directory::FileOf(const std::string& path) const {
  std::string name = path;
  // The system gives up after 40 links; any chain that long here is a loop.
  for (int hops = 0; hops <= 40; ++hops) {
    std::string entry_name;
    if (!EntryName(name, &entry_name)) return -1;
    const auto found = entries.find(entry_name);
    if (found == entries.end()) return -1;
    const Entry& entry = found->second;
    if (entry.kind == Entry::kFile) return entry.file;
    if (entry.kind != Entry::kLink) return -1;
    name = entry.target;
  }
  return -1;
}

bool Directory::ExistsAsNonDirectory(const std::string& path) const {
  std::string name = path;
  for (int hops = 0; hops <= 40; ++hops) {
    std::string entry_name;
    if (!EntryName(name, &entry_name)) return false;
    const auto found = entries.find(entry_name);
    if (found == entries.end()) return false;
    if (found->second.kind != Entry::kLink) return found->second.kind != Entry::kDir;
    name = found->second.target;
  }
  return false;
}

Outcome RunCommand(Directory& dir, const std::vector<std::string>& args) {
  Outcome outcome;
  std::string marker_name;
  for (const std::string& arg : args) {
    if (!arg.empty()) {
      marker_name = arg;
      break;
    }
  }
  if (marker_name.empty()) return outcome;
  if (!dir.ExistsAsNonDirectory(marker_name)) {
    outcome.out = "There is no file " + marker_name + "\r\n";
    return outcome;
  }
  const Lines markers = LoadMarkers(dir.files[static_cast<std::size_t>(dir.FileOf(marker_name))]);

  std::vector<std::string> sweep;
  for (const auto& [name, entry] : dir.entries) {
    if (name[0] != '.' && IsTexName(name) && dir.FileOf(name) >= 0) sweep.push_back(name);
  }
  std::sort(sweep.begin(), sweep.end());
  for (const std::string& name : sweep) {
    if (name == marker_name) continue;
    std::string& bytes = dir.files[static_cast<std::size_t>(dir.FileOf(name))];
    bytes = StripFile(markers, bytes);
  }
  return outcome;
}

}  // namespace model
