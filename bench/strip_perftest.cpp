// The in-process kernel: the text of corpus A (200 sources of 100 KB) read
// from memory in the reader's block size, stripped and written to memory.
// No disk is involved, so this is the cost of the work itself. Beside it,
// in the same run: a plain memcpy of the same bytes into the same sink,
// the plain LF to CR LF loop (memchr and memcpy a line at a time), and
// the second run, over the kernel's own output, where nothing changes and
// the comparison with the input decides that no byte need be written.
//
//   texsnip_strip_perftest                 Google Benchmark timings
//   texsnip_strip_perftest --once [PAIRS]  one pass, for callgrind

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/corpus.h"
#include "markers/markers.h"
#include "markers/stream_stripper.h"
#include "textlines/line_reader.h"
#include "textlines/line_writer.h"

namespace {

// Output into a buffer allocated once, as a file's pages would be. It lends
// its memory to the writer, so the kernel's output is built where it ends.
class MemorySink : public textlines::ByteSink {
 public:
  explicit MemorySink(std::size_t capacity) : bytes_(capacity) {}
  Room Space() override { return {bytes_.data() + used_, bytes_.size() - used_}; }
  void Write(const void* data, std::size_t size) override {
    if (size > bytes_.size() - used_) std::abort();
    if (data != bytes_.data() + used_) std::memcpy(bytes_.data() + used_, data, size);
    used_ += size;
  }
  // Only a comparing writer keeps a prefix, and the benchmark has none.
  void KeepPrefix(std::uint64_t size) override {
    if (size != 0) std::abort();
  }
  void Reset() { used_ = 0; }
  std::size_t used() const { return used_; }

 private:
  std::vector<char> bytes_;
  std::size_t used_ = 0;
};

struct Corpus {
  std::vector<std::string> files;
  std::size_t bytes = 0;
};

// Corpus A as the kernel writes it: the input of a second run.
Corpus& CorpusAStripped();

// Mutable, as the reader's buffer is: the stripper may drop lone CRs in
// place. The corpus has none to drop, so it stays the same between passes.
Corpus& CorpusA() {
  static Corpus corpus = [] {
    Corpus c;
    bench::CorpusWriter writer;
    for (int f = 0; f < 200; ++f) {
      c.files.push_back(writer.Source(100 * 1024));
      c.bytes += c.files.back().size();
    }
    return c;
  }();
  return corpus;
}

markers::MarkerList Markers(std::size_t pairs) {
  markers::MarkerList list;
  const std::string text = bench::MarkerFile(pairs);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t stop = text.find('\n', start);
    list.push_back(text.substr(start, stop - start));
    start = stop + 1;
  }
  return list;
}

// One pass over the corpus. Each file is fed in blocks of whole lines, as
// the line reader hands them out from its buffer.
std::size_t StripCorpus(Corpus& corpus, const markers::MarkerSearch& search, MemorySink& sink) {
  sink.Reset();
  for (std::string& file : corpus.files) {
    textlines::LineWriter writer(sink);
    markers::StreamStripper stripper(search, writer);
    std::size_t at = 0;
    while (at < file.size()) {
      std::size_t stop = std::min(file.size(), at + textlines::LineReader::kDefaultBufferSize);
      if (stop < file.size()) stop = file.rfind('\n', stop - 1) + 1;
      stripper.Feed(&file[at], stop - at);
      at = stop;
    }
    writer.Flush();
  }
  return sink.used();
}

Corpus& CorpusAStripped() {
  static Corpus corpus = [] {
    const markers::MarkerList list = Markers(1);
    const markers::MarkerSearch search(list);
    Corpus c;
    for (std::string file : CorpusA().files) {
      textlines::StringSink sink;
      textlines::LineWriter writer(sink);
      markers::StreamStripper stripper(search, writer);
      stripper.Feed(&file[0], file.size());
      writer.Flush();
      c.files.push_back(std::move(sink.bytes));
      c.bytes += c.files.back().size();
    }
    return c;
  }();
  return corpus;
}

