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

/// How long a run waits, at most, for another run that holds a lock it
/// needs, unless --wait says otherwise.
inline constexpr unsigned kDefaultWaitSeconds = 30;
inline constexpr unsigned kMaxWaitSeconds = 3600;

/// What the command line asks for.
struct Options {
  bool dry_run = false;     ///< --dry-run, -n
  bool diff = false;        ///< --diff
  bool check = false;       ///< --check
  bool recursive = false;   ///< --recursive, -r
  bool verbose = false;     ///< --verbose
  bool nested = false;      ///< --nested
  bool whole_line = false;  ///< --whole-line
  bool line_start = false;  ///< --line-start
  bool help = false;        ///< --help, -h
  bool version = false;     ///< --version
  /// --wait=SECONDS: the longest wait for another run's lock.
  unsigned wait_seconds = kDefaultWaitSeconds;
  /// The marker file's name, as MarkerArgument finds it among the
  /// arguments that are no options.
  std::optional<std::string> markers;
  /// Why the command line cannot be run; empty when it can.
  std::string problem;

  /// True when nothing may be written: the run only tells what a real one
  /// would do.
  bool LooksOnly() const { return dry_run || diff || check; }
};

/// Reads the options in `args` (argument 0 the program). An argument that
/// starts with "--" is an option wherever it stands, up to a "--" that
/// ends them; so is a single dash followed only by the letters of the short
/// forms (n, r, h). Every other argument is a name, as it always was. A
/// command line with no option at all means what it always meant.
Options ParseOptions(const std::vector<std::string>& args);

}  // namespace command

#endif  // TEXSNIP_COMMAND_COMMAND_LINE_H_
