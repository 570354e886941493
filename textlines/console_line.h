// How the command talks to the user: a line on standard output, a line on
// standard error, the bytes of a diff, the report of a failed run, and
// names shown so that they cannot pass for output. Every byte the command
// shows goes out through here, under one rule for a write that fails.

#ifndef TEXSNIP_TEXTLINES_CONSOLE_LINE_H_
#define TEXSNIP_TEXTLINES_CONSOLE_LINE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace textlines {

/// Writes `text` and CR LF to standard output, on every system: the bytes
/// of the message a plain run gives, which callers may compare. Raises
/// EInOutError.
void WriteConsoleLine(const std::string& text);

/// Writes `text` and the system's own line end (LF, or CR LF on Windows) to
/// standard output, so that a shell can compare the line and its tools show
/// no stray CR. Raises EInOutError.
void WriteOutputLine(const std::string& text);

/// Writes `text`, whose lines are parted by LF, with each line ended as
/// WriteOutputLine ends it. Raises EInOutError.
void WriteOutputText(const std::string& text);

/// Writes the `size` bytes at `data` to standard output as they are: a
/// piece of a diff, whose lines end in LF on every system, as patch tools
/// read them. Raises EInOutError.
void WriteOutputBytes(const char* data, std::size_t size);

/// Writes `text` and the system's own line end to standard error, where
/// warnings and usage errors go: for the person at the terminal, apart from
/// the listing or diff that a script reads. A line that cannot be shown
/// changes nothing about the run.
void WriteErrorLine(const std::string& text);

/// Writes `text` and CR LF to standard error, on every system: a line that
/// a plain run has always given in those bytes. A line that cannot be shown
/// changes nothing about the run.
void WriteConsoleErrorLine(const std::string& text);

/// Writes `report`, the bytes of the report that ends a failed run, to
/// standard output, after anything the C library still holds for it. A
/// report that cannot be written changes nothing: the run has failed
/// already.
void WriteFailureReport(const std::string& report);

/// `name` as the looks, their warnings and the waits for a lock show it: each byte
/// below 0x20, and 0x7F, as \xHH (two lowercase hexadecimal digits), so
/// that a name can neither start a line of its own nor send the terminal a
/// control sequence. A backslash that such an escape would seem to start
/// (one followed by "x" and two lowercase hexadecimal digits) is written
/// \x5c itself; every other byte, and every other backslash (Windows
/// separates directories with them), is shown as it is.
std::string EscapeName(std::string_view name);

}  // namespace textlines

#endif  // TEXSNIP_TEXTLINES_CONSOLE_LINE_H_
