// Removes the marked blocks from one file and writes it back.

#ifndef TEXSNIP_MARKERS_STRIP_FILE_H_
#define TEXSNIP_MARKERS_STRIP_FILE_H_

#include <string>

#include "markers/markers.h"
#include "textlines/rewrite_batch.h"

namespace markers {

/// Rewrites the file `name` without the blocks that `markers` marks, every
/// kept line ending in CR LF, as one step of `batch`. A failure while the
/// file is opened or read leaves it untouched. Raises the line reader's and
/// writer's errors.
void StripFile(const std::string& name, const MarkerList& markers, textlines::RewriteBatch& batch);

}  // namespace markers

#endif  // TEXSNIP_MARKERS_STRIP_FILE_H_
