// The in-process kernel: the text of corpus A (200 sources of 100 KB) read
// from memory in the reader's block size, stripped and written to memory.
// No disk is involved, so this is the cost of the work itself. Beside it,
// in the same run: a plain memcpy of the same bytes into the same sink,
// the plain LF to CR LF loop (memchr and memcpy a line at a time), and
// the second run, over the kernel's own output, where nothing changes and
// the comparison with the input decides that no byte need be written.
//
// The same again on the LaTeX corpus (200 sources of 100 KB shaped after
// real projects), beside a memcpy of its own bytes: one pair of %<*solution>
// guards, one pair of \begin{solution} environments, the three
// environments a course hides (solution, answer, comment), and 1,000 pairs
// of the kinds LaTeX sources use of which only those four occur; and the
// second run over the output of each. Beside them, the same pass with no
// markers at all: the line-end copy alone.
//
//   texsnip_strip_perftest                       Google Benchmark timings
//   texsnip_strip_perftest --once [PAIRS]        one pass, for callgrind
//   texsnip_strip_perftest --once-latex [PAIRS]  the same on the LaTeX
//                                                corpus, with its marker file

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

markers::MarkerList MarkerLines(const std::string& text) {
  markers::MarkerList list;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t stop = text.find('\n', start);
    list.push_back(text.substr(start, stop - start));
    start = stop + 1;
  }
  return list;
}

markers::MarkerList Markers(std::size_t pairs) { return MarkerLines(bench::MarkerFile(pairs)); }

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

// `corpus` as the kernel writes it with `list`.
Corpus Stripped(const Corpus& corpus, const markers::MarkerList& list) {
  const markers::MarkerSearch search(list);
  Corpus c;
  for (std::string file : corpus.files) {
    textlines::StringSink sink;
    textlines::LineWriter writer(sink);
    markers::StreamStripper stripper(search, writer);
    stripper.Feed(&file[0], file.size());
    writer.Flush();
    c.files.push_back(std::move(sink.bytes));
    c.bytes += c.files.back().size();
  }
  return c;
}

Corpus& CorpusAStripped() {
  static Corpus corpus = Stripped(CorpusA(), Markers(1));
  return corpus;
}

// The LaTeX corpus, the same size as corpus A.
Corpus& CorpusLatex() {
  static Corpus corpus = [] {
    Corpus c;
    bench::LatexWriter writer;
    for (int f = 0; f < 200; ++f) {
      c.files.push_back(writer.Source(100 * 1024));
      c.bytes += c.files.back().size();
    }
    return c;
  }();
  return corpus;
}

// The marker sets of the LaTeX benchmarks, by the name each runs under.
enum LatexMarkers { kGuard, kSolution, kCourse, kMixed1000, kNoMarkers, kLatexMarkerSets };

markers::MarkerList LatexMarkerList(LatexMarkers which) {
  switch (which) {
    case kGuard:
      return {"%<*solution>", "%</solution>"};
    case kSolution:
      return MarkerLines(bench::LatexMarkerFile(1));
    case kCourse:
      return MarkerLines(bench::LatexMarkerFile(3));
    case kNoMarkers:
      return {};
    default:
      return MarkerLines(bench::LatexMarkerFile(1000));
  }
}

// The LaTeX corpus as the kernel writes it with each marker set.
Corpus& CorpusLatexStripped(LatexMarkers which) {
  static std::vector<Corpus> corpora = [] {
    std::vector<Corpus> c;
    for (int m = 0; m < kLatexMarkerSets; ++m) {
      c.push_back(Stripped(CorpusLatex(), LatexMarkerList(static_cast<LatexMarkers>(m))));
    }
    return c;
  }();
  return corpora[which];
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

// A plain memcpy of a corpus's bytes into the same sink as the kernel's.
void MemcpyCorpus(benchmark::State& state, const Corpus& corpus) {
  MemorySink sink(corpus.bytes * 2);
  for (auto _ : state) {
    sink.Reset();
    for (const std::string& file : corpus.files) sink.Write(file.data(), file.size());
    benchmark::DoNotOptimize(sink.used());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.bytes));
}

void BM_Memcpy(benchmark::State& state) { MemcpyCorpus(state, CorpusA()); }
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

// The benchmarks on the LaTeX corpus take their ratio from this one.
void BM_MemcpyLatex(benchmark::State& state) { MemcpyCorpus(state, CorpusLatex()); }
BENCHMARK(BM_MemcpyLatex)->Unit(benchmark::kMillisecond);

// A backslash every 30 bytes or so, and a \begin{ every 600: markers that
// start with one see as many candidates as real sources give them.
void BM_StripLatex(benchmark::State& state, LatexMarkers which) {
  Corpus& corpus = CorpusLatex();
  const markers::MarkerList list = LatexMarkerList(which);
  const markers::MarkerSearch search(list);
  MemorySink sink(corpus.bytes * 2);
  for (auto _ : state) benchmark::DoNotOptimize(StripCorpus(corpus, search, sink));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.bytes));
}
BENCHMARK_CAPTURE(BM_StripLatex, Guard, kGuard)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StripLatex, Solution, kSolution)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StripLatex, Course, kCourse)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StripLatex, Mixed1000, kMixed1000)->Unit(benchmark::kMillisecond);
// No markers: what the line-end copy costs alone, the floor of the others.
BENCHMARK_CAPTURE(BM_StripLatex, NoMarkers, kNoMarkers)->Unit(benchmark::kMillisecond);

void BM_SecondRunLatex(benchmark::State& state, LatexMarkers which) {
  Corpus& corpus = CorpusLatexStripped(which);
  const markers::MarkerList list = LatexMarkerList(which);
  const markers::MarkerSearch search(list);
  MemorySink sink(corpus.bytes * 2);
  for (auto _ : state) benchmark::DoNotOptimize(CompareCorpus(corpus, search, sink));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.bytes));
}
BENCHMARK_CAPTURE(BM_SecondRunLatex, Guard, kGuard)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SecondRunLatex, Solution, kSolution)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SecondRunLatex, Course, kCourse)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SecondRunLatex, Mixed1000, kMixed1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const bool latex = argc >= 2 && std::strcmp(argv[1], "--once-latex") == 0;
  if (latex || (argc >= 2 && std::strcmp(argv[1], "--once") == 0)) {
    Corpus& corpus = latex ? CorpusLatex() : CorpusA();
    const std::size_t pairs = argc >= 3 ? std::strtoul(argv[2], nullptr, 10) : 1;
    const markers::MarkerList list =
        latex ? MarkerLines(bench::LatexMarkerFile(pairs)) : Markers(pairs);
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
