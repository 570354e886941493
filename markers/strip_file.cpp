// One file after another, read, stripped and staged in the rewrite batch,
// or left alone when its new bytes are its old ones.

#include "markers/strip_file.h"

#include "markers/stream_stripper.h"

namespace markers {

FileStripper::FileStripper(const MarkerSearch& search, rewrite::RewriteBatch& batch, Rules rules)
    : search_(search), rules_(rules), batch_(batch), kept_lines_(batch) {}

void FileStripper::StripFile(const std::string& name, const platform::Listed* listed) {
  // Whatever a failed file left in the writer is not this file's.
  kept_lines_.Discard();
  near_misses_ = 0;
  // A source swapped for a pipe or a device since the listing is passed
  // over, as the listing would have passed it over.
  if (!reader_.OpenIfRegular(name, listed)) return;
  if (skip_ && reader_.OpenedVersion().Key() == *skip_) {
    reader_.Finish();
    return;
  }
  // A file left half rewritten through itself by a run that reached it by
  // another name is finished first, and read only then.
  // What the name leads to once it is opened again is settled in turn:
  // another run may have marked it in between.
  while (batch_.SettleMarked(reader_.file(), name)) {
    reader_.Finish();
    if (!reader_.OpenIfRegular(name, listed)) return;
  }
  // The key comes with the version the reader takes anyway; only a link to
  // a file whose new content is still staged costs a second open. The
  // reader lets go first, since Windows replaces no file that is held open.
  if (batch_.Stages(reader_.OpenedVersion().Key())) {
    reader_.Finish();
    batch_.Commit();
    if (!reader_.OpenIfRegular(name, listed)) return;
  }
  batch_.BeginRead(name, reader_.OpenedVersion());
  StreamStripper stripper(search_, kept_lines_, rules_);
  // A file whose new bytes are its old ones is not written at all, so that
  // tools watching it (make, editors, backups) see no change.
  kept_lines_.StartComparing();
  char* block = nullptr;
  std::size_t size = 0;
  while (reader_.NextBlock(&block, &size)) {
    kept_lines_.ComparingWith(std::string_view(block, size));
    stripper.Feed(block, size);
  }
  near_misses_ = stripper.NearMisses();
  const bool unchanged = kept_lines_.FinishComparing(!reader_.EndedAtCtrlZ());
  kept_lines_.Flush();
  reader_.Finish();
  if (unchanged) {
    batch_.EndUnchanged();
  } else {
    batch_.End();
  }
}

}  // namespace markers
