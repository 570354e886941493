// Compares a failure report with what it must be, for the tests of
// failures and of the fault sweep.

#ifndef TEXSNIP_TESTS_REPORT_MATCH_H_
#define TEXSNIP_TESTS_REPORT_MATCH_H_

#include <cctype>
#include <cstddef>
#include <string>

namespace testing_support {

// The location digits are the one part of a report that tests cannot know:
// the report must be exactly this with any eight upper-case hexadecimal
// digits in their place. (A plain comparison rather than a regular
// expression: GCC 12 warns falsely inside std::regex with the sanitizers.)
inline bool MatchesReport(const std::string& out, const std::string& kind,
                          const std::string& module, const std::string& message) {
  const std::string head = "Exception " + kind + " in module " + module + " at ";
  const std::string tail = ".\n" + message + "\r\n";
  if (out.size() != head.size() + 8 + tail.size()) return false;
  if (out.compare(0, head.size(), head) != 0) return false;
  if (out.compare(head.size() + 8, tail.size(), tail) != 0) return false;
  for (std::size_t i = head.size(); i < head.size() + 8; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(out[i])) && (out[i] < 'A' || out[i] > 'F')) {
      return false;
    }
  }
  return true;
}

/// True when `out` is a whole report of any kind from `module`, with a
/// one-line message that ends in a full stop.
inline bool IsAnyReport(const std::string& out, const std::string& module) {
  const std::string::size_type first_end = out.find('\n');
  if (first_end == std::string::npos || out.size() < first_end + 4) return false;
  if (out.compare(out.size() - 2, 2, "\r\n") != 0) return false;
  const std::string message = out.substr(first_end + 1, out.size() - first_end - 3);
  if (message.find_first_of("\r\n") != std::string::npos || message.back() != '.') return false;
  for (const char* kind : {"EInOutError", "EFCreateError", "EFOpenError", "EWriteError",
                           "EOutOfMemory", "EJournalError", "ELockError"}) {
    if (MatchesReport(out, kind, module, message)) return true;
  }
  return false;
}

}  // namespace testing_support

#endif  // TEXSNIP_TESTS_REPORT_MATCH_H_
