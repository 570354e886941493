#include "markers/strip_file.h"

#include "markers/stream_stripper.h"
#include "textlines/line_reader.h"
#include "textlines/line_writer.h"

namespace markers {

void StripFile(const std::string& name, const MarkerSearch& search,
               textlines::RewriteBatch& batch) {
  textlines::LineReader reader;
  reader.Open(name);
  batch.Begin(name);
  textlines::LineWriter KeptLines(batch);
  StreamStripper stripper(search, KeptLines);
  std::string_view block;
  while (reader.NextBlock(&block)) stripper.Feed(block);
  KeptLines.Flush();
  reader.Finish();
  batch.End();
}

}  // namespace markers
