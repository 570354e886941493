// The built command against the model, on generated working directories:
// several sources, symbolic and hard links between them, hidden and
// upper-case names, directories and pipes with source names, a marker file
// that is itself a source, and empty and extra arguments. Every entry's
// kind, bytes, link target and link count, the listing, the output and the
// status must be what the model says.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "tests/command_fixture.h"
#include "tests/model/model.h"

namespace testing_support {
namespace {

class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  std::size_t Below(std::size_t n) { return n == 0 ? 0 : random_() % n; }
  bool OneIn(std::size_t n) { return Below(n) == 0; }
  template <typename T>
  const T& Pick(const std::vector<T>& from) {
    return from[Below(from.size())];
  }

  std::string Text() {
    static const std::vector<std::string> pieces = {"%<*p>",
                                                    "%</p>",
                                                    "BEGIN",
                                                    "END",
                                                    "B",
                                                    "E",
                                                    "x",
                                                    "y z",
                                                    " ",
                                                    "\t",
                                                    "\n",
                                                    "\n",
                                                    "\n",
                                                    "\r\n",
                                                    "\r",
                                                    "\x1A",
                                                    "%<*p> %</p>",
                                                    "\xEF\xBB\xBF",
                                                    std::string(1, '\0')};
    std::string text;
    const std::size_t count = Below(40);
    for (std::size_t i = 0; i < count; ++i) text += Pick(pieces);
    return text;
  }

  std::string MarkerFile() {
    static const std::vector<std::string> markers = {"%<*p>", "%</p>", "BEGIN", "END", "B",
                                                     "E",     "",      "y z",   "\x1A"};
    static const std::vector<std::string> blanks = {"", "", " ", "\t", " \r", "\x01"};
    std::string text = OneIn(6) ? "\xEF\xBB\xBF" : "";
    const std::size_t count = Below(6);
    for (std::size_t i = 0; i < count; ++i) {
      text += Pick(blanks) + Pick(markers) + Pick(blanks);
      if (i + 1 < count || !OneIn(3)) text += OneIn(2) ? "\n" : "\r\n";
    }
    return text;
  }

