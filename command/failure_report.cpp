// The report that ends every failed run: its bytes, and their way out.

#include "command/failure_report.h"

#include <cstdio>

#include "textlines/console_line.h"

namespace command {

namespace {

// Callers read the report by lines, so a CR or LF in a file name (or in the
// executable's) must not start a third line.
std::string OnOneLine(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = '?';
  }
  return text;
}

}  // namespace

const char* FullStop(const std::string& message) {
  return message.empty() || message.back() == '.' ? "" : ".";
}

std::string FailureReport(const std::string& kind, const std::string& module,
                          std::uint32_t location, const std::string& message) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(location));
  const std::string text = OnOneLine(message);
  return "Exception " + kind + " in module " + OnOneLine(module) + " at " + digits + ".\n" + text +
         FullStop(text) + "\r\n";
}

void ReportFailure(const textlines::Error& error, const std::string& module) {
  textlines::WriteFailureReport(
      FailureReport(error.Kind(), module, error.Location(), error.Message()));
}

}  // namespace command
