// The running process: its command line, the signals (on Windows, the
// console events) that may end it and the holds that keep them off, its
// standard streams, its limits, and what it knows of its own executable.

#ifndef TEXSNIP_PLATFORM_PROCESS_H_
#define TEXSNIP_PLATFORM_PROCESS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The address a function returns to, which names the place that called it,
// and the mark that keeps a function a real call, so that it has a caller.
#if defined(_MSC_VER)
#include <intrin.h>
#define TEXSNIP_RETURN_ADDRESS() _ReturnAddress()
#define TEXSNIP_NOINLINE __declspec(noinline)
#else
#define TEXSNIP_RETURN_ADDRESS() __builtin_return_address(0)
#define TEXSNIP_NOINLINE __attribute__((noinline))
#endif

namespace platform {

/// The command line as separate byte strings, argument 0 first. POSIX hands
/// them over already split; Windows splits its raw command line with
/// `splitter`, which the caller supplies so that the rules stay portable.
using CommandLineSplitter = std::vector<std::string> (*)(const std::string& line);
std::vector<std::string> CommandLineArguments(int argc, char** argv, CommandLineSplitter splitter);

/// Puts the process into the state the command relies on: a broken pipe or
/// a file-size limit must surface as a failed write, not as a fatal signal,
/// and a terminating signal must not leave a temporary file behind.
void PrepareProcess();

/// Holds off every terminating signal that can be caught (Ctrl-C and the
/// console's close on Windows) while it lives, so that a file
/// rewritten through itself is never left half written; a signal that
/// arrives meanwhile takes effect when the outermost holder goes. Holds may
/// nest within one thread.
class TerminationHold {
 public:
  TerminationHold();
  ~TerminationHold();
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;
};

/// Waits `milliseconds`, or less when a signal cuts the wait short.
void Pause(unsigned milliseconds);

/// How many files the process may hold open at once (the soft limit); a
/// very large number where the system sets none.
std::size_t OpenFileLimit();

/// Tells the system that a large buffer is better served by large pages,
/// which cuts the cost of first touching it; only a hint.
void PreferLargePages(void* buffer, std::size_t size);

/// What ends a line of text that the system's own tools read.
#if defined(_WIN32)
inline constexpr char kLineEnd[] = "\r\n";
#else
inline constexpr char kLineEnd[] = "\n";
#endif

/// Writes all of `size` bytes to standard output, unbuffered.
int WriteStandardOutput(const void* buffer, std::size_t size);
/// The same for standard error.
int WriteStandardError(const void* buffer, std::size_t size);

/// The last component of the running executable's path, or of `argv0` when
/// the system cannot tell.
std::string ExecutableName(const char* argv0);

/// The offset of `code_address` from the start of the executable image that
/// holds it, so that the same binary gives the same value on every run.
std::uint32_t ImageOffset(const void* code_address);

}  // namespace platform

#endif  // TEXSNIP_PLATFORM_PROCESS_H_
