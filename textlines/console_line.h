// The command's one way of talking to the user: a line on standard output.

#ifndef TEXSNIP_TEXTLINES_CONSOLE_LINE_H_
#define TEXSNIP_TEXTLINES_CONSOLE_LINE_H_

#include <string>

namespace textlines {

/// Writes `text` and CR LF to standard output. Raises EInOutError.
void WriteConsoleLine(const std::string& text);

}  // namespace textlines

#endif  // TEXSNIP_TEXTLINES_CONSOLE_LINE_H_
