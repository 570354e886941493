#include "markers/markers.h"

#include <new>

#include "textlines/errors.h"
#include "textlines/line_reader.h"

namespace markers {

namespace {

// Some editors open every UTF-8 file with these bytes. Glued to the first
// start marker they would keep it from ever matching, and the block the
// user meant to remove would silently stay in the file they share.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::string_view TrimMarker(std::string_view line) {
  std::size_t begin = 0;
  std::size_t end = line.size();
  while (begin < end && static_cast<unsigned char>(line[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(line[end - 1]) <= 0x20) --end;
  return line.substr(begin, end - begin);
}

std::string_view TrimLeading(std::string_view line) {
  std::size_t begin = 0;
  while (begin < line.size() && static_cast<unsigned char>(line[begin]) <= 0x20) ++begin;
  return line.substr(begin);
}

bool LeadsWith(std::string_view lead, std::string_view marker) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  return !marker.empty() && lead.substr(0, marker.size()) == marker &&
         !(letter(marker.back()) && lead.size() > marker.size() && letter(lead[marker.size()]));
}

void LoadMarkers(const std::string& path, MarkerList& markers) {
  ReleaseMarkers(markers);
  try {
    textlines::LineReader reader;
    // A pipe would hold the run until someone wrote to it, and a device
    // hands over bytes that nobody wrote as markers, or none at all: a run
    // that reads no markers removes nothing, and says nothing of it.
    if (!reader.OpenIfRegular(path)) textlines::RaiseFOpenError(path);
    reader.SkipLeading(kByteOrderMark);
    std::string line;
    while (!reader.AtEnd()) {
      reader.NextLine(line);
      try {
        markers.emplace_back(TrimMarker(line));
      } catch (const std::bad_alloc&) {
        textlines::RaiseOutOfMemory();
      }
    }
    reader.Finish();
  } catch (...) {
    // A half-read list must not be used by anyone who catches the error.
    ReleaseMarkers(markers);
    throw;
  }
}

void ReleaseMarkers(MarkerList& markers) { MarkerList().swap(markers); }

}  // namespace markers