 private:
  std::mt19937 random_;
};

struct Case {
  model::Directory dir;
  std::vector<std::string> args;
  std::vector<std::string> fifos;
};

// Against the Windows build, without what Wine cannot show as Windows
// would: symbolic links (Wine shows one as the file it leads to) and pipes
// (Windows has none in a directory). No two generated names differ in
// letter case alone but those of links, which Windows would not keep apart.
Case Generate(Generator& g, bool windows) {
  Case c;
  model::Directory& dir = c.dir;
  static const std::vector<std::string> sources = {"a.tex", "b.tex", "C.TEX",       "d.Tex",
                                                   "z.tex", "f.tex", ".hidden.tex", "notes.txt"};
  std::vector<std::string> files;
  for (const std::string& name : sources) {
    if (g.OneIn(2)) continue;
    dir.AddFile(name, g.Text());
    files.push_back(name);
  }
  if (files.empty()) {
    dir.AddFile("a.tex", g.Text());
    files.push_back("a.tex");
  }
  for (const char* name : {"h.tex", "H2.TEX", "hard.txt"}) {
    if (g.OneIn(3)) dir.AddHardLink(name, g.Pick(files));
  }
  if (g.OneIn(3)) dir.AddDir("dir.tex");
  if (g.OneIn(4)) dir.AddDir("sub");
  if (!windows && g.OneIn(5)) {
    dir.entries["pipe.tex"].kind = model::Directory::Entry::kFifo;
    c.fifos.push_back("pipe.tex");
  }
  // Links to a file, to another link, to a directory, to nothing, to
  // themselves, and to a hidden file.
  const std::vector<std::string> targets = {g.Pick(files), g.Pick(files), "l.tex",      "dir.tex",
                                            "gone.tex",    "k.tex",       ".hidden.tex"};
  for (const char* name : {"l.tex", "K.tex", "k.tex", "y.TEX"}) {
    if (!windows && g.OneIn(2)) dir.AddLink(name, g.Pick(targets));
  }

  // The marker file: a plain one, a source named bare or not, a link, a
  // directory, or nothing at all.
  std::string marker;
  switch (g.Below(8)) {
    case 0:
      dir.AddFile("m.tex", g.MarkerFile());
      marker = "m.tex";
      break;
    case 1:
      dir.AddFile("m.tex", g.MarkerFile());
      marker = "./m.tex";
      break;
    case 2:
      if (windows) {
        dir.AddFile("m.txt", g.MarkerFile());
        marker = "m.txt";
        break;
      }
      dir.AddFile("m.txt", g.MarkerFile());
      dir.AddLink("ml.tex", "m.txt");
      marker = g.OneIn(2) ? "ml.tex" : "./ml.tex";
      break;
    case 3:
      marker = g.OneIn(2) ? "nope.txt" : "sub";
      if (marker == "sub" && !dir.entries.count("sub")) dir.AddDir("sub");
      break;
    default:
      dir.AddFile("m.txt", g.MarkerFile());
      marker = "m.txt";
      break;
  }
  while (g.OneIn(3)) c.args.push_back("");
  if (!g.OneIn(12)) c.args.push_back(marker);
  while (g.OneIn(3)) c.args.push_back(g.OneIn(2) ? "" : "extra.tex");
  return c;
}

// True when a symbolic link leads to a file that the sweep also reaches by
// another name, and whose new bytes a second strip would change.
bool LinksToARewrittenSource(const Case& c) {
  std::map<int, int> names;
  std::set<int> linked;
  for (const auto& [name, entry] : c.dir.entries) {
    const int file = c.dir.FileOf(name);
    if (file < 0 || name[0] == '.') continue;
    std::string tail = name.size() >= 4 ? name.substr(name.size() - 4) : "";
    for (char& ch : tail) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (tail != ".tex") continue;
    names[file] += 1;
    if (entry.kind == model::Directory::Entry::kLink) linked.insert(file);
  }
  for (const int file : linked) {
    if (names[file] < 2) continue;
    // Any marker list will do: the only bytes a second strip changes are
    // a Ctrl-Z that a dropped lone CR moved to the start of a line.
    const std::string once = model::StripFile({}, c.dir.files[static_cast<std::size_t>(file)]);
    if (model::StripFile({}, once) != once) return true;
  }
  return false;
}

void Materialize(const Case& c, const TempDir& root) {
  std::map<int, std::string> first_name;
  for (const auto& [name, entry] : c.dir.entries) {
    const std::string path = root / name;
    switch (entry.kind) {
      case model::Directory::Entry::kFile:
        if (first_name.count(entry.file)) {
          ASSERT_EQ(link((root / first_name[entry.file]).c_str(), path.c_str()), 0) << name;
        } else {
          first_name[entry.file] = name;
          WriteFile(path, c.dir.files[static_cast<std::size_t>(entry.file)]);
        }
        break;
      case model::Directory::Entry::kLink:
        ASSERT_EQ(symlink(entry.target.c_str(), path.c_str()), 0) << name;
        break;
      case model::Directory::Entry::kDir:
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << name;
        break;
      case model::Directory::Entry::kFifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << name;
        break;
    }
  }
}

std::string Describe(const Case& c) {
  std::string text = "args:";
  for (const std::string& arg : c.args) text += " [" + arg + "]";
  for (const auto& [name, entry] : c.dir.entries) {
    text += "\n  " + name + ": ";
    switch (entry.kind) {
      case model::Directory::Entry::kFile:
        text += "file " + std::to_string(entry.file) + " " +
                ::testing::PrintToString(c.dir.files[static_cast<std::size_t>(entry.file)]);
        break;
      case model::Directory::Entry::kLink:
        text += "link to " + entry.target;
        break;
      case model::Directory::Entry::kDir:
        text += "directory";
        break;
      case model::Directory::Entry::kFifo:
        text += "pipe";
        break;
    }
  }
  return text;
}

void ExpectAsModelled(const Case& before, const TempDir& root) {
  Case expected = before;
  const model::Outcome outcome = model::RunCommand(expected.dir, expected.args);
  RunOptions options;
  options.cwd = root.path();
  options.args = before.args;
  UseTarget(options);
  const RunResult result = RunBinary(options);
  EXPECT_EQ(result.status, outcome.status);
  EXPECT_EQ(result.out, outcome.out);
  EXPECT_EQ(result.err, "");

  std::set<std::string> listed;
  for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
    listed.insert(entry.path().filename().string());
  }
  std::set<std::string> names;
  std::map<int, ino_t> inode_of;
  std::map<int, nlink_t> names_of;
  for (const auto& [name, entry] : expected.dir.entries) {
    names.insert(name);
    if (entry.kind == model::Directory::Entry::kFile) names_of[entry.file] += 1;
  }
  EXPECT_EQ(listed, names);
  for (const auto& [name, entry] : expected.dir.entries) {
    const std::string path = root / name;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << name;
    switch (entry.kind) {
      case model::Directory::Entry::kFile:
        ASSERT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(ReadFile(path), expected.dir.files[static_cast<std::size_t>(entry.file)]) << name;
        EXPECT_EQ(st.st_nlink, names_of[entry.file]) << name;
        // Names that shared a file still do.
        if (inode_of.count(entry.file)) {
          EXPECT_EQ(st.st_ino, inode_of[entry.file]) << name;
        }
        inode_of[entry.file] = st.st_ino;
        break;
      case model::Directory::Entry::kLink:
        ASSERT_TRUE(S_ISLNK(st.st_mode)) << name;
        EXPECT_EQ(std::filesystem::read_symlink(path).string(), entry.target) << name;
        break;
      case model::Directory::Entry::kDir:
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
        break;
      case model::Directory::Entry::kFifo:
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << name;
        break;
    }
  }
}

