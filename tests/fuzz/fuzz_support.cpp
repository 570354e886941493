#include "tests/fuzz/fuzz_support.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "tests/model/model.h"
#include "textlines/line_reader.h"

namespace fuzz {

namespace {

std::string& ScratchDir() {
  static std::string dir;
  return dir;
}

void RemoveScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(ScratchDir(), ignored);
}

}  // namespace

std::string ScratchPath(const std::string& name) {
  static const std::string dir = [] {
    const char* tmp = getenv("TMPDIR");
    std::string base = access("/dev/shm", W_OK) == 0    ? "/dev/shm"
                       : tmp != nullptr && *tmp != '\0' ? tmp
                                                        : "/tmp";
    std::string pattern = base + "/texsnip-fuzz-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) std::abort();
    ScratchDir() = pattern;
    std::atexit(RemoveScratchDir);
    return pattern;
  }();
  return dir + "/" + name;
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out.good()) std::abort();
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

std::string Printable(const std::string& bytes) {
  std::string text;
  for (const char c : bytes) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      text += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      text += escaped;
    }
  }
  return text;
}

}  // namespace

void Mismatch(const char* what, const std::string& expected, const std::string& got) {
  std::fprintf(stderr, "%s differs from the model\n  model:   %s\n  command: %s\n", what,
               Printable(expected).c_str(), Printable(got).c_str());
  std::abort();
}

ReadShape PickReadShape(std::uint8_t selector, std::uint8_t offset) {
  static const std::size_t kSizes[] = {1, 2, 3, 4, 5, 7, 13, 16, 17, 31, 64, 4093};
  constexpr std::size_t kCount = sizeof kSizes / sizeof kSizes[0];
  static const std::vector<std::string> kNoLines;
  ReadShape shape;
  shape.filler_lines = &kNoLines;
  // A quarter of a megabyte per input is slow to fuzz (a few milliseconds,
  // against a tenth of one for a small input), and small read sizes cross
  // the same boundaries in the same code, so one selector value of 256
  // takes the default size.
  if (selector < 255) {
    shape.read_size = kSizes[selector % kCount];
    return shape;
  }
  // The input starts up to 63 bytes before the end of the first read of
  // the default size, so that its first lines cross into the second.
  shape.read_size = textlines::LineReader::kDefaultBufferSize;
  const std::size_t before = shape.read_size - offset % 64;
  const std::string line(1023, 'f');
  while (shape.filler.size() + 1024 <= before) shape.filler += line + "\n";
  const std::size_t rest = before - shape.filler.size();
  if (rest > 0) shape.filler += std::string(rest - 1, 'f') + "\n";
  // The filler ends in LF, so the input's lines follow its own ones
  // unchanged; the model reads each of the 64 fillers once.
  static std::map<std::size_t, std::vector<std::string>> lines_by_offset;
  auto found = lines_by_offset.find(before);
  if (found == lines_by_offset.end()) {
    found = lines_by_offset.emplace(before, model::ReadLines(shape.filler)).first;
  }
  shape.filler_lines = &found->second;
  return shape;
}

}  // namespace fuzz
