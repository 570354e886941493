// A marker file and a source through the real reader, marker search,
// stripper, line writer and rewrite, against the model: the marker list
// and the rewritten file's bytes must be the model's.
//
// Input: a read-shape selector, an offset, a write-size selector, the
// marker file's length, the marker file, then the source. The offset takes
// only its low six bits; of the two above them, 0x40 asks for the nested
// rule and 0x80 for the whole-line one, so an input whose offset is below
// 64 runs under the plain rules.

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
// FileStripper::StripFile, whose own buffers have the default sizes.
void StripAt(const markers::MarkerSearch& search, markers::Rules rules, const std::string& path,
             std::size_t read_size, std::size_t write_size) {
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  static const std::size_t kWriteSizes[] = {
      2, 3, 5, 8, 64, 4096, textlines::LineWriter::kDefaultBufferSize};
  const fuzz::ReadShape shape = fuzz::PickReadShape(data[0], data[1] & 0x3F);
  const bool nested = (data[1] & 0x40) != 0;
  const bool whole_line = (data[1] & 0x80) != 0;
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
      model::WriteLines(model::StripLines(expected_markers, lines, {nested, whole_line}));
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
      markers::FileStripper stripper(search, batch, {nested, whole_line});
      stripper.StripFile(source_path);
      batch.Commit();
    } else {
      StripAt(search, {nested, whole_line}, source_path, shape.read_size, write_size);
    }
  } catch (const textlines::Error& error) {
    fuzz::Mismatch("error", "none", error.Message());
  }
  const std::string got = fuzz::ReadWholeFile(source_path);
  if (got != expected) fuzz::Mismatch("rewritten source", expected, got);
  return 0;
}
