// The command's lines to the user, the one rule for a write of them that
// fails, and the escape of the names they show.

#include "textlines/console_line.h"

#include <cstdio>

#include "platform/platform.h"
#include "textlines/errors.h"

namespace textlines {

namespace {

// Where the command's bytes go, and so what a write that fails means.
enum class Channel {
  kOutput,  // standard output: what a script reads
  kError,   // standard error: what a person reads
  kReport,  // standard output, once the run has failed
};

// The one rule for a write that fails. Standard output carries what a
// script compares, the listing, the diff and the verdict of a check: a run
// whose output did not all arrive must not pass for one that gave it, so
// the failure fails the run. Warnings and the usage are for the person at
// the terminal, and the report comes when the run has failed already:
// neither has anywhere left to tell of its own failure, and it changes
// nothing. Each call is one write, so that a reader never sees half of a
// line.
void Put(Channel channel, const char* data, std::size_t size) {
  if (channel == Channel::kError) {
    platform::WriteStandardError(data, size);
    return;
  }
  const int code = platform::WriteStandardOutput(data, size);
  if (code != 0 && channel == Channel::kOutput) RaiseInOutError(code);
}

void Put(Channel channel, const std::string& bytes) { Put(channel, bytes.data(), bytes.size()); }

}  // namespace

void WriteConsoleLine(const std::string& text) { Put(Channel::kOutput, text + "\r\n"); }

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
  Put(Channel::kOutput, lines);
}

void WriteOutputBytes(const char* data, std::size_t size) { Put(Channel::kOutput, data, size); }

void WriteErrorLine(const std::string& text) { Put(Channel::kError, text + platform::kLineEnd); }

void WriteConsoleErrorLine(const std::string& text) { Put(Channel::kError, text + "\r\n"); }

void WriteFailureReport(const std::string& report) {
  // Whatever the C library still holds for standard output goes first, so
  // that the report is the last of it.
  std::fflush(stdout);
  Put(Channel::kReport, report);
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
