#include "command/run.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "command/command_line.h"
#include "command/failure_report.h"
#include "command/sweep.h"
#include "markers/marker_search.h"
#include "markers/markers.h"
#include "markers/strip_file.h"
#include "platform/platform.h"
#include "rewrite/journal.h"
#include "rewrite/rewrite_batch.h"
#include "textlines/console_line.h"
#include "textlines/errors.h"

namespace command {

int Run(const std::vector<std::string>& args, std::size_t batch_files) {
  try {
    const std::optional<std::string> argument = MarkerArgument(args);
    if (!argument) return 0;
    const std::string& MarkerFileName = *argument;

    bool exists = false;
    if (const int code = platform::IsExistingNonDirectory(MarkerFileName, &exists)) {
      textlines::RaiseInOutError(code);
    }
    if (!exists) {
      textlines::WriteConsoleLine("There is no file " + MarkerFileName);
      return 0;
    }

    markers::MarkerList Markers;
    markers::LoadMarkers(MarkerFileName, Markers);
    // One run at a time in this directory, from before anything is put
    // back until the last file is rewritten: a second run that read a file
    // while this one rewrote it would write back bytes of neither version.
    // The second run waits.
    platform::DirectoryLock lock;
    if (const int code = lock.Take(".")) textlines::RaiseInOutError(code);
    // The working directory is listed as itself, not by its absolute name:
    // that name may be longer than the system takes as a path, or not be
    // known at all (an unreadable parent), and the files are there all the
    // same. Bare names then open the right files. Only the bare name as the
    // search gives it marks the marker file; named any other way it is
    // swept like every other source.
    std::vector<std::string> sources = SweepTexFiles(".");
    sources.erase(std::remove(sources.begin(), sources.end(), MarkerFileName), sources.end());
    // A run that died while it rewrote a file through itself left the old
    // bytes in a journal; they go back before anything is read, so that no
    // half-written file is ever taken for a source. Only after the marker
    // file is read: a run that cannot start touches nothing.
    // The marker file as it was read is never taken for a journal; one that
    // is gone since leaves a key that no file has.
    platform::FileVersion markers_read;
    platform::VersionOf(MarkerFileName, &markers_read);
    rewrite::RecoverJournals(".", sources, markers_read.Key());
    {
      const markers::MarkerSearch search(Markers);
      rewrite::RewriteBatch batch(batch_files);
      markers::FileStripper stripper(search, batch);
      for (const std::string& name : sources) {
        try {
          stripper.StripFile(name);
        } catch (...) {
          // The files before the failing one still end rewritten. Should one
          // of them fail now, its error is the first and is reported instead.
          batch.Commit();
          throw;
        }
      }
      batch.Commit();
    }
    markers::ReleaseMarkers(Markers);
    return 0;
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
