// A marker file and a source through the real reader, marker search,
// stripper, line writer and rewrite, against the model: the marker list,
// the rewritten file's bytes and the count of near misses (lines kept that
// hold a start marker the anchored rules did not match) must be the
// model's.
//
// Input, byte by byte:
//   0  the read-shape selector (255: the default read size, the input
//      placed across the end of its first read)
//   1  the offset of that placing in its low six bits; 0x40 asks for the
//      nested rule and 0x80 for the whole-line one
//   2  the write-size selector, taken modulo the number of sizes; 0x80 asks
//      for the line-start rule, unless byte 1 asks for the whole-line one
//      (the command refuses the two together)
//   3  the marker file's length (cut to what the input holds)
// then the marker file, then the source. An input whose bytes 1 and 2 are
// below 64 and 128 runs under the plain rules.

#include <cstddef>
#include <cstdint>
#include <string>

#include "markers/marker_search.h"
#include "markers/markers.h"
#include "markers/stream_stripper.h"
#include "markers/strip_file.h"
#include "rewrite/rewrite_batch.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/model/model.h"
#include "textlines/errors.h"
#include "textlines/line_reader.h"
#include "textlines/line_writer.h"

namespace {

std::string Joined(const model::Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The rewrite of one file at the given buffer sizes: the steps of
// FileStripper::StripFile, whose own buffers have the default sizes. Gives
// the near misses the stripper counted.
std::uint64_t StripAt(const markers::MarkerSearch& search, markers::Rules rules,
                      const std::string& path, std::size_t read_size, std::size_t write_size) {
  rewrite::RewriteBatch batch;
  textlines::LineReader reader(read_size);
  textlines::LineWriter writer(batch, write_size);
  reader.Open(path);
  batch.Begin(path);
  markers::StreamStripper stripper(search, writer, rules);
  char* block = nullptr;
  std::size_t size = 0;
  while (reader.NextBlock(&block, &size)) stripper.Feed(block, size);
  writer.Flush();
  reader.Finish();
  batch.End();
  batch.Commit();
  return stripper.NearMisses();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  static const std::size_t kWriteSizes[] = {
      2, 3, 5, 8, 64, 4096, textlines::LineWriter::kDefaultBufferSize};
  const fuzz::ReadShape shape = fuzz::PickReadShape(data[0], data[1] & 0x3F);
  const bool nested = (data[1] & 0x40) != 0;
  const bool whole_line = (data[1] & 0x80) != 0;
  const bool line_start = (data[2] & 0x80) != 0 && !whole_line;
  const model::Rules model_rules = {nested, whole_line, line_start};
  markers::Rules rules;
  if (nested) rules.nesting = markers::Nesting::kNested;
  if (whole_line) rules.match = markers::Match::kWholeLine;
  if (line_start) rules.match = markers::Match::kLineStart;
  const std::size_t write_size = kWriteSizes[data[2] % (sizeof kWriteSizes / sizeof(std::size_t))];
  const std::size_t marker_size = data[3] < size - 4 ? data[3] : size - 4;
  const std::string marker_bytes(reinterpret_cast<const char*>(data) + 4, marker_size);
  const std::string input(reinterpret_cast<const char*>(data) + 4 + marker_size,
                          size - 4 - marker_size);
  const std::string source = shape.filler + input;
  static const std::string marker_path = fuzz::ScratchPath("markers.txt");
  static const std::string source_path = fuzz::ScratchPath("source.tex");
  fuzz::WriteWholeFile(marker_path, marker_bytes);
  fuzz::WriteWholeFile(source_path, source);

  const model::Lines expected_markers = model::LoadMarkers(marker_bytes);
  // The filler ends in LF, so the input's lines follow its own.
  model::Lines lines = *shape.filler_lines;
  for (std::string& line : model::ReadLines(input)) lines.push_back(std::move(line));
  const std::string expected =
      model::WriteLines(model::StripLines(expected_markers, lines, model_rules));
  const std::size_t expected_near_misses =
      model::ReadBlocks(expected_markers, lines, model_rules).near_misses.size();
  std::uint64_t near_misses = 0;
  try {
    markers::MarkerList list;
    markers::LoadMarkers(marker_path, list);
    if (list != expected_markers) {
      fuzz::Mismatch("marker list", Joined(expected_markers), Joined(list));
    }
    const markers::MarkerSearch search(list);
    if (shape.read_size == textlines::LineReader::kDefaultBufferSize &&
        write_size == textlines::LineWriter::kDefaultBufferSize) {
      // The command's own path, buffers and all.
      rewrite::RewriteBatch batch;
      markers::FileStripper stripper(search, batch, rules);
      stripper.StripFile(source_path);
      batch.Commit();
      near_misses = stripper.NearMisses();
    } else {
      near_misses = StripAt(search, rules, source_path, shape.read_size, write_size);
    }
  } catch (const textlines::Error& error) {
    fuzz::Mismatch("error", "none", error.Message());
  }
  const std::string got = fuzz::ReadWholeFile(source_path);
  if (got != expected) fuzz::Mismatch("rewritten source", expected, got);
  if (near_misses != expected_near_misses) {
    fuzz::Mismatch("near misses", std::to_string(expected_near_misses),
                   std::to_string(near_misses));
  }
  return 0;
}
