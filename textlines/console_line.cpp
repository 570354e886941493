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

void WriteOutputLine(const std::string& text) { WriteOutputText(text); }

void WriteOutputText(const std::string& text) {
  std::string lines;
  lines.reserve(text.size() + 64);
  for (const char c : text) {
    if (c == '\n') {
      lines += platform::kLineEnd;
    } else {
      lines += c;
    }
  }
  lines += platform::kLineEnd;
  if (const int code = platform::WriteStandardOutput(lines.data(), lines.size())) {
    RaiseInOutError(code);
  }
}

void WriteErrorLine(const std::string& text) {
  const std::string line = text + platform::kLineEnd;
  platform::WriteStandardError(line.data(), line.size());
}

void WriteConsoleErrorLine(const std::string& text) {
  const std::string line = text + "\r\n";
  platform::WriteStandardError(line.data(), line.size());
}

std::string EscapeName(std::string_view name) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // Were a backslash that stands before "x" and two digits shown as it
    // is, a name could spell an escape of a byte it does not hold; so every
    // \xHH shown is a byte escaped, and the name can be told back from it.
    const bool looks_escaped = c == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
                               hex(name[i + 2]) && hex(name[i + 3]);
    if (c < 0x20 || c == 0x7F || looks_escaped) {
      shown += "\\x";
      shown += kDigits[c >> 4];
      shown += kDigits[c & 0xF];
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

}  // namespace textlines
