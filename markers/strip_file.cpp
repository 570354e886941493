#include "markers/strip_file.h"

#include "markers/stream_stripper.h"

namespace markers {

FileStripper::FileStripper(const MarkerSearch& search, textlines::RewriteBatch& batch)
    : search_(search), batch_(batch), KeptLines_(batch) {}

void FileStripper::StripFile(const std::string& name) {
  // Whatever a failed file left in the writer is not this file's.
  KeptLines_.Discard();
  batch_.CommitIfStaged(name);
  reader_.Open(name);
  batch_.Begin(name);
  StreamStripper stripper(search_, KeptLines_);
  char* block = nullptr;
  std::size_t size = 0;
  while (reader_.NextBlock(&block, &size)) stripper.Feed(block, size);
  KeptLines_.Flush();
  reader_.Finish();
  batch_.End();
}

}  // namespace markers
