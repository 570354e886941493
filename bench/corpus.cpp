#include "bench/corpus.h"

namespace bench {

namespace {

const char* const kWords[] = {"the",
                              "\\emph{group}",
                              "$x_i$",
                              "lemma",
                              "of",
                              "\\cite{knuth84}",
                              "and",
                              "proof",
                              "$\\alpha + \\beta$",
                              "theorem",
                              "is",
                              "\\ref{eq:1}",
                              "we",
                              "space",
                              "$n^2$",
                              "holds",
                              "for",
                              "every",
                              "\\textbf{note}"};

}  // namespace

std::string CorpusWriter::Line() {
  std::uniform_int_distribution<std::size_t> length(20, 120);
  std::uniform_int_distribution<std::size_t> word(0, sizeof kWords / sizeof kWords[0] - 1);
  const std::size_t target = length(random_);
  std::string line;
  while (line.size() < target) {
    line += kWords[word(random_)];
    line += ' ';
  }
  line.resize(target);
  return line;
}

std::string CorpusWriter::Source(std::size_t bytes, std::size_t long_line) {
  std::uniform_int_distribution<int> block_length(3, 18);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  std::string text;
  text.reserve(bytes + long_line + 256);
  bool long_line_written = long_line == 0;
  while (text.size() < bytes) {
    // A block of about ten lines one time in 200 puts 5 % of lines inside.
    if (chance(random_) < 0.005) {
      const int inner = block_length(random_) - 2;
      text += "%<*private>\n";
      for (int i = 0; i < inner; ++i) text += Line() + "\n";
      text += "%</private>\n";
    } else {
      text += Line() + "\n";
    }
    if (!long_line_written && text.size() > 1000) {
      std::string huge;
      while (huge.size() < long_line) huge += Line() + ' ';
      huge.resize(long_line);
      text += huge + "\n";
      long_line_written = true;
    }
  }
  return text;
}

std::string MarkerFile(std::size_t pairs) {
  std::string text;
  for (std::size_t k = 1; k < pairs; ++k) {
    text += "%<*unused" + std::to_string(k) + ">\n%</unused" + std::to_string(k) + ">\n";
  }
  return text + "%<*private>\n%</private>\n";
}

}  // namespace bench
