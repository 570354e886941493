#include "markers/strip_file.h"

#include <new>

#include "markers/block_stripper.h"
#include "textlines/errors.h"
#include "textlines/line_reader.h"
#include "textlines/write_lines.h"

namespace markers {

void StripFile(const std::string& name, const MarkerList& markers, textlines::RewriteBatch& batch) {
  textlines::LineList KeptLines;
  {
    textlines::LineReader reader;
    reader.Open(name);
    BlockStripper stripper(markers);
    std::string line;
    while (!reader.AtEnd()) {
      reader.NextLine(line);
      if (!stripper.Keep(line)) continue;
      try {
        KeptLines.push_back(line);
      } catch (const std::bad_alloc&) {
        textlines::RaiseOutOfMemory();
      }
    }
    // Reading and writing never overlap on one file.
    reader.Finish();
  }
  textlines::WriteLines(name, KeptLines, batch);
}

}  // namespace markers
