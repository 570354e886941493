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

/// `line` without the bytes 0x00 to 0x20 at its start.
std::string_view TrimLeading(std::string_view line);

/// True when `lead`, a line without its leading blanks and control bytes,
/// begins with `marker`, a non-empty one, and a marker that ends in an
/// ASCII letter is not followed by another: a LaTeX control word runs on
/// through its letters, so "\fi" begins "\fi % answers" but not "\fill".
bool LeadsWith(std::string_view lead, std::string_view marker);

/// Replaces `markers` with the trimmed lines of the file at `path`. A UTF-8
/// byte order mark that opens the file is not part of the first marker.
/// Raises EFOpenError when `path` leads to no regular file, and the line
/// reader's errors; `markers` is then left empty.
void LoadMarkers(const std::string& path, MarkerList& markers);

/// Empties `markers` and gives back its memory.
void ReleaseMarkers(MarkerList& markers);

}  // namespace markers

#endif  // TEXSNIP_MARKERS_MARKERS_H_
