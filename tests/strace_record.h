// A run of the command as strace records it with -y -xx: every string in
// hexadecimal escapes, so that no byte of a file's data or of a name can
// be mistaken for the punctuation around it, and every descriptor with
// the path it stands for.

#ifndef TEXSNIP_TESTS_STRACE_RECORD_H_
#define TEXSNIP_TESTS_STRACE_RECORD_H_

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

/// One system call.
struct RecordedCall {
  int pid = 0;
  std::string name;
  std::vector<std::string> args;  // the text of each argument, as strace wrote it
  std::string result;             // "12", "7<\x2f...>", "-1", "?"
  long long value = 0;            // the result's number
  bool failed = false;            // -1 with an error name
  std::string line;               // the whole line
};

/// Splits one line of strace's output into `call`. False for a line that
/// shows no call (a signal, an exit), or one cut off by strace.
bool SplitRecordedLine(const std::string& line, RecordedCall* call);

/// The calls recorded in `path`, from the command's first call of its own
/// on (the one that ignores SIGPIPE): the loader's calls before it are no
/// part of the command. A call that strace wrote in two parts, because
/// another thread's came in between, is joined again. False, with *why,
/// when the file cannot be read or a line cannot be understood.
bool ReadRecordedCalls(const std::string& path, std::vector<RecordedCall>* calls, std::string* why);

/// The bytes of a string argument (`"\x6b\x65"`). False for anything else,
/// and for a string that strace cut short (`"\x6b"...`), with *cut set.
bool DecodeString(const std::string& arg, std::string* bytes, bool* cut = nullptr);

/// A descriptor as -y shows it: `5<\x2f\x74\x6d\x70>` or `AT_FDCWD<...>`,
/// or a bare number. *fd is -100 for AT_FDCWD; *path is empty when strace
/// showed none, and loses the " (deleted)" of a file without a name.
bool DecodeDescriptor(const std::string& arg, int* fd, std::string* path);

/// Every path that an argument's -y decorations show, wherever they stand
/// in it (inside a structure too).
std::vector<std::string> DecoratedPaths(const std::string& text);

/// A number as strace writes one: decimal, 0x hexadecimal or 0 octal (a
/// mode), or a bracketed one (`[41]`, an offset passed by pointer).
bool DecodeNumber(const std::string& arg, long long* value);

/// The call in a form to read: strings as text where they are short and
/// printable and as their size otherwise, descriptors as their paths,
/// those under `root` without it.
std::string Shown(const RecordedCall& call, const std::string& root);

/// True when the flags `arg` (`O_RDWR|O_CREAT|O_CLOEXEC`) hold `flag`.
bool HasFlag(const std::string& arg, const std::string& flag);

}  // namespace testing_support

#endif  // TEXSNIP_TESTS_STRACE_RECORD_H_
