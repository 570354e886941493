#include "textlines/console_line.h"

#include "platform/platform.h"
#include "textlines/errors.h"

namespace textlines {

void WriteConsoleLine(const std::string& text) {
  // One write for the whole line, so that a reader never sees half of it.
  const std::string line = text + "\r\n";
  if (const int code = platform::WriteStandardOutput(line.data(), line.size())) {
    RaiseInOutError(code);
  }
}

}  // namespace textlines
