// The benchmarks' corpora, from fixed seeds so that every run sees the same
// bytes. Corpus A is LaTeX-like word soup: lines of 20 to 120 bytes with LF
// ends, about 5 % of them inside %<*private> ... %</private> blocks of 3 to
// 18 lines. The LaTeX corpus is shaped after real sources (the figures it
// follows are in corpus.cpp): prose with inline commands and math,
// environments, display math, comments and blank lines, with blocks to
// strip in two styles, \begin{solution} environments and %<*solution>
// guards.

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

/// A seeded source of LaTeX text; successive calls continue the stream.
/// About 5 % of its lines lie in \begin{solution}, \begin{answer} and
/// \begin{comment} environments and 4 % in %<*solution> guards; no block
/// nests in another.
class LatexWriter {
 public:
  LatexWriter() : random_(20261221) {}

  /// About `bytes` of text in whole lines.
  std::string Source(std::size_t bytes);

 private:
  std::size_t Below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(random_) < p; }
  std::string Math();
  std::string ProseLine();
  void Paragraph(std::string& text, int lines);
  void DisplayMath(std::string& text);
  void List(std::string& text);
  void Theorem(std::string& text);
  void Figure(std::string& text);
  void Comments(std::string& text);
  void Solution(std::string& text);
  void Guard(std::string& text);
  void Chunk(std::string& text);
  std::mt19937_64 random_;
};

/// A marker file for the LaTeX corpus. The pairs that occur in it are, in
/// this order, \begin{solution}, \begin{answer}, \begin{comment} and
/// %<*solution>; with up to 4 pairs, the file holds the first `pairs` of
/// them. With more, it holds `pairs - 4` pairs that never occur, of the
/// kinds LaTeX sources use (\begin{...}, %<*...>, \iffalse and comment
/// lines), then the four that do.
std::string LatexMarkerFile(std::size_t pairs);

}  // namespace bench

#endif  // TEXSNIP_BENCH_CORPUS_H_
