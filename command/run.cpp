// The command's entry: the options, the marker file, the sweep it starts
// and the status it ends with, and the report of a run that failed.

#include "command/run.h"

#include <new>
#include <stdexcept>
#include <utility>

#include "command/command_line.h"
#include "command/failure_report.h"
#include "command/sweep.h"
#include "markers/marker_search.h"
#include "markers/markers.h"
#include "platform/platform.h"
#include "textlines/console_line.h"
#include "textlines/errors.h"

#ifndef TEXSNIP_VERSION
#define TEXSNIP_VERSION "unknown"
#endif

namespace command {

namespace {

constexpr char kUsage[] = "Usage: texsnip [OPTION]... MARKERS";

constexpr char kHelp[] =
    "Removes the blocks of lines that MARKERS marks from every .tex file in the\n"
    "working directory and writes each file back in place, every line ending in\n"
    "CR LF. MARKERS holds pairs of lines: a start marker, then its end marker.\n"
    "There is no undo: look first with -n, --diff or --check.\n"
    "\n"
    "  -n, --dry-run    change nothing; name each file that would change and the\n"
    "                   lines that would go\n"
    "      --diff       change nothing; show the lines that would go as a unified\n"
    "                   diff (line-end changes left out)\n"
    "      --check      change nothing; name each file that still holds a block\n"
    "                   and end with status 3, or print \"nothing private left\"\n"
    "  -r, --recursive  also every subdirectory that is not hidden (links to\n"
    "                   directories are not entered)\n"
    "      --verbose    warn about doubtful blocks in a run that rewrites\n"
    "      --nested     let a pair's blocks nest: a block ends at the end marker\n"
    "                   that balances its start markers, and other pairs'\n"
    "                   markers inside it are its content\n"
    "      --whole-line a marker matches only a line that is that marker, once\n"
    "                   blanks at both ends are trimmed\n"
    "      --line-start a marker matches only a line that begins with it, once\n"
    "                   leading blanks are trimmed, and not where a letter\n"
    "                   follows a marker that ends in one (\\fi, not \\fill)\n"
    "      --wait=SECONDS  wait at most this long (default 30) for another run\n"
    "                   working in the same directory, then fail\n"
    "  -h, --help       show this help and end\n"
    "      --version    show the version and end\n"
    "      --           end the options: the next argument is MARKERS\n"
    "\n"
    "Warnings, and the summary that ends a look, go to standard error.\n"
    "Statuses: 0 done (or nothing private left with --check), 1 failed (with\n"
    "--check also: no marker file, or a link it would not follow), 2 a command\n"
    "line that cannot be run, 3 --check found a block (or text after a Ctrl-Z)\n"
    "to remove, or a start marker that --whole-line or --line-start left in a\n"
    "line. The manual: man texsnip, or texsnip.txt beside texsnip.exe.";

}  // namespace

int Run(const std::vector<std::string>& args, std::size_t batch_files) {
  try {
    const Options options = ParseOptions(args);
    if (!options.problem.empty()) {
      // The problem quotes an argument, which may hold any byte.
      textlines::WriteErrorLine("texsnip: " + textlines::EscapeName(options.problem));
      textlines::WriteErrorLine(kUsage);
      textlines::WriteErrorLine("Try \"texsnip --help\" for more.");
      return kUsageStatus;
    }
    if (options.help) {
      textlines::WriteOutputText(std::string(kUsage) + "\n" + kHelp);
      return 0;
    }
    if (options.version) {
      textlines::WriteOutputLine("texsnip " TEXSNIP_VERSION);
      return 0;
    }
    if (!options.markers) return 0;
    const std::string& marker_file = *options.markers;

    bool exists = false;
    if (const int code = platform::IsExistingNonDirectory(marker_file, &exists)) {
      textlines::RaiseInOutError(code);
    }
    if (!exists) {
      textlines::WriteConsoleLine("There is no file " + marker_file);
      // A check that could not look has not found the sources clean.
      return options.check ? 1 : 0;
    }

    markers::MarkerList list;
    markers::LoadMarkers(marker_file, list);
    // The search holds the list from here on, and lets it go with itself.
    const markers::MarkerSearch search(std::move(list));
    Sweep sweep(options, marker_file, search, batch_files);
    sweep.Run();
    int status = 0;
    if (options.check && sweep.FoundPrivate()) {
      status = kPrivateLeftStatus;
    } else if (options.check && sweep.PassedOverASource()) {
      // A source that was not read has not been found clean: what it leads
      // to may hold a block, and a published tree carries the link.
      status = 1;
    } else if (options.check) {
      textlines::WriteOutputLine("nothing private left");
    }
    // Last, and on standard error, where a person reads it: the listing,
    // the diff and the check's verdict stay what a script compares.
    const std::string summary = sweep.Summary();
    if (!summary.empty()) textlines::WriteErrorLine(summary);
    return status;
  } catch (const std::bad_alloc&) {
    textlines::RaiseOutOfMemory();
  } catch (const std::length_error&) {
    textlines::RaiseOutOfMemory();
  }
}

int RunAndReport(const std::vector<std::string>& args, const char* argv0, std::size_t batch_files) {
  try {
    return Run(args, batch_files);
  } catch (const textlines::Error& error) {
    ReportFailure(error, platform::ExecutableName(argv0));
    return 1;
  }
}

}  // namespace command
