// The standard streams on Windows: a console takes the command's UTF-8 as
// UTF-16 text, and a pipe or a file takes the bytes as they are.

#include "platform/process.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "platform/error_codes.h"
#include "platform/win32/internal.h"

namespace platform {

using win32::kMaxRequest;
using win32::LastError;
using win32::WriteAll;

namespace {

// The UTF-16 units a console takes in one write: older consoles refuse a
// write far past 64 KB.
constexpr std::size_t kConsolePiece = 8192;

// Shows UTF-8 bytes on a console, which takes text as UTF-16 whatever its
// code page: the bytes as they are would show as the console's code page
// reads them. Bytes that are no UTF-8 show as U+FFFD. The command writes
// whole lines, so no character is split between two calls.
int WriteConsoleText(HANDLE console, const char* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const int take = static_cast<int>(std::min<std::size_t>(size - done, kMaxRequest));
    const int n = MultiByteToWideChar(CP_UTF8, 0, bytes + done, take, nullptr, 0);
    if (n <= 0) return LastError();
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes + done, take, &wide[0], n);
    std::size_t at = 0;
    while (at < wide.size()) {
      std::size_t piece = std::min(wide.size() - at, kConsolePiece);
      // A surrogate pair stays whole.
      if (at + piece < wide.size() && IS_HIGH_SURROGATE(wide[at + piece - 1]) && piece > 1) --piece;
      DWORD written = 0;
      if (!WriteConsoleW(console, wide.data() + at, static_cast<DWORD>(piece), &written, nullptr)) {
        return LastError();
      }
      if (written == 0) return ErrorCode(ERROR_IO_DEVICE);
      at += written;
    }
    done += static_cast<std::size_t>(take);
  }
  return 0;
}

// Writes to one of the standard handles. A console gets text; a pipe or a
// file gets the bytes as they are, as on Linux, for the program or file on
// the other end to read as UTF-8.
int WriteStandardHandle(DWORD which, const void* buffer, std::size_t size) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return ErrorCode(ERROR_INVALID_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    return WriteConsoleText(handle, static_cast<const char*>(buffer), size);
  }
  return WriteAll(handle, buffer, size, nullptr);
}

}  // namespace

int WriteStandardOutput(const void* buffer, std::size_t size) {
  return WriteStandardHandle(STD_OUTPUT_HANDLE, buffer, size);
}

int WriteStandardError(const void* buffer, std::size_t size) {
  return WriteStandardHandle(STD_ERROR_HANDLE, buffer, size);
}

}  // namespace platform
