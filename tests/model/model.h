// What the command does, written as plainly as it can be said: a whole
// buffer in, lines out, every line tried against every marker. It shares no
// code with the command, so that the fuzz targets and the differential test
// can hold the command's fast paths against it.

#ifndef TEXSNIP_TESTS_MODEL_MODEL_H_
#define TEXSNIP_TESTS_MODEL_MODEL_H_

#include <map>
#include <string>
#include <vector>

namespace model {

using Lines = std::vector<std::string>;

/// The text lines of a file's bytes: LF or CR LF ends a line, any other CR
/// is dropped, a Ctrl-Z that starts the file or follows a line end ends the
/// text. With `mid_line`, the bytes start inside a line (after a skipped
/// byte order mark): the first line exists even when empty, and a Ctrl-Z
/// at its start is content.
Lines ReadLines(const std::string& bytes, bool mid_line = false);

/// The marker list of a marker file's bytes: its lines, each without the
/// bytes 0x00 to 0x20 at either end, after a UTF-8 byte order mark.
Lines LoadMarkers(const std::string& bytes);

/// The lines outside marked blocks.
Lines StripLines(const Lines& markers, const Lines& lines);

/// The bytes of a line list written back: every line and CR LF.
std::string WriteLines(const Lines& lines);

/// A source's new bytes: read, stripped and written back.
std::string StripFile(const Lines& markers, const std::string& bytes);

/// A working directory small enough to reason about: plain files (several
/// names may share one), symbolic links by target, directories and pipes.
struct Directory {
  struct Entry {
    enum Kind { kFile, kLink, kDir, kFifo } kind = kFile;
    int file = -1;       ///< kFile: index into `files`; names sharing it are hard links
    std::string target;  ///< kLink: the link's text, a name in this directory
  };
  std::map<std::string, Entry> entries;
  std::vector<std::string> files;  ///< the bytes of each file

  void AddFile(const std::string& name, const std::string& bytes);
  void AddHardLink(const std::string& name, const std::string& existing);
  void AddLink(const std::string& name, const std::string& target);
  void AddDir(const std::string& name);
  /// The file that `name` leads to, links followed; -1 when it leads to no
  /// plain file (missing, a loop, a directory, a pipe).
  int FileOf(const std::string& name) const;
  /// True when `name` leads to an existing entry that is not a directory.
  bool ExistsAsNonDirectory(const std::string& name) const;
};

struct Outcome {
  int status = 0;
  std::string out;
};

/// Runs the command on `dir` with `args` (after argument 0), changing the
/// files as the command does: each source in turn is read, stripped and
/// written back before the next is read. Only runs that succeed are
/// modelled.
Outcome RunCommand(Directory& dir, const std::vector<std::string>& args);

}  // namespace model

#endif  // TEXSNIP_TESTS_MODEL_MODEL_H_
