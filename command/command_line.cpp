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

namespace {

// Plain decimal digits only: a sign, a blank or a unit would make a script's
// typo wait some other time than it meant.
bool ParseSeconds(const std::string& text, unsigned* seconds) {
  if (text.empty() || text.size() > 4 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned value = static_cast<unsigned>(std::stoul(text));
  if (value > kMaxWaitSeconds) return false;
  *seconds = value;
  return true;
}

}  // namespace

Options ParseOptions(const std::vector<std::string>& args) {
  Options options;
  std::vector<std::string> names;
  if (!args.empty()) names.push_back(args[0]);
  bool any_option = false;
  bool options_end = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_end) {
      names.push_back(arg);
      continue;
    }
    if (arg == "--") {
      any_option = true;
      options_end = true;
      continue;
    }
    if (arg.compare(0, 2, "--") == 0) {
      any_option = true;
      static const struct {
        const char* name;
        bool Options::*flag;
      } kLong[] = {
          {"--dry-run", &Options::dry_run},       {"--diff", &Options::diff},
          {"--check", &Options::check},           {"--recursive", &Options::recursive},
          {"--verbose", &Options::verbose},       {"--help", &Options::help},
          {"--nested", &Options::nested},         {"--whole-line", &Options::whole_line},
          {"--line-start", &Options::line_start}, {"--version", &Options::version},
      };
      bool known = false;
      static constexpr char kWait[] = "--wait=";
      if (arg.compare(0, sizeof kWait - 1, kWait) == 0) {
        known = true;
        if (!ParseSeconds(arg.substr(sizeof kWait - 1), &options.wait_seconds) &&
            options.problem.empty()) {
          options.problem = "--wait takes a whole number of seconds from 0 to " +
                            std::to_string(kMaxWaitSeconds) + ": " + arg;
        }
      }
      for (const auto& option : kLong) {
        if (arg == option.name) {
          options.*option.flag = true;
          known = true;
        }
      }
      if (!known && options.problem.empty()) options.problem = "unknown option " + arg;
      continue;
    }
    // Only the short forms themselves are options: any other name that
    // starts with one dash still names a file, as it did before there were
    // options.
    if (arg.size() >= 2 && arg[0] == '-' && arg.find_first_not_of("nrh", 1) == std::string::npos) {
      any_option = true;
      for (std::size_t k = 1; k < arg.size(); ++k) {
        if (arg[k] == 'n') options.dry_run = true;
        if (arg[k] == 'r') options.recursive = true;
        if (arg[k] == 'h') options.help = true;
      }
      continue;
    }
    names.push_back(arg);
  }
  // Each anchors every marker in its own place on the line; one of them
  // would have to give way, and the user could not tell which did.
  if (options.whole_line && options.line_start && options.problem.empty()) {
    options.problem = "--whole-line and --line-start cannot be used together";
  }
  options.markers = MarkerArgument(names);
  if (options.problem.empty() && any_option && !options.markers && !options.help &&
      !options.version) {
    options.problem = "no marker file named";
  }
  return options;
}

}  // namespace command