// The second run's pass over one corpus: each file compared as it streams,
// none written.
std::size_t CompareCorpus(Corpus& corpus, const markers::MarkerSearch& search, MemorySink& sink) {
  sink.Reset();
  std::size_t unchanged = 0;
  for (std::string& file : corpus.files) {
    textlines::LineWriter writer(sink);
    markers::StreamStripper stripper(search, writer);
    writer.StartComparing();
    std::size_t at = 0;
    while (at < file.size()) {
      std::size_t stop = std::min(file.size(), at + textlines::LineReader::kDefaultBufferSize);
      if (stop < file.size()) stop = file.rfind('\n', stop - 1) + 1;
      writer.ComparingWith(std::string_view(file).substr(at, stop - at));
      stripper.Feed(&file[at], stop - at);
      at = stop;
    }
    unchanged += writer.FinishComparing(true);
    writer.Flush();
  }
  if (unchanged != corpus.files.size() || sink.used() != 0) std::abort();
  return unchanged;
}

void BM_Memcpy(benchmark::State& state) {
  const Corpus& corpus = CorpusA();
  MemorySink sink(corpus.bytes * 2);
  for (auto _ : state) {
    sink.Reset();
    for (const std::string& file : corpus.files) sink.Write(file.data(), file.size());
    benchmark::DoNotOptimize(sink.used());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.bytes));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// LF to CR LF a line at a time, into the sink: the obvious loop.
void BM_LineByLineCrLf(benchmark::State& state) {
  const Corpus& corpus = CorpusA();
  std::vector<char> out(corpus.bytes * 2);
  for (auto _ : state) {
    char* o = out.data();
    for (const std::string& file : corpus.files) {
      const char* p = file.data();
      const char* const end = p + file.size();
      while (p < end) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
        const char* stop = lf != nullptr ? lf : end;
        std::memcpy(o, p, stop - p);
        o += stop - p;
        *o++ = '\r';
        *o++ = '\n';
        p = stop + 1;
      }
    }
    benchmark::DoNotOptimize(o);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.bytes));
}
BENCHMARK(BM_LineByLineCrLf)->Unit(benchmark::kMillisecond);

void BM_SecondRunCorpusA(benchmark::State& state) {
  Corpus& corpus = CorpusAStripped();
  const markers::MarkerList list = Markers(1);
  const markers::MarkerSearch search(list);
  MemorySink sink(corpus.bytes * 2);
  for (auto _ : state) benchmark::DoNotOptimize(CompareCorpus(corpus, search, sink));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.bytes));
}
BENCHMARK(BM_SecondRunCorpusA)->Unit(benchmark::kMillisecond);

void BM_StripCorpusA(benchmark::State& state) {
  Corpus& corpus = CorpusA();
  const markers::MarkerList list = Markers(static_cast<std::size_t>(state.range(0)));
  const markers::MarkerSearch search(list);
  MemorySink sink(corpus.bytes * 2);
  for (auto _ : state) benchmark::DoNotOptimize(StripCorpus(corpus, search, sink));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.bytes));
}
BENCHMARK(BM_StripCorpusA)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond);

// Markers that start with a backslash, as LaTeX environments do: the text
// holds one every ten bytes or so, and each is a candidate to check.
void BM_StripCorpusABackslashMarkers(benchmark::State& state) {
  Corpus& corpus = CorpusA();
  const markers::MarkerList list = {"\\begin{private}", "\\end{private}"};
  const markers::MarkerSearch search(list);
  MemorySink sink(corpus.bytes * 2);
  for (auto _ : state) benchmark::DoNotOptimize(StripCorpus(corpus, search, sink));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.bytes));
}
BENCHMARK(BM_StripCorpusABackslashMarkers)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--once") == 0) {
    Corpus& corpus = CorpusA();
    const markers::MarkerList list = Markers(argc >= 3 ? std::strtoul(argv[2], nullptr, 10) : 1);
    const markers::MarkerSearch search(list);
    MemorySink sink(corpus.bytes * 2);
    const std::size_t out = StripCorpus(corpus, search, sink);
    std::printf("%zu bytes in, %zu bytes out\n", corpus.bytes, out);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
