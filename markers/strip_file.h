// Removes the marked blocks from one file and writes it back.

#ifndef TEXSNIP_MARKERS_STRIP_FILE_H_
#define TEXSNIP_MARKERS_STRIP_FILE_H_

#include <string>

#include "markers/marker_search.h"
#include "textlines/rewrite_batch.h"

namespace markers {

/// Rewrites the file `name` without the blocks that the markers of `search`
/// mark, every kept line ending in CR LF, as one step of `batch`. The file
/// streams through a fixed buffer; only a line longer than the buffer makes
/// it grow. A failure while the file is opened or read leaves it untouched.
/// Raises the line reader's and the rewrite's errors.
void StripFile(const std::string& name, const MarkerSearch& search, textlines::RewriteBatch& batch);

}  // namespace markers

#endif  // TEXSNIP_MARKERS_STRIP_FILE_H_
