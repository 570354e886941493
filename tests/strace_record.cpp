/*
 * Turns the text of a strace recording into calls a test can look at, and single arguments back
 * into bytes, numbers, flags and paths. ReadRecordedCalls goes through the trace line by line,
 * joins the halves of interrupted calls by process id, and gives whole lines to SplitRecordedLine,
 * which leaves the arguments as strace wrote them. The decoders then work on one argument at a
 * time, those for strings and paths through Unescape, and Shown combines them for messages. The
 * splitting relies on quotes and brackets inside data being written as hexadecimal escapes.
 */
#include "tests/strace_record.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

namespace testing_support {

namespace {

// -1 marks a character that is no hexadecimal digit; Unescape tests for it before it combines two
// digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of strace's escaped text: \xHH escapes, and the few escapes
// and plain characters that strace writes outside strings (in a -y
// decoration of a socket, say).
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs all four characters, so a backslash too near the end is copied as it stands.
    // `\x2f` gives 2 * 16 + 15 = 47, a slash; the loop's own step and the 3 added below pass over
    // it.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
        HexDigit(text[i + 2]) >= 0 && HexDigit(text[i + 3]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3]));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits the arguments that start at `at` (just past the opening
// parenthesis) up to the closing one; `*end` is left just past it.
bool SplitArguments(const std::string& line, std::size_t at, std::vector<std::string>* args,
                    std::size_t* end) {
  // Counts the brackets open inside the current argument, so that a comma in a structure does not
  // split it: `{a=1, b=2}, 0)` gives two arguments, not three.
  int depth = 0;
  bool quoted = false;
  std::string current;
  for (std::size_t i = at; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      current += c;
      // The next quote ends the string without a look for a backslash before it, which holds
      // because -xx writes a quote in the data as \x22.
      if (c == '"') quoted = false;
      continue;
    }
    switch (c) {
      case '"':
        quoted = true;
        break;
      case '(':
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        --depth;
        break;
      case ')':
        if (depth == 0) {
          const std::size_t first = current.find_first_not_of(' ');
          // Nothing before the closing parenthesis means no argument, so `getpid()` gives an empty
          // list. An empty piece before a comma is kept, so that the later arguments hold their
          // positions.
          if (first != std::string::npos) args->push_back(current.substr(first));
          *end = i + 1;
          return true;
        }
        --depth;
        break;
      case ',':
        if (depth == 0) {
          const std::size_t first = current.find_first_not_of(' ');
          args->push_back(first == std::string::npos ? "" : current.substr(first));
          current.clear();
          continue;
        }
        break;
      default:
        break;
    }
    current += c;
  }
  return false;
}

}  // namespace

bool SplitRecordedLine(const std::string& line, RecordedCall* call) {
  *call = RecordedCall();
  call->line = line;
  std::size_t at = 0;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
  if (at == 0) return false;
  call->pid = std::atoi(line.substr(0, at).c_str());
  at = line.find_first_not_of(' ', at);
  if (at == std::string::npos) return false;
  const std::size_t paren = line.find('(', at);
  if (paren == std::string::npos) return false;
  call->name = line.substr(at, paren - at);
  // Refuses lines that have a parenthesis but no call, such as `+++ killed by SIGSEGV (core
  // dumped) +++`, where the text before it holds spaces and plus signs.
  if (call->name.empty() || call->name.find_first_of(" <+-") != std::string::npos) return false;
  std::size_t end = 0;
  if (!SplitArguments(line, paren + 1, &call->args, &end)) return false;
  const std::string rest = line.substr(end);
  // Searched for only after the closing parenthesis, so an equals sign among the arguments cannot
  // be taken for the one before the result.
  const std::size_t equals = rest.find(" = ");
  if (equals == std::string::npos) return false;
  const std::size_t start = equals + 3;
  const std::size_t stop = rest.find(' ', start);
  call->result = rest.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
  const std::string number = call->result.substr(0, call->result.find('<'));
  // Base 0 lets strtoll read 0x addresses as well as decimal numbers. A result of "?" counts as 0,
  // so it is not marked as failed below, even with an error name after it.
  call->value = number == "?" ? 0 : std::strtoll(number.c_str(), nullptr, 0);
  // For `= -1 ENOENT (...)` the result stops at the space after -1, and the E behind that space
  // marks the failure. A bare -1 is not one.
  call->failed = call->value == -1 && stop != std::string::npos && stop + 1 < rest.size() &&
                 rest[stop + 1] == 'E';
  return true;
}

// When a line cannot be read, `calls` keeps those before it; when the file cannot be opened, it is
// left as it was.
bool ReadRecordedCalls(const std::string& path, std::vector<RecordedCall>* calls,
                       std::string* why) {
  std::ifstream in(path);
  if (!in) {
    *why = "cannot read the trace " + path;
    return false;
  }
  calls->clear();
  // The first halves of interrupted calls by process id; a thread waits in one call at a time, so
  // one entry for each is enough. A call that never resumes, as when its process is killed, is
  // left out of the result.
  std::map<int, std::string> unfinished;
  bool started = false;
  std::string line;
  static const std::string kUnfinished = " <unfinished ...>";
  while (std::getline(in, line)) {
    std::size_t at = 0;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    if (at == 0) continue;
    const int pid = std::atoi(line.substr(0, at).c_str());
    if (line.size() >= kUnfinished.size() &&
        line.compare(line.size() - kUnfinished.size(), kUnfinished.size(), kUnfinished) == 0) {
      unfinished[pid] = line.substr(0, line.size() - kUnfinished.size());
      continue;
    }
    const std::size_t resumed = line.find(" resumed>");
    if (line.compare(at, 6, " <... ") == 0 && resumed != std::string::npos) {
      const auto found = unfinished.find(pid);
      if (found == unfinished.end()) {
        *why = "a call resumed that never started: " + line.substr(0, 200);
        return false;
      }
      // The 9 is the length of " resumed>". `7 read(3, ` and `7 <... read resumed>"\x61", 1) = 1`
      // become one line, which takes its place in the order where the call ended, not where it
      // began.
      line = found->second + line.substr(resumed + 9);
      unfinished.erase(found);
    }
    RecordedCall call;
    if (!SplitRecordedLine(line, &call)) {
      // Signals, exits and the like show no call; anything else that
      // looks like one must be read.
      const std::size_t name = line.find_first_not_of(' ', at);
      if (name != std::string::npos && line.compare(name, 3, "---") != 0 &&
          line.compare(name, 3, "+++") != 0) {
        *why = "cannot read the trace line: " + line.substr(0, 300);
        return false;
      }
      continue;
    }
    // The call that ignores SIGPIPE is itself kept, and from there on the calls of all processes
    // are.
    if (!started && call.name == "rt_sigaction" && !call.args.empty() &&
        call.args[0] == "SIGPIPE") {
      started = true;
    }
    if (started) calls->push_back(std::move(call));
  }
  if (!started) {
    *why = "the trace shows no call of the command's own";
    return false;
  }
  return true;
}

