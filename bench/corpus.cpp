#include "bench/corpus.h"

#include <algorithm>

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

// The LaTeX corpus follows figures measured on 2026-12-20 over the .tex
// sources (and literate .lagda files, which are LaTeX) of five public
// projects of different kinds:
//
//   OpenLogicProject/OpenLogic 9620cc73  textbook, 729 files, 3.0 MB
//   HoTT/book 578b85cc                   book, 50 files, 1.7 MB
//   kks32/phd-thesis-template 8d6c2d59   thesis template, 13 files, 0.2 MB
//   wmutschl/Quantitative-Macroeconomics lecture notes with exercises and
//     d915d10d                           solutions, 107 files, 0.5 MB
//   casvdrest/generating-indexed b097a21a thesis, papers and proposal in
//                                        literate Agda, 10 files, 0.2 MB
//
// Over all 909 files, 5.6 MB and 125,451 lines: files of 6.1 KB on average
// (median 3.3 KB); lines of 43 bytes on average, quantiles 25/50/75/90/99 %
// at 13, 36, 66, 75 and 200 bytes, the longest 1.7 KB; 12.8 % empty lines,
// 3.9 % comment lines (first non-blank byte %); 35 backslashes, 1.7
// \begin{ and as many \end{, and 0.7 \item per KB; 15 % of lines inside
// display math (\[ \], equation, align and the like) and 25 % more with
// inline $ math; 0.5 % sectioning commands. The commonest environments are
// proof, align*, enumerate, definitions, problems, propositions, itemize,
// examples, theorems, lemmas and equation*. The course's solution
// environments hold 9.4 % of the lines of the files that have any (2.7 % of
// the course), in blocks of 6 lines on average; the literate sources'
// %<*tag> guards hold 26 % of the lines of the files that have any (0.8 %
// of all lines), in blocks of 8 lines. No project uses \iffalse blocks.
//
// The writer builds the text from chunks (paragraphs, theorem-like
// environments with proofs, display math, lists, figures, comments and
// section commands) whose weights were tuned until the generated text gave
// nearly the same figures: backslashes, \begin{ and empty, comment and math
// lines within a tenth, lines a little longer in the middle of their
// range (median 45 bytes) and shorter at the top (99 % at 174).
// doc/benchmarks.md has both side by side. Its files are 100 KB, like
// corpus A's, so that the two compare with the same cost per file; corpus S
// covers files of 10 KB.

