/*
 * Sends a list of lines through one shared routine, into a string or into a file rewrite, so both
 * give the same bytes.
 */
#include "rewrite/write_lines.h"

#include "rewrite/rewrite_batch.h"
#include "textlines/line_writer.h"

namespace rewrite {

namespace {

void WriteAll(const LineList& lines, textlines::ByteSink& sink) {
  textlines::LineWriter writer(sink);
  // The size goes along because a line may hold NUL bytes.
  for (const std::string& line : lines) writer.Line(line.data(), line.size());
  writer.Flush();
}

}  // namespace

std::string LineListContent(const LineList& lines) {
  textlines::StringSink sink;
  WriteAll(lines, sink);
  return std::move(sink.bytes);
}

void WriteLines(const std::string& path, const LineList& lines) {
  RewriteBatch batch(1);
  batch.Begin(path);
  WriteAll(lines, batch);
  batch.End();
  batch.Commit();
}

}  // namespace rewrite
