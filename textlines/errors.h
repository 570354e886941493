// The kinds of error a run can end with. Each is raised where the failure
// happens and caught once, at the top of the command, which reports it.

#ifndef TEXSNIP_TEXTLINES_ERRORS_H_
#define TEXSNIP_TEXTLINES_ERRORS_H_

#include <cstdint>
#include <exception>
#include <string>

#include "platform/error_codes.h"

namespace textlines {

/// The common base of the error kinds: a kind name, a one-line message and
/// the code location that raised it.
class Error : public std::exception {
 public:
  Error(const char* kind, std::string message, std::uint32_t location)
      : kind_(kind), message_(std::move(message)), location_(location) {}

  const char* Kind() const { return kind_; }
  const std::string& Message() const { return message_; }
  /// A value that identifies the raise site and is the same on every run.
  std::uint32_t Location() const { return location_; }
  const char* what() const noexcept override { return message_.c_str(); }

  /// Puts `dir` before the relative path the message names, if it names
  /// one: the error came from a file of the directory `dir`, and the user
  /// knows it by that longer name. The directory itself, ".", becomes
  /// `dir` without its closing separator.
  void NameIn(const std::string& dir);

 protected:
  // Where the path the message names starts; npos for a message that
  // names none.
  std::size_t path_at_ = std::string::npos;
  // For a message about the directory the run stands in, which names it
  // only once it is known by a longer name than ".": the message then,
  // before that name.
  std::string in_directory_;

 private:
  const char* kind_;
  std::string message_;
  std::uint32_t location_;
};

/// Opening, reading or closing a file, or writing standard output, failed.
class EInOutError : public Error {
 public:
  EInOutError(int code, std::uint32_t location);
  /// The same, naming the file or directory the failure concerns after the
  /// table's message; the working directory itself, ".", is named only
  /// from a subdirectory on.
  EInOutError(int code, const std::string& path, std::uint32_t location);
  int Code() const { return code_; }

 private:
  int code_;
};

/// The line list writer could not create its file.
class EFCreateError : public Error {
 public:
  EFCreateError(const std::string& path, std::uint32_t location)
      : Error("EFCreateError", "Cannot create file " + path, location) {
    path_at_ = sizeof "Cannot create file " - 1;
  }
};

/// The marker file is no regular file, nor a link to one: a pipe, a device
/// or a socket.
class EFOpenError : public Error {
 public:
  EFOpenError(const std::string& path, std::uint32_t location)
      : Error("EFOpenError", "Marker file " + path + " is no regular file", location) {}
};

/// Fewer bytes reached a file than its content holds.
class EWriteError : public Error {
 public:
  explicit EWriteError(std::uint32_t location)
      : Error("EWriteError", "Stream write error", location) {}
};

/// Memory for a line, a list or the output content ran out.
class EOutOfMemory : public Error {
 public:
  explicit EOutOfMemory(std::uint32_t location)
      : Error("EOutOfMemory", "Out of memory", location) {}
};

/// A journal that a crashed run left cannot be finished: it cannot be read
/// or trusted whole, or its file has changed since. The journal stays, and
/// so does its file, for the user to look at. Also a file that cannot be
/// rewritten through itself because no journal can be made for it.
class EJournalError : public Error {
 public:
  EJournalError(const std::string& path, std::uint32_t location)
      : Error("EJournalError", "Cannot finish journal " + path, location) {
    path_at_ = sizeof "Cannot finish journal " - 1;
  }
  /// A file too large to rewrite through itself where no journal can be
  /// made: `limit` is the size in words.
  static EJournalError NoJournal(const std::string& path, const std::string& limit,
                                 std::uint32_t location) {
    return About("Cannot rewrite ", path,
                 " through itself: no journal can be made here, and it is over " + limit, location);
  }
  /// A file that cannot be rewritten through itself because its file
  /// system keeps no mark on it of the journal that is pending meanwhile.
  static EJournalError NoMark(const std::string& path, std::uint32_t location) {
    return About("Cannot rewrite ", path,
                 " through itself: its file system keeps no mark of a pending rewrite on it",
                 location);
  }
  /// A file marked by a rewrite through itself that was cut short, with no
  /// journal that could put it back: it may hold part of its new bytes.
  static EJournalError Unfinished(const std::string& path, std::uint32_t location) {
    return About("Cannot trust ", path,
                 ": a rewrite through itself was cut short, and no journal of it can put it back",
                 location);
  }
  /// The same, saying why after the journal's name.
  EJournalError(const std::string& path, const std::string& why, std::uint32_t location)
      : Error("EJournalError", "Cannot finish journal " + path + ": " + why, location) {
    path_at_ = sizeof "Cannot finish journal " - 1;
  }

 private:
  EJournalError(std::uint32_t location, std::string message)
      : Error("EJournalError", std::move(message), location) {}
  // `lead`, the file's name, then `rest`: a message about a file, not a
  // journal.
  static EJournalError About(const std::string& lead, const std::string& path,
                             const std::string& rest, std::uint32_t location) {
    EJournalError error(location, lead + path + rest);
    error.path_at_ = lead.size();
    return error;
  }
};

/// Another run held a lock that this one needs for longer than it waits:
/// the lock of a directory (".", the one the run stands in) or of a file.
class ELockError : public Error {
 public:
  ELockError(const std::string& path, std::uint32_t location)
      : Error("ELockError",
              path == "." ? "Another run held the lock of the working directory"
                          : "Another run held the lock of " + path,
              location) {
    if (path == ".") {
      in_directory_ = "Another run held the lock of the directory ";
    } else {
      path_at_ = sizeof "Another run held the lock of " - 1;
    }
  }
};

/// The message that the error table gives for an input/output error code.
std::string InOutMessage(int code);

/// The input/output error codes that callers tell apart, which the platform
/// layer names: a name that leads nowhere (ENOENT, and ENOTDIR, ENAMETOOLONG
/// or ELOOP on the way to it), a process out of descriptors (EMFILE,
/// ENFILE), and a file that another program holds in a way that refuses
/// this open.
using platform::kFileNotFound;
using platform::kPathNotFound;
using platform::kSharingViolation;
using platform::kTooManyOpenFiles;

// The raise functions record their caller as the raise site, so every place
// that raises an error has a location of its own.
[[noreturn]] void RaiseInOutError(int code);
[[noreturn]] void RaiseInOutError(int code, const std::string& path);
[[noreturn]] void RaiseLockError(const std::string& path);
[[noreturn]] void RaiseFCreateError(const std::string& path);
[[noreturn]] void RaiseFOpenError(const std::string& path);
[[noreturn]] void RaiseWriteError();
[[noreturn]] void RaiseOutOfMemory();
[[noreturn]] void RaiseJournalError(const std::string& path);
[[noreturn]] void RaiseJournalError(const std::string& path, const std::string& why);
[[noreturn]] void RaiseNoJournalError(const std::string& path, const std::string& limit);
[[noreturn]] void RaiseNoMarkError(const std::string& path);
[[noreturn]] void RaiseUnfinishedError(const std::string& path);

}  // namespace textlines

#endif  // TEXSNIP_TEXTLINES_ERRORS_H_
