// The report that ends every failed run.

#ifndef TEXSNIP_COMMAND_FAILURE_REPORT_H_
#define TEXSNIP_COMMAND_FAILURE_REPORT_H_

#include <cstdint>
#include <string>

#include "textlines/errors.h"

namespace command {

/// "." when `message` needs a closing full stop: it is not empty and does
/// not already end in one. Otherwise "".
const char* FullStop(const std::string& message);

/// The report's bytes: "Exception <kind> in module <module> at <location>."
/// then LF, then the message with its full stop, then CR LF. A CR or LF in
/// the module or the message shows as "?", so the report is always two lines.
std::string FailureReport(const std::string& kind, const std::string& module,
                          std::uint32_t location, const std::string& message);

/// Writes the report for `error` to standard output. A failure to write it
/// is ignored: the run has failed already.
void ReportFailure(const textlines::Error& error, const std::string& module);

}  // namespace command

#endif  // TEXSNIP_COMMAND_FAILURE_REPORT_H_