bool DecodeString(const std::string& arg, std::string* bytes, bool* cut) {
  if (cut != nullptr) *cut = false;
  if (arg.size() < 2 || arg[0] != '"') return false;
  const std::size_t close = arg.find('"', 1);
  if (close == std::string::npos) return false;
  const std::string tail = arg.substr(close + 1);
  if (!tail.empty()) {
    // Text after the closing quote makes the string unusable either way, and `bytes` is left
    // alone; `cut` tells strace's own shortening from anything else.
    if (cut != nullptr) *cut = tail == "...";
    return false;
  }
  *bytes = Unescape(arg.substr(1, close - 1));
  return true;
}

bool DecodeDescriptor(const std::string& arg, int* fd, std::string* path) {
  path->clear();
  const std::size_t open = arg.find('<');
  const std::string number = arg.substr(0, open);
  if (number == "AT_FDCWD") {
    *fd = -100;
  } else {
    // Keeps flags and other names from being read as descriptor 0, which atoi would make of them.
    // The minus sign lets -1 through.
    if (number.empty() || number.find_first_not_of("-0123456789") != std::string::npos) {
      return false;
    }
    *fd = std::atoi(number.c_str());
  }
  if (open == std::string::npos) return true;
  if (arg.back() != '>') return false;
  *path = Unescape(arg.substr(open + 1, arg.size() - open - 2));
  static const std::string kDeleted = " (deleted)";
  // Strictly longer, so that removing the suffix cannot leave an empty path, which would read as
  // none shown.
  if (path->size() > kDeleted.size() &&
      path->compare(path->size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path->resize(path->size() - kDeleted.size());
  }
  return true;
}

std::vector<std::string> DecoratedPaths(const std::string& text) {
  std::vector<std::string> paths;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    if (quoted || text[i] != '<' || i == 0) continue;
    const char before = text[i - 1];
    // A decoration follows a descriptor's last digit or the D of AT_FDCWD, so `{fd=5<\x2f\x61>,
    // events=POLLIN}` gives "/a" and other uses of the sign are passed over.
    if (!(before >= '0' && before <= '9') && before != 'D') continue;
    const std::size_t close = text.find('>', i);
    if (close == std::string::npos) break;
    paths.push_back(Unescape(text.substr(i + 1, close - i - 1)));
    i = close;
  }
  return paths;
}

bool DecodeNumber(const std::string& arg, long long* value) {
  std::string text = arg;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  text = text.substr(0, text.find('<'));
  if (text.empty()) return false;
  char* end = nullptr;
  *value = std::strtoll(text.c_str(), &end, 0);
  // The whole text must be used up: "0644" gives 420 and "[41]" gives 41, but "O_RDONLY" is
  // refused. By then `value` has been overwritten, so it means nothing after a false.
  return end != nullptr && *end == '\0';
}

bool HasFlag(const std::string& arg, const std::string& flag) {
  std::size_t at = 0;
  while (at <= arg.size()) {
    const std::size_t bar = arg.find('|', at);
    // Whole parts are compared, as a search within the text would find O_DIRECT in O_DIRECTORY.
    const std::string part =
        arg.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
    if (part == flag) return true;
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  return false;
}

std::string Shown(const RecordedCall& call, const std::string& root) {
  const auto relative = [&root](const std::string& path) {
    // The slash is part of the prefix: with root "/t/r", "/t/r/a" becomes "a", while "/t/r2/a" and
    // the root itself stay whole.
    return path.compare(0, root.size() + 1, root + "/") == 0 ? path.substr(root.size() + 1) : path;
  };
  const auto shown = [&](const std::string& text) {
    std::string bytes;
    if (DecodeString(text, &bytes)) {
      const bool printable =
          bytes.size() <= 60 &&
          std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
      return printable ? "\"" + relative(bytes) + "\"" : std::to_string(bytes.size()) + " bytes";
    }
    if (text.size() > 2 && text[0] == '"') return std::string("a string cut short");
    int fd = 0;
    std::string path;
    // A plain number decodes as a descriptor too, with an empty path, and must fall through to be
    // shown as the number it is.
    if (DecodeDescriptor(text, &fd, &path) && !path.empty()) return relative(path);
    return text.size() > 60 ? text.substr(0, 57) + "..." : text;
  };
  std::string out = call.name + "(";
  for (std::size_t i = 0; i < call.args.size(); ++i)
    out += (i == 0 ? "" : ", ") + shown(call.args[i]);
  return out + ") = " + shown(call.result);
}

}  // namespace testing_support
