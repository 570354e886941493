// The line reader against the model: every line the reader gives, by
// NextLine and by NextBlock, with and without a skipped byte order mark,
// at read sizes from one byte up and across the default buffer's end.
//
// Input: a read-shape selector, an offset, then the file's bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "tests/model/model.h"
#include "textlines/errors.h"
#include "textlines/line_reader.h"

namespace {

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "|" + std::to_string(line.size()) + "\n";
  return text;
}

// True when `got` is `head` and then `tail`.
bool SameLines(const model::Lines& got, const model::Lines& head, const model::Lines& tail) {
  return got.size() == head.size() + tail.size() &&
         std::equal(head.begin(), head.end(), got.begin()) &&
         std::equal(tail.begin(), tail.end(), got.begin() + static_cast<long>(head.size()));
}

model::Lines Concatenated(const model::Lines& head, const model::Lines& tail) {
  model::Lines lines = head;
  lines.insert(lines.end(), tail.begin(), tail.end());
  return lines;
}

// The file at `path` holds `filler` (whose lines are `filler_lines`) and
// then `input`. The filler's lines are compared apart rather than copied:
// a copy of them for every input took a large part of the time.
void Check(std::size_t read_size, const model::Lines& filler_lines, const std::string& path,
           const std::string& filler, const std::string& input) {
  const std::string bytes = filler + input;
  const model::Lines input_lines = model::ReadLines(input);
  const auto mismatch = [&](const char* what, const model::Lines& got) {
    fuzz::Mismatch(what, Joined(Concatenated(filler_lines, input_lines)), Joined(got));
  };

  textlines::LineReader by_line(read_size);
  by_line.Open(path);
  model::Lines lines;
  while (!by_line.AtEnd()) lines.push_back(by_line.NextLine());
  by_line.Finish();
  if (!SameLines(lines, filler_lines, input_lines)) mismatch("NextLine", lines);

  // Blocks are raw: whole lines that end in LF, CRs left in place, and the
  // bytes are the file's own up to where the text ends.
  textlines::LineReader by_block(read_size);
  by_block.Open(path);
  std::string raw;
  char* block = nullptr;
  std::size_t size = 0;
  while (by_block.NextBlock(&block, &size)) {
    if (size == 0) fuzz::Mismatch("NextBlock size", "more than 0", "0");
    raw.append(block, size);
  }
  by_block.Finish();
  if (bytes.compare(0, raw.size(), raw) != 0) fuzz::Mismatch("NextBlock bytes", bytes, raw);
  model::Lines from_blocks;
  std::size_t at = 0;
  while (at < raw.size()) {
    std::size_t lf = raw.find('\n', at);
    if (lf == std::string::npos) lf = raw.size();
    std::string line = raw.substr(at, lf - at);
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    from_blocks.push_back(line);
    at = lf + 1;
  }
  if (!SameLines(from_blocks, filler_lines, input_lines)) mismatch("NextBlock", from_blocks);

  // The marker file's way in: a byte order mark skipped first. Only an
  // input without filler can start with one.
  if (!filler.empty()) return;

  const std::string bom = "\xEF\xBB\xBF";
  const bool has_bom = bytes.compare(0, bom.size(), bom) == 0;
  const model::Lines after_bom =
      has_bom ? model::ReadLines(bytes.substr(bom.size()), true) : input_lines;
  textlines::LineReader skipping(read_size);
  skipping.Open(path);
  if (skipping.SkipLeading(bom) != has_bom) fuzz::Mismatch("SkipLeading", "", "");
  lines.clear();
  while (!skipping.AtEnd()) lines.push_back(skipping.NextLine());
  skipping.Finish();
  if (lines != after_bom) fuzz::Mismatch("after SkipLeading", Joined(after_bom), Joined(lines));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const fuzz::ReadShape shape = fuzz::PickReadShape(data[0], data[1]);
  const std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);
  static const std::string path = fuzz::ScratchPath("lines");
  try {
    fuzz::WriteWholeFile(path, shape.filler + input);
    Check(shape.read_size, *shape.filler_lines, path, shape.filler, input);
  } catch (const textlines::Error& error) {
    fuzz::Mismatch("error", "none", error.Message());
  }
  return 0;
}
