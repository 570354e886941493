// Writes a reproducible corpus of LaTeX-like sources for the benchmarks:
// lines of 20 to 120 bytes with LF ends, about 5 % of them inside
// %<*private> ... %</private> blocks of 3 to 18 lines.
//
//   make_corpus DIR FILES BYTES [--pairs N] [--long-line BYTES]
//
// DIR gets f00000.tex ... and markers.txt. With --pairs the marker file
// holds N pairs, of which only the last occurs in the sources. With
// --long-line each file also holds one line of that many bytes.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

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

std::string Line(std::mt19937_64& random) {
  std::uniform_int_distribution<std::size_t> length(20, 120);
  std::uniform_int_distribution<std::size_t> word(0, sizeof kWords / sizeof kWords[0] - 1);
  const std::size_t target = length(random);
  std::string line;
  while (line.size() < target) {
    line += kWords[word(random)];
    line += ' ';
  }
  line.resize(target);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DIR FILES BYTES [--pairs N] [--long-line BYTES]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const long files = std::atol(argv[2]);
  const long bytes = std::atol(argv[3]);
  long pairs = 1;
  long long_line = 0;
  for (int i = 4; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--pairs") == 0) pairs = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--long-line") == 0) long_line = std::atol(argv[i + 1]);
  }

  std::ofstream markers(dir + "/markers.txt", std::ios::binary);
  // Pairs that never occur come first, so a search that stops early gains
  // nothing from their order.
  for (long k = 1; k < pairs; ++k) {
    markers << "%<*unused" << k << ">\n%</unused" << k << ">\n";
  }
  markers << "%<*private>\n%</private>\n";

  std::mt19937_64 random(20261220);
  std::uniform_int_distribution<int> block_length(3, 18);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  for (long f = 0; f < files; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "/f%05ld.tex", f);
    std::string text;
    text.reserve(static_cast<std::size_t>(bytes) + 256);
    while (static_cast<long>(text.size()) < bytes) {
      // A block of about 10 lines every ~200 lines keeps 5 % of lines inside.
      if (chance(random) < 0.005) {
        const int inner = block_length(random) - 2;
        text += "%<*private>\n";
        for (int i = 0; i < inner; ++i) text += Line(random) + "\n";
        text += "%</private>\n";
      } else {
        text += Line(random) + "\n";
      }
      if (long_line > 0 && f == 0 && text.size() > 1000 && text.size() < 1200) {
        std::string huge;
        while (static_cast<long>(huge.size()) < long_line) huge += Line(random) + ' ';
        huge.resize(static_cast<std::size_t>(long_line));
        text += huge + "\n";
      }
    }
    std::ofstream(dir + name, std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  return 0;
}
