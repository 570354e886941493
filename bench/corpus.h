// The benchmarks' corpus: LaTeX-like lines of 20 to 120 bytes with LF ends,
// about 5 % of them inside %<*private> ... %</private> blocks of 3 to 18
// lines, from a fixed seed so that every run sees the same bytes.

#ifndef TEXSNIP_BENCH_CORPUS_H_
#define TEXSNIP_BENCH_CORPUS_H_

#include <cstddef>
#include <random>
#include <string>

namespace bench {

/// A seeded source of corpus text; successive calls continue the stream.
class CorpusWriter {
 public:
  CorpusWriter() : random_(20261220) {}

  /// About `bytes` of text in whole lines; with `long_line`, one line of
  /// that many bytes stands near its start.
  std::string Source(std::size_t bytes, std::size_t long_line = 0);

 private:
  std::string Line();
  std::mt19937_64 random_;
};

/// A marker file of `pairs` pairs; only the last, %<*private>/%</private>,
/// occurs in the corpus, so a search that stops early gains nothing.
std::string MarkerFile(std::size_t pairs);

}  // namespace bench

#endif  // TEXSNIP_BENCH_CORPUS_H_
