// A list of lines written the way the command writes a source, for tests
// that compare a rewrite with the lines it should hold.

#ifndef TEXSNIP_TESTS_LINE_LIST_H_
#define TEXSNIP_TESTS_LINE_LIST_H_

#include <string>
#include <vector>

namespace testing_support {

using LineList = std::vector<std::string>;

/// The bytes that WriteLineList puts in a file, as the command's line
/// writer makes them: each line followed by CR LF. Raises EOutOfMemory.
std::string LineListContent(const LineList& lines);

/// Rewrites `path` (creating it when missing) to hold `lines`, through the
/// command's line writer and rewrite batch: either all old bytes or all
/// new ones. Raises EFCreateError when the file may not be written,
/// EWriteError when not all of the content reaches it, EOutOfMemory when
/// memory runs out.
void WriteLineList(const std::string& path, const LineList& lines);

}  // namespace testing_support

#endif  // TEXSNIP_TESTS_LINE_LIST_H_
