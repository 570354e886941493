// What the POSIX and the Windows parts of the platform layer share below the
// portable interface: the rule that keeps a native error number from
// borrowing the message of one of the command's codes, the names and the
// mark that the temporaries go by, and the table of temporaries that the
// handler of a terminating signal (on Windows, of a console event) removes.
// Only the files of platform/posix/ and platform/win32/ include it.

#ifndef TEXSNIP_PLATFORM_INTERNAL_H_
#define TEXSNIP_PLATFORM_INTERNAL_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>

#include "platform/error_codes.h"
#include "platform/temporaries.h"

namespace platform {

/// Whether `code` has a message of its own in the command's error table. A
/// native number that happens to equal such a code must not borrow its
/// message, and is shown as kDeviceError instead.
inline bool HasOwnMessage(int code) {
  return (code >= kFileNotFound && code <= kAccessDenied) || code == kReadBeyondEnd ||
         code == kDiskFull || code == kInvalidNumericInput;
}

/// How the name of every temporary begins (TemporaryFile::CreateBeside):
/// hidden, and never a .tex name, so that a sweep never takes one for a
/// source even where a killed run leaves it behind.
inline constexpr char kTemporaryPrefix[] = ".texsnip-";
/// How many characters the random part after the prefix has.
constexpr std::size_t kTemporaryRandomSize = 6;

/// Whether `name` is that of a temporary: the prefix, then the random part,
/// every character of which `random` takes for one the system's choice of
/// names can give.
template <typename Random>
bool IsTemporaryName(const std::string& name, Random random) {
  constexpr std::size_t kPrefixSize = sizeof kTemporaryPrefix - 1;
  return name.size() == kPrefixSize + kTemporaryRandomSize &&
         name.compare(0, kPrefixSize, kTemporaryPrefix) == 0 &&
         std::all_of(name.begin() + kPrefixSize, name.end(), random);
}

/// No mark of a pending rewrite that the command sets is longer: a path the
/// system takes, and two numbers.
constexpr std::size_t kMarkMaxSize = 8192;

/// The temporaries in flight, for the handler to remove. A slot holds a
/// record of its own, which the system's part allocates and frees, so the
/// handler never reads memory that is being changed; the atomic pointer is
/// what makes this safe inside a handler. A table of static storage needs
/// no constructor to run: its slots start empty.
template <typename Record>
class TemporarySlots {
 public:
  /// Puts `record` in a free slot and returns its number, or -1 when every
  /// slot is taken.
  int Take(Record* record) {
    for (std::size_t slot = 0; slot < kTemporarySlots; ++slot) {
      Record* expected = nullptr;
      if (slots_[slot].compare_exchange_strong(expected, record)) return static_cast<int>(slot);
    }
    return -1;
  }

  /// Empties the slot `slot` and returns the record it held: null for an
  /// empty slot, or for -1, which is no slot.
  Record* Release(int slot) { return slot < 0 ? nullptr : slots_[slot].exchange(nullptr); }

  /// Calls `visit` with the record of every slot taken, in the order of the
  /// slots; safe inside the handler.
  template <typename Visit>
  void ForEach(Visit visit) {
    for (std::atomic<Record*>& slot : slots_) {
      if (Record* record = slot.load()) visit(record);
    }
  }

 private:
  std::atomic<Record*> slots_[kTemporarySlots];
};

}  // namespace platform

#endif  // TEXSNIP_PLATFORM_INTERNAL_H_