namespace {

template <std::size_t N>
const char* Pick(const char* const (&words)[N], std::size_t at) {
  return words[at % N];
}

const char* const kProse[] = {"the",
                              "of",
                              "and",
                              "a",
                              "to",
                              "is",
                              "in",
                              "that",
                              "we",
                              "for",
                              "let",
                              "be",
                              "by",
                              "then",
                              "if",
                              "this",
                              "with",
                              "as",
                              "are",
                              "it",
                              "set",
                              "function",
                              "every",
                              "there",
                              "which",
                              "formula",
                              "proof",
                              "case",
                              "model",
                              "since",
                              "have",
                              "so",
                              "show",
                              "any",
                              "each",
                              "such",
                              "on",
                              "not",
                              "an",
                              "from",
                              "can",
                              "one",
                              "number",
                              "follows",
                              "hence",
                              "suppose",
                              "consider",
                              "value",
                              "shock",
                              "rate",
                              "type",
                              "term",
                              "sequence",
                              "structure",
                              "natural",
                              "induction",
                              "assume",
                              "holds",
                              "defined",
                              "true",
                              "all",
                              "variable",
                              "equation",
                              "steady",
                              "state",
                              "path",
                              "given",
                              "thus",
                              "where",
                              "only",
                              "derivation",
                              "sentence",
                              "countable",
                              "elements",
                              "consumption",
                              "capital",
                              "above",
                              "below",
                              "first",
                              "second",
                              "step",
                              "now",
                              "note",
                              "clearly",
                              "equivalent",
                              "im\\-plies",
                              "theory",
                              "language",
                              "interpretation",
                              "homotopy",
                              "path-space"};

const char* const kTextCommands[] = {
    "\\emph{%}",        "\\textbf{%}",     "\\cite{%}",   "\\ref{%}",   "\\eqref{%}",
    "Theorem~\\ref{%}", "\\cite[p.~%]{%}", "\\texttt{%}", "\\label{%}", "\\index{%}",
    "\\footnote{%}",    "\\ldots",         "``%''",       "---",        "\\textit{%}",
    "\\Cref{%}",        "\\olref{%}",      "\\S\\ref{%}"};

const char* const kKeys[] = {"thm:compactness", "eq:euler",  "knuth84",   "sec:intro",
                             "lem:ind",         "fig:irf",   "def:model", "Sider2010",
                             "ex:islm",         "cor:count", "eq:budget", "12"};

const char* const kMath[] = {"x",
                             "n",
                             "\\phi",
                             "f(x)",
                             "A \\subseteq B",
                             "\\mathbb{N}",
                             "x_i",
                             "\\alpha + \\beta",
                             "\\lnot \\phi",
                             "\\Gamma \\vdash \\phi",
                             "n^2",
                             "f \\colon A \\to B",
                             "\\{x : x \\in A\\}",
                             "k_{t+1}",
                             "\\beta E_t[c_{t+1}]",
                             "\\mathfrak{M} \\models \\psi",
                             "\\sigma_\\varepsilon",
                             "p \\mathrel{=} q",
                             "\\Sentence{A}",
                             "\\mathsf{Type}",
                             "a \\le b",
                             "i < j"};

const char* const kDisplayLeft[] = {"x_{t+1}",
                                    "\\Pr(A \\mid B)",
                                    "\\sum_{i=1}^{n} i",
                                    "V(k)",
                                    "\\mathfrak{M} \\models \\phi",
                                    "c_t^{-\\sigma}",
                                    "\\mathsf{ind}(C, c, p)",
                                    "y_t",
                                    "\\lambda_t",
                                    "f(n+1)"};

const char* const kDisplayTerm[] = {"\\alpha x_t",
                                    "\\beta \\varepsilon_t",
                                    "\\frac{a}{b}",
                                    "\\sum_{k=0}^{n} a_k",
                                    "\\int_0^1 f(x)\\,dx",
                                    "\\mathbb{E}_t[c_{t+1}]",
                                    "\\left(1 - \\delta\\right) k_t",
                                    "\\max_{c,k} u(c)",
                                    "z_t k_t^{\\alpha}",
                                    "\\phi \\land \\psi",
                                    "2^{n}",
                                    "\\binom{n}{k}",
                                    "w_t n_t",
                                    "1",
                                    "R_t b_{t-1}",
                                    "\\prod_{i} p_i"};

const char* const kTheorems[] = {"theorem", "lemma",   "definition", "proposition", "corollary",
                                 "example", "problem", "thm",        "lem",         "defn",
                                 "prop",    "remark",  "ex"};

const char* const kDisplays[] = {"align*",   "align*", "equation*", "align*",  "equation*",
                                 "equation", "align",  "\\[",       "gather*", "equation*"};

const char* const kSections[] = {"\\section", "\\subsection", "\\subsubsection", "\\chapter",
                                 "\\paragraph"};

const char* const kComments[] = {"% TODO: check this against the published version",
                                 "%",
                                 "% \\item We could also drop the assumption here.",
                                 "%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%",
                                 "% Part: first-order logic",
                                 "%\\begin{figure}[h]",
                                 "%   \\centering",
                                 "% see the lecture of week 4",
                                 "% $x_{t+1} = \\rho x_t$"};

// Text with % replaced by keys; a %% in the pattern is not used.
std::string Fill(const char* pattern, std::size_t at) {
  std::string out;
  for (const char* p = pattern; *p != '\0'; ++p) {
    if (*p == '%') {
      out += Pick(kKeys, at++);
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace

std::string LatexWriter::Math() {
  std::string math = Pick(kMath, Below(1000));
  if (Chance(0.3)) math += std::string(" = ") + Pick(kMath, Below(1000));
  return "$" + math + "$";
}

// A line of prose that ends at a word, most of them wrapped at 60 to 80
// bytes as editors do, some short and a few paragraphs left on one line.
std::string LatexWriter::ProseLine() {
  std::size_t target;
  const double kind = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
  if (kind < 0.45) {
    target = 46 + Below(18);
  } else if (kind < 0.91) {
    target = 8 + Below(45);
  } else if (kind < 0.985) {
    target = 75 + Below(90);
  } else {
    target = 180 + Below(600);
  }
  const bool math = Chance(0.45);
  std::string line;
  if (Chance(0.15)) line = "  ";
  while (line.size() < target) {
    if (!line.empty() && line.back() != ' ') line += ' ';
    const std::size_t what = Below(100);
    if (what < 11) {
      line += Fill(Pick(kTextCommands, Below(1000)), Below(1000));
    } else if (what < 17 && math) {
      line += Math();
    } else {
      line += Pick(kProse, Below(1000));
    }
  }
  if (math && line.find('$') == std::string::npos) line += " " + Math();
  if (Chance(0.3)) line += '.';
  return line;
}

void LatexWriter::Paragraph(std::string& text, int lines) {
  for (int i = 0; i < lines; ++i) text += ProseLine() + "\n";
}

void LatexWriter::DisplayMath(std::string& text) {
  const std::string kind = Pick(kDisplays, Below(1000));
  const bool bracket = kind == "\\[";
  text += bracket ? "\\[\n" : "\\begin{" + kind + "}\n";
  const std::size_t rows = 1 + Below(kind.find("align") != std::string::npos ? 6 : 2);
  for (std::size_t r = 0; r < rows; ++r) {
    std::string row = "  ";
    row += r == 0 || Chance(0.5) ? Pick(kDisplayLeft, Below(1000)) : "";
    row += kind.find("align") != std::string::npos ? " &= " : " = ";
    const std::size_t terms = 1 + Below(4);
    for (std::size_t t = 0; t < terms; ++t) {
      if (t != 0) row += Chance(0.7) ? " + " : " - ";
      row += Pick(kDisplayTerm, Below(1000));
    }
    if (kind == "equation" && Chance(0.7)) row += Fill(" \\label{%}", Below(1000));
    if (r + 1 < rows) row += " \\\\";
    text += row + "\n";
  }
  text += bracket ? "\\]\n" : "\\end{" + kind + "}\n";
}

void LatexWriter::List(std::string& text) {
  const char* kind = Chance(0.6) ? "enumerate" : "itemize";
  text += std::string("\\begin{") + kind + "}\n";
  const std::size_t items = 2 + Below(4);
  for (std::size_t i = 0; i < items; ++i) {
    text += "  \\item " + ProseLine() + "\n";
    if (Chance(0.4)) text += "    " + ProseLine() + "\n";
  }
  text += std::string("\\end{") + kind + "}\n";
}

void LatexWriter::Theorem(std::string& text) {
  const std::string kind = Pick(kTheorems, Below(1000));
  text += "\\begin{" + kind + "}";
  if (Chance(0.4)) text += "[" + std::string(Pick(kProse, Below(1000))) + "]";
  if (Chance(0.5)) text += Fill("\\label{%}", Below(1000));
  text += "\n";
  Paragraph(text, 1 + static_cast<int>(Below(3)));
  if (Chance(0.3)) DisplayMath(text);
  text += "\\end{" + kind + "}\n";
  if (Chance(0.55)) {
    text += "\n\\begin{proof}\n";
    Paragraph(text, 1 + static_cast<int>(Below(4)));
    if (Chance(0.5)) DisplayMath(text);
    if (Chance(0.4)) Paragraph(text, 1 + static_cast<int>(Below(2)));
    text += "\\end{proof}\n";
  }
}

void LatexWriter::Figure(std::string& text) {
  text += "\\begin{figure}[h]\n  \\centering\n";
  text += Fill("  \\includegraphics[width=0.7\\textwidth]{graphs/%.pdf}\n", Below(1000));
  text += "  \\caption{" + ProseLine() + "}\n";
  text += Fill("  \\label{%}\n", Below(1000));
  text += "\\end{figure}\n";
}

void LatexWriter::Comments(std::string& text) {
  const std::size_t lines = 1 + Below(3);
  for (std::size_t i = 0; i < lines; ++i) text += std::string(Pick(kComments, Below(1000))) + "\n";
}

// A course's hidden answer, as an environment; its opening line often
// carries a heading.
void LatexWriter::Solution(std::string& text) {
  const std::size_t which = Below(100);
  const char* kind = which < 70 ? "solution" : which < 90 ? "answer" : "comment";
  text += std::string("\\begin{") + kind + "}";
  if (Chance(0.5)) text += Fill("\\textbf{Solution to \\nameref{%}}", Below(1000));
  text += "\n";
  const std::size_t inner = 2 + Below(9);
  for (std::size_t i = 0; i < inner;) {
    if (Chance(0.2)) {
      const std::size_t before = text.size();
      DisplayMath(text);
      i += static_cast<std::size_t>(std::count(text.begin() + before, text.end(), '\n'));
    } else {
      text += ProseLine() + "\n";
      ++i;
    }
  }
  text += std::string("\\end{") + kind + "}\n";
}

// A docstrip-style guard, as literate sources tag code for extraction.
void LatexWriter::Guard(std::string& text) {
  text += "%<*solution>\n";
  const std::size_t inner = 3 + Below(10);
  for (std::size_t i = 0; i < inner; ++i) text += ProseLine() + "\n";
  text += "%</solution>\n";
}

void LatexWriter::Chunk(std::string& text) {
  const std::size_t what = Below(1000);
  if (what < 420) {
    Paragraph(text, 2 + static_cast<int>(Below(9)));
  } else if (what < 550) {
    Theorem(text);
  } else if (what < 650) {
    DisplayMath(text);
  } else if (what < 715) {
    List(text);
  } else if (what < 730) {
    Figure(text);
  } else if (what < 815) {
    Comments(text);
  } else if (what < 845) {
    text += std::string(Pick(kSections, Below(1000))) + "{" + ProseLine().substr(0, 30) + "}";
    text += Fill("\\label{%}\n", Below(1000));
  } else if (what < 880) {
    Solution(text);
  } else if (what < 910) {
    Guard(text);
  } else {
    Paragraph(text, 1);
  }
  if (Chance(0.7)) text += "\n";
}

std::string LatexWriter::Source(std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 4096);
  while (text.size() < bytes) Chunk(text);
  return text;
}

std::string LatexMarkerFile(std::size_t pairs) {
  static const char* const kOccurring[] = {
      "\\begin{solution}", "\\end{solution}", "\\begin{answer}", "\\end{answer}",
      "\\begin{comment}",  "\\end{comment}",  "%<*solution>",    "%</solution>"};
  static const char* const kUnused[] = {"hint", "notes",  "draft",    "todo",    "marking",
                                        "key",  "sketch", "internal", "grading", "extra"};
  const std::size_t occurring = std::min<std::size_t>(pairs, 4);
  std::string text;
  for (std::size_t k = 0; k + occurring < pairs; ++k) {
    // Names with a digit, which no environment or guard of the text has.
    const std::string name = std::string(kUnused[k % 10]) + std::to_string(k);
    switch (k % 20) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
      case 6:
      case 7:
        text += "\\begin{" + name + "}\n\\end{" + name + "}\n";
        break;
      case 8:
      case 9:
      case 10:
      case 11:
      case 12:
      case 13:
        text += "%<*" + name + ">\n%</" + name + ">\n";
        break;
      case 14:
      case 15:
      case 16:
        text += "\\iffalse % " + name + "\n\\fi % " + name + "\n";
        break;
      default:
        text += "%% begin " + name + "\n%% end " + name + "\n";
        break;
    }
  }
  for (std::size_t k = 0; k < occurring; ++k) {
    text += std::string(kOccurring[2 * k]) + "\n" + kOccurring[2 * k + 1] + "\n";
  }
  return text;
}

}  // namespace bench
