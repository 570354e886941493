/*
 * Turns failures into exceptions whose text can still be completed after the throw. A raise
 * function pairs its arguments with an offset made from its own return address, and the
 * constructor builds the message. The constructor also notes in path_at_ or in_directory_ how a
 * directory may be added, which NameIn later uses to make the path longer.
 */
#include "textlines/errors.h"

#include "platform/platform.h"

namespace textlines {

EInOutError::EInOutError(int code, std::uint32_t location)
    : Error("EInOutError", InOutMessage(code), location), code_(code) {}

EInOutError::EInOutError(int code, const std::string& path, std::uint32_t location)
    : Error("EInOutError", InOutMessage(code) + (path == "." ? "" : ": " + path), location),
      code_(code) {
  if (path == ".") {
    // The message ends without a name here, so the prefix is kept apart: NameIn("sub/") then gives
    // "File access denied: sub".
    in_directory_ = InOutMessage(code) + ": ";
  } else {
    // The 2 skips the ": " before the path. "File not found" has 14 characters, so its path starts
    // at 16.
    path_at_ = InOutMessage(code).size() + 2;
  }
}

// Since path_at_ stays put, repeated calls must go from the innermost directory outwards: "a/" and
// then "b/" turn "x" into "b/a/x".
void Error::NameIn(const std::string& dir) {
  if (!in_directory_.empty() && !dir.empty()) {
    message_ = in_directory_ + dir.substr(0, dir.size() - 1);
    // Once cleared, a later call leaves this message as it is.
    in_directory_.clear();
    return;
  }
  // A position past the end would make substr and insert throw std::out_of_range.
  if (path_at_ == std::string::npos || path_at_ > message_.size()) return;
  // A link's target is named by its absolute path, which says where it is.
  if (!platform::IsAbsolutePath(message_.substr(path_at_))) message_.insert(path_at_, dir);
}

std::string InOutMessage(int code) {
  switch (code) {
    case platform::kFileNotFound:
      return "File not found";
    case platform::kPathNotFound:
      return "Invalid filename";
    case platform::kTooManyOpenFiles:
      return "Too many open files";
    case platform::kAccessDenied:
      return "File access denied";
    case platform::kReadBeyondEnd:
      return "Read beyond end of file";
    case platform::kDiskFull:
      return "Disk full";
    case platform::kInvalidNumericInput:
      return "Invalid numeric input";
    default:
      // A code without a case keeps its number, so the report still tells it apart.
      return "I/O error " + std::to_string(code);
  }
}

// Each raise function must stay a real call: its return address is the raise
// site that the failure report shows.

TEXSNIP_NOINLINE void RaiseInOutError(int code) {
  throw EInOutError(code, platform::ImageOffset(TEXSNIP_RETURN_ADDRESS()));
}

TEXSNIP_NOINLINE void RaiseInOutError(int code, const std::string& path) {
  throw EInOutError(code, path, platform::ImageOffset(TEXSNIP_RETURN_ADDRESS()));
}

TEXSNIP_NOINLINE void RaiseLockError(const std::string& path) {
  throw ELockError(path, platform::ImageOffset(TEXSNIP_RETURN_ADDRESS()));
}

TEXSNIP_NOINLINE void RaiseFCreateError(const std::string& path) {
  throw EFCreateError(path, platform::ImageOffset(TEXSNIP_RETURN_ADDRESS()));
}

// EFOpenError sets no path_at_, so NameIn leaves its message unchanged.
TEXSNIP_NOINLINE void RaiseFOpenError(const std::string& path) {
  throw EFOpenError(path, platform::ImageOffset(TEXSNIP_RETURN_ADDRESS()));
}

TEXSNIP_NOINLINE void RaiseWriteError() {
  throw EWriteError(platform::ImageOffset(TEXSNIP_RETURN_ADDRESS()));
}

TEXSNIP_NOINLINE void RaiseOutOfMemory() {
  throw EOutOfMemory(platform::ImageOffset(TEXSNIP_RETURN_ADDRESS()));
}

TEXSNIP_NOINLINE void RaiseJournalError(const std::string& path) {
  throw EJournalError(path, platform::ImageOffset(TEXSNIP_RETURN_ADDRESS()));
}

TEXSNIP_NOINLINE void RaiseNoJournalError(const std::string& path, const std::string& limit) {
  throw EJournalError::NoJournal(path, limit, platform::ImageOffset(TEXSNIP_RETURN_ADDRESS()));
}

TEXSNIP_NOINLINE void RaiseNoMarkError(const std::string& path) {
  throw EJournalError::NoMark(path, platform::ImageOffset(TEXSNIP_RETURN_ADDRESS()));
}

TEXSNIP_NOINLINE void RaiseUnfinishedError(const std::string& path) {
  throw EJournalError::Unfinished(path, platform::ImageOffset(TEXSNIP_RETURN_ADDRESS()));
}

// `why` follows the path, so a directory inserted by NameIn leaves it intact.
TEXSNIP_NOINLINE void RaiseJournalError(const std::string& path, const std::string& why) {
  throw EJournalError(path, why, platform::ImageOffset(TEXSNIP_RETURN_ADDRESS()));
}

}  // namespace textlines
