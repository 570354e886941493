#include "command/failure_report.h"

#include <cstdio>

#include "platform/platform.h"

namespace command {

const char* FullStop(const std::string& message) {
  return message.empty() || message.back() == '.' ? "" : ".";
}

std::string FailureReport(const std::string& kind, const std::string& module,
                          std::uint32_t location, const std::string& message) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(location));
  return "Exception " + kind + " in module " + module + " at " + digits + ".\n" + message +
         FullStop(message) + "\r\n";
}

void ReportFailure(const textlines::Error& error, const std::string& module) {
  std::fflush(stdout);
  const std::string report = FailureReport(error.Kind(), module, error.Location(), error.Message());
  platform::WriteStandardOutput(report.data(), report.size());
}

}  // namespace command
