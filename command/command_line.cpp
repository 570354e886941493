#include "command/command_line.h"

namespace command {

namespace {

bool IsBlank(char c) {
  const unsigned char byte = static_cast<unsigned char>(c);
  return byte >= 0x01 && byte <= 0x20;
}

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  const std::size_t n = line.size();
  std::size_t i = 0;
  for (;;) {
    while (i < n) {
      if (IsBlank(line[i])) {
        ++i;
      } else if (line[i] == '"' && i + 1 < n && line[i + 1] == '"') {
        i += 2;
      } else {
        break;
      }
    }
    std::string arg;
    while (i < n && !IsBlank(line[i])) {
      if (line[i] != '"') {
        arg += line[i++];
        continue;
      }
      // A quoted stretch runs to the next quote or the end of the line and
      // keeps its blanks; the quotes themselves never reach the argument.
      const std::size_t close = line.find('"', i + 1);
      const std::size_t end = close == std::string::npos ? n : close;
      arg.append(line, i + 1, end - i - 1);
      i = close == std::string::npos ? n : close + 1;
    }
    if (arg.empty()) return args;
    args.push_back(std::move(arg));
  }
}

std::optional<std::string> MarkerArgument(const std::vector<std::string>& args) {
  // An empty argument is what a bare pair of quotes gives, and the quotes
  // are skipped like blanks when the line is split, so empty ones before
  // the first real argument do not count.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!args[i].empty()) return args[i];
  }
  return std::nullopt;
}

}  // namespace command