class DifferentialTest : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    const std::string windows = WindowsSkipReasonOfThisTest();
    if (!windows.empty()) GTEST_SKIP() << "not against texsnip.exe: " << windows;
  }
};

// Each part runs its own seeds, so that ctest runs the parts side by side.
TEST_P(DifferentialTest, GeneratedDirectoriesEndAsTheModelSays) {
  constexpr unsigned kCasesPerPart = 60;
  // Each run under Wine starts its loader, which costs many times what a
  // whole case against the Linux build does.
  const unsigned cases = OnWindows() ? 20 : kCasesPerPart;
  for (unsigned i = 0; i < cases; ++i) {
    const unsigned seed = GetParam() * kCasesPerPart + i;
    Generator generator(seed);
    const Case c = Generate(generator, OnWindows());
    TempDir root;
    Materialize(c, root);
    SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + Describe(c));
    ExpectAsModelled(c, root);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Parts, DifferentialTest, ::testing::Range(0u, 8u));

// Shapes that stay covered whatever the generator's seeds come to do: the
// line model's corners in the marker file and a source, and a marker file
// that is swept through a link to it.
TEST(DifferentialCasesTest, KeptShapes) {
  const std::string windows = WindowsSkipReasonOfThisTest();
  if (!windows.empty()) GTEST_SKIP() << "not against texsnip.exe: " << windows;
  struct Shape {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::pair<std::string, std::string>> links;
    std::vector<std::string> args;
  };
  const Shape cases[] = {
      {"a Ctrl-Z behind a lone CR in a source and in the marker file",
       {{"m.txt", "\r\x1A%<*p>\n%</p>"}, {"a.tex", "x\n\r\x1A y\n\x1A%<*p>\n"}},
       {},
       {"m.txt"}},
      {"marker file is a source named through a link",
       {{"m.txt", "B\nE\n"}, {"b.tex", "B\nE\nx\n"}},
       {{"ml.tex", "m.txt"}},
       {"", "./ml.tex", "extra.tex"}},
  };
  for (const Shape& shape : cases) {
    // Wine shows a symbolic link as the file it leads to, so a rename
    // replaces the link.
    if (OnWindows() && !shape.links.empty()) continue;
    SCOPED_TRACE(shape.name);
    Case c;
    for (const auto& [name, bytes] : shape.files) c.dir.AddFile(name, bytes);
    for (const auto& [name, target] : shape.links) c.dir.AddLink(name, target);
    c.args = shape.args;
    TempDir root;
    Materialize(c, root);
    ExpectAsModelled(c, root);
  }
}

// A symbolic link to another source of the same sweep reads that source's
// new bytes, as if each file were rewritten before the next is read. Only a
// Ctrl-Z behind a lone CR shows it: a second strip of the new bytes cuts
// the text there, which a strip of the old bytes would not.
TEST(DifferentialCasesTest, LinkToAnotherSourceReadsItsNewBytes) {
  const std::string windows = WindowsSkipReasonOfThisTest();
  if (!windows.empty()) GTEST_SKIP() << "not against texsnip.exe: " << windows;
  Case c;
  c.dir.AddFile("m.txt", "B\nE\n");
  c.dir.AddFile("a.tex", "x\n\r\x1Ay\n");
  c.dir.AddLink("l.tex", "a.tex");
  c.args = {"m.txt"};
  ASSERT_TRUE(LinksToARewrittenSource(c));
  TempDir root;
  Materialize(c, root);
  ExpectAsModelled(c, root);
}

}  // namespace
}  // namespace testing_support
