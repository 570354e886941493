#include "textlines/write_lines.h"

#include <new>

#include "platform/platform.h"
#include "textlines/errors.h"

namespace textlines {

std::string LineListContent(const LineList& lines) {
  try {
    std::size_t size = 0;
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

void WriteLines(const std::string& path, const LineList& lines) {
  const std::string content = LineListContent(lines);
  platform::File file;
  if (file.CreateTruncate(path) != 0) RaiseFCreateError(path);
  std::size_t written = 0;
  const int write_code = file.Write(content.data(), content.size(), &written);
  // A close that fails can lose data the system had accepted, so it counts
  // as a failed write too.
  const int close_code = file.Close();
  if (write_code != 0 || written != content.size() || close_code != 0) RaiseWriteError();
}

}  // namespace textlines
