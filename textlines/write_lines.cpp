/*
 * Joins lines into one string, each ended by CR LF, and makes it the whole new content of an
 * existing file through a RewriteBatch.
 */
#include "textlines/write_lines.h"

#include <new>

#include "textlines/errors.h"

namespace textlines {

std::string LineListContent(const LineList& lines) {
  try {
    std::size_t size = 0;
    // The 2 counts the CR LF: lines of 3 and 0 bytes reserve 7, so the appends below never
    // reallocate.
    for (const std::string& line : lines) size += line.size() + 2;
    std::string content;
    content.reserve(size);
    for (const std::string& line : lines) {
      content += line;
      content += "\r\n";
    }
    return content;
  } catch (const std::bad_alloc&) {
    RaiseOutOfMemory();
  }
}

// The caller must still commit `batch`, whose destructor discards whatever is only staged.
void WriteLines(const std::string& path, const LineList& lines, RewriteBatch& batch) {
  const std::string content = LineListContent(lines);
  batch.Begin(path);
  batch.Write(content.data(), content.size());
  batch.End();
}

void WriteLines(const std::string& path, const LineList& lines) {
  RewriteBatch batch(1);
  WriteLines(path, lines, batch);
  batch.Commit();
}

}  // namespace textlines
