#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which the security API needs to have seen.
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/temp_dir.h"

namespace platform {
namespace {

// The messages behind these codes must be true of the Win32 error they come
// from, and read as the POSIX layer's do for the same fault.
TEST(Win32ErrorCodeTest, MapsSystemErrorsOntoTheCommandsCodes) {
  const struct {
    int error;
    int code;
  } cases[] = {
      {ERROR_SUCCESS, 0},
      {ERROR_FILE_NOT_FOUND, 2},
      {ERROR_PATH_NOT_FOUND, 3},
      {ERROR_INVALID_NAME, 3},
      {ERROR_BAD_PATHNAME, 3},
      {ERROR_FILENAME_EXCED_RANGE, 3},
      {ERROR_DIRECTORY, 3},
      {ERROR_TOO_MANY_OPEN_FILES, 4},
      {ERROR_ACCESS_DENIED, 5},
      {ERROR_WRITE_PROTECT, 5},
      {ERROR_INVALID_HANDLE, 6},
      {ERROR_NOT_ENOUGH_MEMORY, 8},
      {ERROR_OUTOFMEMORY, 8},
      {ERROR_SHARING_VIOLATION, 32},
      {ERROR_LOCK_VIOLATION, 32},
      {ERROR_FILE_EXISTS, 80},
      {ERROR_ALREADY_EXISTS, 80},
      {ERROR_INVALID_PARAMETER, 87},
      {ERROR_DISK_FULL, 101},
      {ERROR_HANDLE_DISK_FULL, 101},
      {1295, 101},  // a quota that runs out
      {ERROR_BROKEN_PIPE, 109},
      {ERROR_NO_DATA, 109},
      {ERROR_PIPE_NOT_CONNECTED, 109},
      {ERROR_FILE_TOO_LARGE, 223},
      {ERROR_IO_DEVICE, 1117},
      {ERROR_CRC, 1117},
      // Numbers without an equivalent are shown as they are, unless one of
      // the table's own codes would give them a false message: Windows 100,
      // 101 and 106 are semaphore errors.
      {ERROR_NOT_SAME_DEVICE, ERROR_NOT_SAME_DEVICE},
      {ERROR_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
      {ERROR_TOO_MANY_SEMAPHORES, 1117},
      {ERROR_EXCL_SEM_ALREADY_OWNED, 1117},
      {ERROR_SEM_USER_LIMIT, 1117},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorCode(c.error), c.code) << "error " << c.error;
}

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

DWORD AttributesOf(const std::string& path) { return GetFileAttributesA(path.c_str()); }

TEST(Win32DirectoryOfTest, KeepsTheSeparatorOfARoot) {
  const struct {
    const char* path;
    const char* dir;
  } cases[] = {
      {"a.tex", "."},    {"C:\\a.tex", "C:\\"}, {"C:\\d\\a.tex", "C:\\d"}, {"C:/d/a.tex", "C:/d"},
      {"\\a.tex", "\\"}, {"C:a.tex", "C:"},     {"d\\e/a.tex", "d\\e"},
  };
  for (const auto& c : cases) EXPECT_EQ(DirectoryOf(c.path), c.dir) << c.path;
}

TEST(Win32ListDirectoryTest, ReportsHiddenAndSystemAsHiddenAndDirectoriesAsOther) {
  TempDir dir;
  for (const char* name : {"plain.tex", "hidden.tex", "system.tex", "readonly.tex"}) {
    WriteFile(dir / name, "x");
  }
  ASSERT_TRUE(SetFileAttributesA((dir / "hidden.tex").c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetFileAttributesA((dir / "system.tex").c_str(), FILE_ATTRIBUTE_SYSTEM));
  ASSERT_TRUE(SetFileAttributesA((dir / "readonly.tex").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(CreateDirectoryA((dir / "sub.tex").c_str(), nullptr));
  std::vector<DirEntry> entries;
  ASSERT_EQ(ListDirectory(dir.path(), entries), 0);
  SetFileAttributesA((dir / "readonly.tex").c_str(), FILE_ATTRIBUTE_NORMAL);
  std::vector<std::string> seen;
  for (const DirEntry& e : entries) {
    seen.push_back(e.name + (e.hidden ? " hidden" : "") + (e.other ? " other" : ""));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"hidden.tex hidden", "plain.tex", "readonly.tex",
                                            "sub.tex other", "system.tex hidden"}));
  entries.clear();
  // A directory that is not there is a failure, not an empty listing.
  EXPECT_NE(ListDirectory(dir / "missing", entries), 0);
}

// The reader is still open when the rewrite opens the same file for
// writing; that open is the test of whether the file may be rewritten.
TEST(Win32FileTest, RewriteOpensBesideTheReaderButNotBesideAnotherWriter) {
  TempDir dir;
  const std::string path = dir / "a.tex";
  WriteFile(path, "old");
  File reader;
  ASSERT_EQ(reader.OpenRead(path), 0);
  File rewrite;
  EXPECT_EQ(rewrite.OpenForRewrite(path), 0);
  rewrite.Close();
  // A process that holds the file without sharing its writing locks it.
  const HANDLE lock =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  reader.Close();
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  EXPECT_EQ(rewrite.OpenForRewrite(path), 32);
  CloseHandle(lock);
}

TEST(Win32FileTest, ReadOnlyAttributeRefusesTheRewrite) {
  TempDir dir;
  const std::string path = dir / "ro.tex";
  WriteFile(path, "old");
  ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
  File file;
  EXPECT_EQ(file.OpenForRewrite(path), 5);
  EXPECT_FALSE(file.IsOpen());
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(ReadFile(path), "old");
}

TEST(Win32FileTest, PositionalCallsLeaveThePositionAlone) {
  TempDir dir;
  const std::string path = dir / "f";
  WriteFile(path, "0123456789");
  File file;
  ASSERT_EQ(file.OpenForRewrite(path), 0);
  char buffer[4] = {};
  std::size_t got = 0;
  ASSERT_EQ(file.Read(buffer, 2, &got), 0);
  ASSERT_EQ(file.ReadAt(buffer, 3, 6, &got), 0);
  EXPECT_EQ(std::string(buffer, got), "678");
  EXPECT_EQ(file.ReadAt(buffer, 3, 10, &got), 0);
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(file.WriteAt("ab", 2, 8), 0);
  ASSERT_EQ(file.Truncate(9), 0);
  ASSERT_EQ(file.Read(buffer, 3, &got), 0);
  EXPECT_EQ(std::string(buffer, got), "234");
  std::uint64_t size = 0;
  ASSERT_EQ(file.Size(&size), 0);
  EXPECT_EQ(size, 9u);
  ASSERT_EQ(file.Close(), 0);
  EXPECT_EQ(ReadFile(path), "01234567a");
}

// The temporary is hidden while it exists, but the file it replaces must
// not be: a hidden source would be passed over by the next run.
TEST(Win32TemporaryFileTest, ReplacesTheTargetWithItsAttributesAndLeavesNothing) {
  // A source the sweep takes is never hidden, but one reached through a
  // link or named as the marker file may be; it keeps what it had.
  const DWORD kept[] = {FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_SYSTEM,
                        FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN};
  for (const DWORD attributes : kept) {
    TempDir dir;
    const std::string target = dir / "a.tex";
    WriteFile(target, "old");
    ASSERT_TRUE(SetFileAttributesA(target.c_str(), attributes));
    File original;
    ASSERT_EQ(original.OpenForRewrite(target), 0);
    std::string resolved;
    ASSERT_EQ(ResolvePath(target, &resolved), 0);
    TemporaryFile temp;
    ASSERT_TRUE(temp.CreateFor(resolved, original));
    const std::string temp_path = temp.path();
    EXPECT_EQ(temp_path.substr(DirectoryOf(temp_path).size() + 1, 9), ".texsnip-");
    EXPECT_NE(AttributesOf(temp_path) & FILE_ATTRIBUTE_HIDDEN, 0u);
    ASSERT_EQ(temp.file().Write("new", 3, nullptr), 0);
    ASSERT_EQ(temp.file().Sync(), 0);
    original.Close();
    ASSERT_EQ(temp.file().Close(), 0);
    ASSERT_EQ(temp.RenameOver(resolved), RenameOutcome::kDone);
    EXPECT_EQ(ReadFile(target), "new");
    EXPECT_EQ(AttributesOf(target), attributes) << attributes;
    EXPECT_EQ(AttributesOf(temp_path), INVALID_FILE_ATTRIBUTES);
  }
}

// The list of rights, in the system's text form, or "" when it cannot be read.
std::string RightsOf(const std::string& path) {
  DWORD size = 0;
  GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 ||
      !GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, &buffer[0], size, &size)) {
    return "";
  }
  char* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(
          &buffer[0], SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return "";
  }
  const std::string rights = text;
  LocalFree(text);
  return rights;
}

TEST(Win32TemporaryFileTest, KeepsAListOfRightsProtectedFromInheritance) {
  TempDir dir;
  const std::string target = dir / "a.tex";
  WriteFile(target, "old");
  // Everyone may do anything, the local users may read, and nothing is
  // inherited from the directory. Wine keeps only what the Unix mode bits
  // can say of this; what it keeps must survive the rename all the same.
  const char kRights[] = "D:P(A;;FA;;;WD)(A;;FR;;;BU)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(kRights, SDDL_REVISION_1,
                                                                   &descriptor, nullptr));
  const bool set = SetFileSecurityA(target.c_str(), DACL_SECURITY_INFORMATION, descriptor);
  LocalFree(descriptor);
  ASSERT_TRUE(set);
  const std::string before = RightsOf(target);
  ASSERT_NE(before, "");
  File original;
  ASSERT_EQ(original.OpenForRewrite(target), 0);
  std::string resolved;
  ASSERT_EQ(ResolvePath(target, &resolved), 0);
  TemporaryFile temp;
  ASSERT_TRUE(temp.CreateFor(resolved, original));
  original.Close();
  ASSERT_EQ(temp.file().Write("new", 3, nullptr), 0);
  ASSERT_EQ(temp.file().Close(), 0);
  ASSERT_EQ(temp.RenameOver(resolved), RenameOutcome::kDone);
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(RightsOf(target), before);
}

