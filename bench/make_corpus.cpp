// Writes a benchmark corpus into a directory:
//
//   make_corpus DIR FILES BYTES [--pairs N] [--long-line BYTES] [--latex]
//
// DIR gets f00000.tex ... of about BYTES each and markers.txt with N pairs
// (1 unless given). With --long-line the first file also holds one line of
// that many bytes. With --latex the files are the LaTeX corpus and the
// marker file is made for it: one pair is \begin{solution} and
// \end{solution}.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/corpus.h"

namespace {

bool Save(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DIR FILES BYTES [--pairs N] [--long-line BYTES] [--latex]\n",
                 argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const long files = std::atol(argv[2]);
  const std::size_t bytes = std::strtoul(argv[3], nullptr, 10);
  std::size_t pairs = 1;
  std::size_t long_line = 0;
  bool latex = false;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--latex") == 0) {
      latex = true;
    } else if (i + 1 < argc && std::strcmp(argv[i], "--pairs") == 0) {
      pairs = std::strtoul(argv[++i], nullptr, 10);
    } else if (i + 1 < argc && std::strcmp(argv[i], "--long-line") == 0) {
      long_line = std::strtoul(argv[++i], nullptr, 10);
    }
  }
  bool ok =
      Save(dir + "/markers.txt", latex ? bench::LatexMarkerFile(pairs) : bench::MarkerFile(pairs));
  bench::CorpusWriter corpus;
  bench::LatexWriter latex_corpus;
  for (long f = 0; f < files && ok; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "/f%05ld.tex", f);
    ok = Save(dir + name,
              latex ? latex_corpus.Source(bytes) : corpus.Source(bytes, f == 0 ? long_line : 0));
  }
  if (!ok) std::fprintf(stderr, "make_corpus: cannot write into %s\n", dir.c_str());
  return ok ? 0 : 1;
}
