// The marker list: the trimmed lines of the marker file, read two at a time
// as a start marker and the end marker that closes its block.

#ifndef TEXSNIP_MARKERS_MARKERS_H_
#define TEXSNIP_MARKERS_MARKERS_H_

#include <string>
#include <string_view>
#include <vector>

namespace markers {

using MarkerList = std::vector<std::string>;

/// `line` without the bytes 0x00 to 0x20 at either end.
std::string_view TrimMarker(std::string_view line);

/// Replaces `markers` with the trimmed lines of the file at `path`. A UTF-8
/// byte order mark that opens the file is not part of the first marker.
/// Raises EFOpenError when `path` leads to no regular file, and the line
/// reader's errors; `markers` is then left empty.
void LoadMarkers(const std::string& path, MarkerList& markers);

/// Empties `markers` and gives back its memory.
void ReleaseMarkers(MarkerList& markers);

}  // namespace markers

#endif  // TEXSNIP_MARKERS_MARKERS_H_
