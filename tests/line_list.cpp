// A list of lines through the command's line writer, into memory or into a
// file through a rewrite batch.

#include "tests/line_list.h"

#include "rewrite/rewrite_batch.h"
#include "textlines/line_writer.h"

namespace testing_support {

namespace {

void WriteAll(const LineList& lines, textlines::ByteSink& sink) {
  textlines::LineWriter writer(sink);
  for (const std::string& line : lines) writer.Line(line.data(), line.size());
  writer.Flush();
}

}  // namespace

std::string LineListContent(const LineList& lines) {
  textlines::StringSink sink;
  WriteAll(lines, sink);
  return std::move(sink.bytes);
}

void WriteLineList(const std::string& path, const LineList& lines) {
  rewrite::RewriteBatch batch(1);
  batch.Begin(path);
  WriteAll(lines, batch);
  batch.End();
  batch.Commit();
}

}  // namespace testing_support