TEST(Win32TemporaryFileTest, DiscardRemovesItAndAReadOnlyTargetIsNotReplaced) {
  TempDir dir;
  const std::string target = dir / "a.tex";
  WriteFile(target, "old");
  File original;
  ASSERT_EQ(original.OpenForRewrite(target), 0);
  TemporaryFile temp;
  ASSERT_TRUE(temp.CreateFor(target, original));
  original.Close();
  ASSERT_EQ(temp.file().Write("new", 3, nullptr), 0);
  ASSERT_EQ(temp.file().Close(), 0);
  // Made read-only after the test of writability: the rename would clear
  // the attribute and replace the file, so it is refused.
  ASSERT_TRUE(SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(temp.RenameOver(target), RenameOutcome::kFailed);
  const std::string temp_path = temp.path();
  temp.Discard();
  EXPECT_EQ(AttributesOf(temp_path), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(AttributesOf(target) & FILE_ATTRIBUTE_READONLY, 0u);
  SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(ReadFile(target), "old");
}

// Every name of a file leads to one key, which the sweep uses to find a
// link to a file already staged and the journal to tell its file again.
TEST(Win32FileKeyTest, HardLinksShareAKeyAndOtherFilesDoNot) {
  TempDir dir;
  WriteFile(dir / "a.tex", "a");
  WriteFile(dir / "b.tex", "b");
  ASSERT_TRUE(CreateHardLinkA((dir / "second").c_str(), (dir / "a.tex").c_str(), nullptr));
  File a;
  ASSERT_EQ(a.OpenExisting(dir / "a.tex"), 0);
  FileKey key;
  std::uint64_t links = 0;
  ASSERT_EQ(a.Key(&key, &links), 0);
  EXPECT_EQ(links, 2u);
  const struct {
    const char* name;
    bool same;
  } cases[] = {{"a.tex", true}, {"second", true}, {"b.tex", false}, {".", false}};
  for (const auto& c : cases) {
    FileVersion other;
    ASSERT_EQ(VersionOf(dir / c.name, &other), 0) << c.name;
    EXPECT_EQ(other.Key() == key, c.same) << c.name;
  }
  FileVersion missing;
  EXPECT_EQ(VersionOf(dir / "gone.tex", &missing), 2);
}

// Opening an existing file to put its old bytes back never creates one,
// and the read-only attribute refuses it as it refuses a rewrite.
TEST(Win32FileTest, OpenExistingNeverCreatesAndHonoursReadOnly) {
  TempDir dir;
  File file;
  EXPECT_EQ(file.OpenExisting(dir / "gone.tex"), 2);
  EXPECT_EQ(AttributesOf(dir / "gone.tex"), INVALID_FILE_ATTRIBUTES);
  const std::string path = dir / "ro.tex";
  WriteFile(path, "old");
  ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(file.OpenExisting(path), 5);
  EXPECT_FALSE(file.IsOpen());
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(Win32RemoveFileTest, AMissingNameCountsAsRemoved) {
  TempDir dir;
  WriteFile(dir / "a", "x");
  WriteFile(dir / "held", "x");
  // Held open by a process that does not share its deletion.
  const HANDLE held = CreateFileA((dir / "held").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const struct {
    const char* name;
    int code;
    bool gone;
  } cases[] = {
      {"a", 0, true},
      {"a", 0, true},  // already gone
      {"no-such-dir\\a", 0, true},
      {"held", 32, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemoveFile(dir / c.name), c.code) << c.name;
    EXPECT_EQ(AttributesOf(dir / c.name) == INVALID_FILE_ATTRIBUTES, c.gone) << c.name;
  }
  CloseHandle(held);
}

// The journal's listing must see what the sweep's passes over: hidden and
// system files, and the temporaries among them.
TEST(Win32ListNamesTest, ListsHiddenAndSystemNamesToo) {
  TempDir dir;
  std::vector<std::string> names;
  EXPECT_EQ(ListNames(dir.path(), &names), 0);
  EXPECT_TRUE(names.empty());
  for (const char* name : {"plain.tex", ".dot", "hidden", "system"}) WriteFile(dir / name, "x");
  ASSERT_TRUE(SetFileAttributesA((dir / "hidden").c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetFileAttributesA((dir / "system").c_str(), FILE_ATTRIBUTE_SYSTEM));
  ASSERT_TRUE(CreateDirectoryA((dir / "sub").c_str(), nullptr));
  EXPECT_EQ(ListNames(dir.path(), &names), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".dot", "hidden", "plain.tex", "sub", "system"}));
  names.clear();
  EXPECT_EQ(ListNames(dir / "missing", &names), 3);
}

// The journal: hidden, open to this user alone (it holds the very blocks a
// run removes), removable by the control handler while it is open, and
// left on the disk only when kept.
TEST(Win32TemporaryFileTest, CreateInMakesAHiddenFileForThisUserAlone) {
  TempDir dir;
  TemporaryFile temp;
  ASSERT_EQ(temp.CreateIn(dir.path(), ".texsnip-journal-"), 0);
  const std::string path = temp.path();
  EXPECT_EQ(path.substr(DirectoryOf(path).size() + 1, 17), ".texsnip-journal-");
  EXPECT_NE(AttributesOf(path) & FILE_ATTRIBUTE_HIDDEN, 0u);
  // Wine answers with what the Unix mode bits can say of the list (the
  // system account and the owner), so only who else is let in is checked.
  const std::string rights = RightsOf(path);
  EXPECT_NE(rights.find("(A;;FA;;;"), std::string::npos) << rights;
  for (const char* others : {";WD)", ";BU)", ";AU)", ";BG)"}) {
    EXPECT_EQ(rights.find(others), std::string::npos) << rights;
  }
  ASSERT_EQ(temp.file().Write("j", 1, nullptr), 0);
  ASSERT_EQ(temp.file().Sync(), 0);
  // What the control handler does while the main thread holds it open.
  EXPECT_TRUE(DeleteFileA(path.c_str()));
  EXPECT_EQ(temp.Remove(), 0);
  EXPECT_EQ(AttributesOf(path), INVALID_FILE_ATTRIBUTES);

  std::string kept;
  {
    TemporaryFile journal;
    ASSERT_EQ(journal.CreateIn(dir.path(), ".texsnip-journal-"), 0);
    kept = journal.path();
    journal.Keep();
  }
  EXPECT_EQ(ReadFile(kept), "");
  TemporaryFile elsewhere;
  EXPECT_EQ(elsewhere.CreateIn(dir / "missing", ".texsnip-journal-"), 3);
}

// Holds nest: a journal is removed within the hold around the rewrite it
// protects, and the control handler's thread must still wait for the
// outermost hold to go.
TEST(Win32TerminationHoldTest, NestsAndKeepsAnotherThreadOutUntilTheLastGoes) {
  TempDir dir;
  std::atomic<bool> entered{false};
  std::thread other;
  {
    const TerminationHold outer;
    {
      const TerminationHold inner;
      TemporaryFile temp;
      ASSERT_EQ(temp.CreateIn(dir.path(), ".texsnip-journal-"), 0);
      EXPECT_EQ(temp.Remove(), 0);
    }
    other = std::thread([&] {
      const TerminationHold hold;
      entered = true;
    });
    Sleep(50);
    EXPECT_FALSE(entered);
  }
  other.join();
  EXPECT_TRUE(entered);
}

TEST(Win32ProcessTest, ExecutableNameAndImageOffset) {
  EXPECT_EQ(ExecutableName(nullptr), "texsnip_unit_tests.exe");
  // An address inside this image lies a small distance past its start,
  // wherever the loader put it.
  const HMODULE self = GetModuleHandleA(nullptr);
  const void* code = reinterpret_cast<const void*>(&ExecutableName);
  const std::uint32_t offset = ImageOffset(code);
  EXPECT_GT(offset, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(self) + offset,
            reinterpret_cast<std::uintptr_t>(code));
  int on_the_stack = 0;
  EXPECT_EQ(ImageOffset(&on_the_stack), 0u);
}

}  // namespace
}  // namespace platform
