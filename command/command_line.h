// From the process command line to the marker file's name.

#ifndef TEXSNIP_COMMAND_COMMAND_LINE_H_
#define TEXSNIP_COMMAND_COMMAND_LINE_H_

#include <optional>
#include <string>
#include <vector>

namespace command {

/// Splits a raw command line into arguments, argument 0 (the program)
/// first. Blanks (0x01 to 0x20) separate arguments unless quoted, pairs of
/// double quotes before an argument are skipped, quotes are dropped, and the
/// list ends at the first argument that comes out empty.
std::vector<std::string> SplitCommandLine(const std::string& line);

/// The marker file's name: the first non-empty argument after the program,
/// or nothing when there is none. Later arguments are ignored.
std::optional<std::string> MarkerArgument(const std::vector<std::string>& args);

}  // namespace command

#endif  // TEXSNIP_COMMAND_COMMAND_LINE_H_
