// Writes a list of lines to a file, every line ending in CR LF.

#ifndef TEXSNIP_REWRITE_WRITE_LINES_H_
#define TEXSNIP_REWRITE_WRITE_LINES_H_

#include <string>
#include <vector>

namespace rewrite {

using LineList = std::vector<std::string>;

/// The bytes that `WriteLines` puts in a file: each line followed by CR LF.
/// Raises EOutOfMemory.
std::string LineListContent(const LineList& lines);

/// Rewrites `path` (creating it when missing) to hold `lines`, as the
/// command rewrites a source: either all old bytes or all new ones. Raises
/// EFCreateError when the file may not be written, EWriteError when not all
/// of the content reaches it, EOutOfMemory when memory runs out.
void WriteLines(const std::string& path, const LineList& lines);

}  // namespace rewrite

#endif  // TEXSNIP_REWRITE_WRITE_LINES_H_
