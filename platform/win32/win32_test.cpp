#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which the security API needs to have seen.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/internal.h"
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

// Whether `temp` was made beside `target` with everything of `original`
// that a rename must keep.
bool CreatedFor(TemporaryFile& temp, const std::string& target, File& original) {
  return temp.CreateBeside(target, original) == CreateOutcome::kCreated;
}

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

// Every file call takes the full path behind "\\?\", with the last name as
// it stands: the system's own rules would turn "con.tex" into the console,
// drop the trailing dots and spaces of "m.tex. " and so open another file,
// and stop at 260 characters.
TEST(Win32PathTest, KeepsTheLastNameAsItStandsAndMakesThePathVerbatim) {
  wchar_t cwd_buffer[MAX_PATH];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd_buffer);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, static_cast<DWORD>(MAX_PATH));
  std::wstring cwd(cwd_buffer, n);
  if (cwd.back() != L'\\') cwd += L'\\';
  // A relative path is joined to the working directory name by name, in
  // the verbatim form, so that no directory on the way is read otherwise.
  const std::wstring here = L"\\\\?\\" + cwd;
  const struct {
    std::string path;
    std::wstring full;
  } cases[] = {
      {"con.tex", here + L"con.tex"},
      {"nul .tex", here + L"nul .tex"},
      {"aux", here + L"aux"},
      {"m.tex.", here + L"m.tex."},
      {"m.tex ", here + L"m.tex "},
      {"d/e\\a.tex", here + L"d\\e\\a.tex"},
      {"old./com1/sp /m.txt", here + L"old.\\com1\\sp \\m.txt"},
      {"d/./e/../a.tex", here + L"d\\a.tex"},
      {"C:\\d\\..\\lpt1.tex.", L"\\\\?\\C:\\lpt1.tex."},
      {"C:/d/./com1.tex", L"\\\\?\\C:\\d\\com1.tex"},
      // A full path is joined name by name too, from its volume or share.
      {"C:\\old.\\sp \\m.txt", L"\\\\?\\C:\\old.\\sp \\m.txt"},
      {"\\\\srv\\sh\\old.\\a.tex", L"\\\\?\\UNC\\srv\\sh\\old.\\a.tex"},
      {"C:\\", L"\\\\?\\C:\\"},
      {"\xD0\xB6\xF0\x9F\x93\x9D.tex", here + L"\x0436\xD83D\xDCDD.tex"},
      // A path that ends as a directory's names that directory.
      {"C:\\d\\e\\..", L"\\\\?\\C:\\d"},
      {"C:\\d\\", L"\\\\?\\C:\\d"},
      // A path that is verbatim already, or a device's, stays.
      {"\\\\?\\C:\\d\\nul.", L"\\\\?\\C:\\d\\nul."},
      {"\\\\.\\NUL", L"\\\\.\\NUL"},
  };
  for (const auto& c : cases) {
    std::wstring full;
    ASSERT_EQ(win32::FullPath(c.path, &full), 0) << c.path;
    EXPECT_TRUE(full == c.full) << c.path;
  }
  // Bytes that are no UTF-8, or a NUL, can name no Windows file.
  for (const std::string& bad : {std::string("\xFF.tex"), std::string("caf\xC3.tex"),
                                 std::string("\xED\xA0\x80.tex"), std::string("a\0b.tex", 7)}) {
    std::wstring full;
    EXPECT_EQ(win32::FullPath(bad, &full), 3);
  }
  const struct {
    std::wstring full;
    std::wstring verbatim;
  } prefixed[] = {
      {L"C:\\d\\con.tex", L"\\\\?\\C:\\d\\con.tex"},
      {L"\\\\server\\share\\a.tex", L"\\\\?\\UNC\\server\\share\\a.tex"},
      {L"\\\\?\\C:\\a.tex", L"\\\\?\\C:\\a.tex"},
      {L"\\\\?\\UNC\\server\\share\\a.tex", L"\\\\?\\UNC\\server\\share\\a.tex"},
      {L"\\\\.\\pipe\\p", L"\\\\.\\pipe\\p"},
  };
  for (const auto& c : prefixed) EXPECT_TRUE(win32::VerbatimPath(c.full) == c.verbatim);
}

TEST(Win32PathTest, JoinsARelativePathNameByName) {
  const struct {
    std::wstring base;
    std::wstring relative;
    std::wstring joined;
  } cases[] = {
      {L"\\\\?\\C:\\d", L"a.tex", L"\\\\?\\C:\\d\\a.tex"},
      {L"\\\\?\\C:\\d\\", L"old./sp \\con", L"\\\\?\\C:\\d\\old.\\sp \\con"},
      {L"\\\\?\\C:\\d", L".", L"\\\\?\\C:\\d"},
      {L"\\\\?\\C:\\d", L"", L"\\\\?\\C:\\d"},
      {L"\\\\?\\C:\\d\\e", L"..\\f", L"\\\\?\\C:\\d\\f"},
      // Never above the volume's root, nor above the share.
      {L"\\\\?\\C:\\", L"a.tex", L"\\\\?\\C:\\a.tex"},
      {L"\\\\?\\C:\\d", L"../../../b", L"\\\\?\\C:\\b"},
      {L"\\\\?\\UNC\\s\\sh\\d", L"..\\..\\x", L"\\\\?\\UNC\\s\\sh\\x"},
      // A root keeps its separator: without it a volume names its device.
      {L"\\\\?\\C:\\", L".", L"\\\\?\\C:\\"},
      {L"\\\\?\\C:\\d", L"..", L"\\\\?\\C:\\"},
      {L"\\\\?\\UNC\\s\\sh\\d", L"..", L"\\\\?\\UNC\\s\\sh\\"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(win32::InDirectory(c.base, c.relative) == c.joined)
        << std::string(c.relative.begin(), c.relative.end());
  }
}

TEST(Win32PathTest, ConvertsBetweenUtf8AndUtf16AndRefusesWhatHasNoCounterpart) {
  std::wstring wide;
  ASSERT_TRUE(win32::Widen("caf\xC3\xA9 \xF0\x9F\x93\x9D", &wide));
  EXPECT_TRUE(wide == L"caf\x00E9 \xD83D\xDCDD");
  std::string back;
  ASSERT_TRUE(win32::Narrow(wide, &back));
  EXPECT_EQ(back, "caf\xC3\xA9 \xF0\x9F\x93\x9D");
  // A lone surrogate, which NTFS names may hold, has no UTF-8 form.
  EXPECT_FALSE(win32::Narrow(std::wstring(L"a\xD800.tex"), &back));
  EXPECT_FALSE(win32::Widen("\xC0\xAF", &wide));  // an overlong "/"
}

// Names that Windows' own path rules would misread, a path past 259
// characters and names outside every ANSI code page are listed, opened,
// and replaced by a rename as the names they are, each its own file.
TEST(Win32PathTest, NamesThatThePathRulesWouldMisreadAreFilesOfTheirOwn) {
  TempDir dir;
  std::vector<std::string> names = {"con.tex",
                                    "nul.tex",
                                    "aux.tex",
                                    "prn.tex",
                                    "com1.tex",
                                    "lpt1.tex",
                                    "nul .tex",
                                    "m.tex",
                                    "m.tex.",
                                    "m.tex ",
                                    "CON",
                                    "\xE6\x97\xA5\xE6\x9C\xAC.tex",
                                    "\xF0\x9F\x93\x9D.tex"};
  names.push_back(std::string(240, 'l') + ".tex");
  ASSERT_GT(dir.path().size() + 1 + names.back().size(), 259u);
  for (const std::string& name : names) {
    File file;
    ASSERT_EQ(file.OpenForRewrite(dir / name), 0) << name;
    ASSERT_EQ(file.Write(name.data(), name.size(), nullptr), 0) << name;
  }
  std::vector<DirEntry> entries;
  ASSERT_EQ(ListDirectory(dir.path(), entries), 0);
  std::vector<std::string> listed;
  for (const DirEntry& e : entries) {
    EXPECT_FALSE(e.other || e.hidden) << e.name;
    listed.push_back(e.name);
  }
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(listed, sorted);
  for (const std::string& name : names) {
    const std::string path = dir / name;
    bool exists = false;
    ASSERT_EQ(IsExistingNonDirectory(path, &exists), 0) << name;
    EXPECT_TRUE(exists) << name;
    File original;
    ASSERT_EQ(original.OpenRead(path), 0) << name;
    char buffer[300] = {};
    std::size_t got = 0;
    ASSERT_EQ(original.Read(buffer, sizeof buffer, &got), 0) << name;
    EXPECT_EQ(std::string(buffer, got), name);
    std::string resolved;
    ASSERT_EQ(ResolvePath(path, &resolved), 0) << name;
    EXPECT_EQ(resolved.substr(resolved.size() - name.size()), name);
    TemporaryFile temp;
    ASSERT_TRUE(CreatedFor(temp, resolved, original)) << name;
    ASSERT_EQ(temp.file().Write("new ", 4, nullptr), 0);
    ASSERT_EQ(temp.file().Write(name.data(), name.size(), nullptr), 0);
    original.Close();
    ASSERT_EQ(temp.RenameOver(resolved), RenameOutcome::kDone) << name;
  }
  for (const std::string& name : names) {
    File file;
    ASSERT_EQ(file.OpenRead(dir / name), 0) << name;
    char buffer[300] = {};
    std::size_t got = 0;
    ASSERT_EQ(file.Read(buffer, sizeof buffer, &got), 0) << name;
    EXPECT_EQ(std::string(buffer, got), "new " + name);
    ASSERT_EQ(file.Close(), 0);
    ASSERT_EQ(win32::RemoveFile(dir / name), 0) << name;
  }
  entries.clear();
  ASSERT_EQ(ListDirectory(dir.path(), entries), 0);
  EXPECT_TRUE(entries.empty());
  // The name as given: "m.tex." is not "m.tex", which is gone now.
  bool exists = true;
  ASSERT_EQ(IsExistingNonDirectory(dir / "m.tex.", &exists), 0);
  EXPECT_FALSE(exists);
}

// A reparse point in a listing counts as what it leads to, as a symbolic
// link does on Linux; Wine makes no real links, so the rule is held here
// against the answers that opening the target can give.
TEST(Win32LinkTargetTest, CountsALinkAsWhatItLeadsTo) {
  const struct {
    const char* what;
    DWORD open_error;
    DWORD attributes;
    int code;
    bool file;
  } cases[] = {
      {"a link to a file", ERROR_SUCCESS, FILE_ATTRIBUTE_ARCHIVE, 0, true},
      {"a link to a hidden file", ERROR_SUCCESS, FILE_ATTRIBUTE_HIDDEN, 0, true},
      {"a link to a directory", ERROR_SUCCESS, FILE_ATTRIBUTE_DIRECTORY, 0, false},
      {"a link to a device", ERROR_SUCCESS, FILE_ATTRIBUTE_DEVICE, 0, false},
      {"a broken link", ERROR_FILE_NOT_FOUND, 0, 0, false},
      {"a link into a missing directory", ERROR_PATH_NOT_FOUND, 0, 0, false},
      {"a link through a file", ERROR_DIRECTORY, 0, 0, false},
      {"a loop", ERROR_CANT_RESOLVE_FILENAME, 0, 0, false},
      {"a link that no driver here follows", ERROR_CANT_ACCESS_FILE, 0, 0, false},
      {"a link the system stopped at", 681, 0, 0, false},
      // Any other failure to look fails the listing, as on Linux.
      {"a target this user may not look at", ERROR_ACCESS_DENIED, 0, 5, false},
      {"a target held without sharing", ERROR_SHARING_VIOLATION, 0, 32, false},
      {"a device that fails", ERROR_IO_DEVICE, 0, 1117, false},
  };
  for (const auto& c : cases) {
    bool file = !c.file;
    EXPECT_EQ(win32::ClassifyLinkTarget(c.open_error, c.attributes, &file), c.code) << c.what;
    EXPECT_EQ(file, c.file) << c.what;
  }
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
    ASSERT_TRUE(CreatedFor(temp, resolved, original));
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
  ASSERT_TRUE(CreatedFor(temp, resolved, original));
  original.Close();
  ASSERT_EQ(temp.file().Write("new", 3, nullptr), 0);
  ASSERT_EQ(temp.file().Close(), 0);
  ASSERT_EQ(temp.RenameOver(resolved), RenameOutcome::kDone);
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(RightsOf(target), before);
}

// A null list of rights lets everyone in. Left out of the copy, the new
// file would keep the list it inherited from the directory instead and shut
// out whoever the file let in; so it is copied as null, not as no list.
TEST(Win32TemporaryFileTest, KeepsANullListOfRights) {
  TempDir dir;
  const std::string target = dir / "a.tex";
  WriteFile(target, "old");
  ASSERT_EQ(SetNamedSecurityInfoA(const_cast<char*>(target.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  if (RightsOf(target) != "D:NO_ACCESS_CONTROL") {
    GTEST_SKIP() << "this system keeps no null list of rights (Wine derives the list from the "
                    "Unix mode bits): "
                 << RightsOf(target);
  }
  File original;
  ASSERT_EQ(original.OpenForRewrite(target), 0);
  std::string resolved;
  ASSERT_EQ(ResolvePath(target, &resolved), 0);
  TemporaryFile temp;
  ASSERT_TRUE(CreatedFor(temp, resolved, original));
  original.Close();
  ASSERT_EQ(temp.file().Write("new", 3, nullptr), 0);
  ASSERT_EQ(temp.file().Close(), 0);
  ASSERT_EQ(temp.RenameOver(resolved), RenameOutcome::kDone);
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(RightsOf(target), "D:NO_ACCESS_CONTROL");
}

TEST(Win32TemporaryFileTest, DiscardRemovesItAndAReadOnlyTargetIsNotReplaced) {
  TempDir dir;
  const std::string target = dir / "a.tex";
  WriteFile(target, "old");
  File original;
  ASSERT_EQ(original.OpenForRewrite(target), 0);
  TemporaryFile temp;
  ASSERT_TRUE(CreatedFor(temp, target, original));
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

// A temporary holding "new", made for `target` and ready to be renamed
// over it, as a commit leaves it.
void PrepareTemporary(const std::string& target, TemporaryFile* temp) {
  File original;
  ASSERT_EQ(original.OpenForRewrite(target), 0);
  ASSERT_TRUE(CreatedFor(*temp, target, original));
  original.Close();
  ASSERT_EQ(temp->file().Write("new", 3, nullptr), 0);
  ASSERT_EQ(temp->file().Sync(), 0);
  ASSERT_EQ(temp->file().Close(), 0);
}

// What a stand-in for the rename call saw, and how it answers: the class it
// refuses with which error (none for a zero error), every other call going
// to the system. A rename of the newer class that it lets through is made
// with the older class, which is what that rename does to a file no one
// holds; so a system that has it is shown under Wine, which has not.
struct RenameCalls {
  static RenameCalls* current;
  FILE_INFO_BY_HANDLE_CLASS refused_kind = FileRenameInfo;
  DWORD refusal = 0;
  // Every call goes to the system as it is, and only its answers are kept.
  bool system = false;
  std::vector<DWORD> errors;
  std::vector<int> kinds;
  std::vector<DWORD> flags;
  std::vector<std::wstring> names;

  static BOOL WINAPI Call(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
    RenameCalls& self = *current;
    auto* rename = static_cast<FILE_RENAME_INFO*>(info);
    DWORD flags = 0;
    std::memcpy(&flags, info, sizeof flags);
    self.kinds.push_back(kind);
    self.flags.push_back(kind == FileRenameInfo ? rename->ReplaceIfExists : flags);
    self.names.emplace_back(rename->FileName, rename->FileNameLength / sizeof(wchar_t));
    if (self.system) {
      const BOOL done = SetFileInformationByHandle(handle, kind, info, size);
      self.errors.push_back(done ? 0 : GetLastError());
      SetLastError(self.errors.back());
      return done;
    }
    if (self.refusal != 0 && kind == self.refused_kind) {
      SetLastError(self.refusal);
      return FALSE;
    }
    if (kind == FileRenameInfo) return SetFileInformationByHandle(handle, kind, info, size);
    rename->ReplaceIfExists = TRUE;
    return SetFileInformationByHandle(handle, FileRenameInfo, info, size);
  }
};
RenameCalls* RenameCalls::current = nullptr;

// Puts the stand-in in place for one scope.
class RenameCallStandIn {
 public:
  explicit RenameCallStandIn(RenameCalls* calls) {
    RenameCalls::current = calls;
    previous_ = win32::SwapRenameCall(&RenameCalls::Call);
  }
  ~RenameCallStandIn() { win32::SwapRenameCall(previous_); }
  RenameCallStandIn(const RenameCallStandIn&) = delete;
  RenameCallStandIn& operator=(const RenameCallStandIn&) = delete;

 private:
  win32::SetInformationCall previous_;
};

constexpr int kRenameInfoEx = 22;

// Where the system has the rename that replaces an open file, that one call
// makes the move, asked to replace the name with the semantics that leave
// a holder its file (flags 1 and 2); where the system does not know it, by
// any of the errors that say so, the plain rename makes it instead.
TEST(Win32RenameCallTest, TheRenameThatReplacesAnOpenFileComesFirstAndAnOldSystemFallsBack) {
  const struct {
    const char* label;
    DWORD refusal;
    std::vector<int> kinds;
  } systems[] = {
      {"a system that has it", 0, {kRenameInfoEx}},
      {"an unknown class", ERROR_INVALID_PARAMETER, {kRenameInfoEx, FileRenameInfo}},
      {"a file system without it", ERROR_NOT_SUPPORTED, {kRenameInfoEx, FileRenameInfo}},
      {"a driver without it", ERROR_INVALID_FUNCTION, {kRenameInfoEx, FileRenameInfo}},
  };
  for (const auto& system : systems) {
    SCOPED_TRACE(system.label);
    TempDir dir;
    const std::string target = dir / "a.tex";
    WriteFile(target, "old");
    ASSERT_TRUE(SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_ARCHIVE));
    std::string resolved;
    ASSERT_EQ(ResolvePath(target, &resolved), 0);
    TemporaryFile temp;
    PrepareTemporary(resolved, &temp);
    const std::string temp_path = temp.path();
    RenameCalls calls;
    calls.refused_kind = static_cast<FILE_INFO_BY_HANDLE_CLASS>(kRenameInfoEx);
    calls.refusal = system.refusal;
    {
      const RenameCallStandIn stand_in(&calls);
      EXPECT_EQ(temp.RenameOver(resolved), RenameOutcome::kDone);
    }
    EXPECT_EQ(calls.kinds, system.kinds);
    ASSERT_FALSE(calls.flags.empty());
    EXPECT_EQ(calls.flags[0], 3u);
    std::wstring wide;
    ASSERT_TRUE(win32::Widen(resolved, &wide));
    for (const std::wstring& name : calls.names) {
      EXPECT_EQ(name.substr(name.size() - wide.size()), wide);
    }
    EXPECT_EQ(ReadFile(target), "new");
    EXPECT_EQ(AttributesOf(target), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(AttributesOf(temp_path), INVALID_FILE_ATTRIBUTES);
  }
}

// A system that has the rename but finds the file held without its
// deletion shared refuses it as a sharing violation: that is tried again,
// within the bound, with the same call alone, since no older call could
// replace such a file, and then left to the rewrite in place.
TEST(Win32RenameCallTest, ARenameRefusedForAHolderIsTriedAgainAndThenLeftToTheRewriteInPlace) {
  TempDir dir;
  const std::string target = dir / "a.tex";
  WriteFile(target, "old");
  TemporaryFile temp;
  PrepareTemporary(target, &temp);
  RenameCalls calls;
  calls.refused_kind = static_cast<FILE_INFO_BY_HANDLE_CLASS>(kRenameInfoEx);
  calls.refusal = ERROR_SHARING_VIOLATION;
  {
    const RenameCallStandIn stand_in(&calls);
    EXPECT_EQ(temp.RenameOver(target), RenameOutcome::kRefused);
  }
  EXPECT_GT(calls.kinds.size(), 1u);
  EXPECT_LE(calls.kinds.size(), 11u);
  for (const int kind : calls.kinds) EXPECT_EQ(kind, kRenameInfoEx);
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(ReadFile(temp.path()), "new");
  temp.Discard();
}

// Against the system itself: a file another program holds with its
// deletion shared is replaced where the system has the rename that leaves
// that program its file (Windows 10 1809 and later), and the program reads
// on in the old one; where the system does not know that rename, as under
// Wine, no rename replaces it. One held with writing shared but not
// deletion is replaced by no rename at all.
TEST(Win32RenameCallTest, AFileHeldWithItsDeletionSharedIsReplacedWhereTheSystemCan) {
  for (const DWORD sharing :
       {FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        FILE_SHARE_READ | FILE_SHARE_WRITE}) {
    SCOPED_TRACE(sharing);
    TempDir dir;
    const std::string target = dir / "a.tex";
    WriteFile(target, "old");
    TemporaryFile temp;
    PrepareTemporary(target, &temp);
    const HANDLE holder =
        CreateFileA(target.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    RenameCalls calls;
    calls.system = true;
    RenameOutcome outcome;
    {
      const RenameCallStandIn stand_in(&calls);
      outcome = temp.RenameOver(target);
    }
    ASSERT_FALSE(calls.errors.empty());
    const DWORD first = calls.errors[0];
    const bool known = first != ERROR_INVALID_PARAMETER && first != ERROR_NOT_SUPPORTED &&
                       first != ERROR_INVALID_FUNCTION;
    const bool replaced = known && (sharing & FILE_SHARE_DELETE) != 0;
    EXPECT_EQ(outcome, replaced ? RenameOutcome::kDone : RenameOutcome::kRefused) << first;
    char bytes[8] = {};
    DWORD got = 0;
    EXPECT_TRUE(::ReadFile(holder, bytes, sizeof bytes, &got, nullptr));
    EXPECT_EQ(std::string(bytes, got), "old");
    CloseHandle(holder);
    EXPECT_EQ(ReadFile(target), replaced ? "new" : "old");
    temp.Discard();
  }
}

// After a move the directory is flushed where the system lets it be, and a
// directory that is not there is a failure, not a flush that succeeds.
TEST(Win32SyncDirectoryTest, FlushesADirectoryAndFailsForNone) {
  TempDir dir;
  EXPECT_EQ(SyncDirectory(dir.path()), 0);
  EXPECT_NE(SyncDirectory(dir / "missing"), 0);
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
    EXPECT_EQ(win32::RemoveFile(dir / c.name), c.code) << c.name;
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

// A source is read only when its name leads to a plain file now; whatever
// else it leads to, or a name that is gone, is no failure, and nothing is
// left open. A pipe has one free end here: the first open takes it, and the
// second finds none and is refused rather than left waiting.
TEST(Win32OpenRegularTest, KeepsOnlyAPlainFileOpen) {
  TempDir dir;
  WriteFile(dir / "a.tex", "text");
  WriteFile(dir / "held.tex", "text");
  ASSERT_TRUE(CreateDirectoryA((dir / "sub.tex").c_str(), nullptr));
  const std::string pipe = "\\\\.\\pipe\\texsnip-test-" + std::to_string(GetCurrentProcessId());
  const HANDLE server =
      CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // A program that lets no one read the file beside it.
  const HANDLE held =
      CreateFileA((dir / "held.tex").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const struct {
    std::string path;
    int code;
    bool regular;
  } cases[] = {
      {dir / "a.tex", 0, true},
      {dir / "sub.tex", 0, false},
      {dir / "gone.tex", 2, false},
      {dir / "gone\\a.tex", 3, false},
      // A device is reached by its device path alone; the same name in a
      // directory is a file's, here one that is not there.
      {"\\\\.\\NUL", 0, false},
      {dir / "nul", 2, false},
      {dir / "nul.tex", 2, false},
      {pipe, 0, false},
      {pipe, 0, false},
      {dir / "held.tex", 32, false},
  };
  for (const auto& c : cases) {
    File file;
    bool regular = !c.regular;
    EXPECT_EQ(file.OpenRegular(c.path, &regular), c.code) << c.path;
    EXPECT_EQ(regular, c.regular) << c.path;
    EXPECT_EQ(file.IsOpen(), c.regular) << c.path;
    if (regular) {
      char buffer[8] = {};
      std::size_t got = 0;
      ASSERT_EQ(file.Read(buffer, sizeof buffer, &got), 0);
      EXPECT_EQ(std::string(buffer, got), "text");
    }
  }
  CloseHandle(held);
  CloseHandle(server);
}

// The text form of this process's user SID.
std::string UserSidText() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  std::vector<unsigned char> buffer(512);
  DWORD size = 0;
  const bool got = GetTokenInformation(token, TokenUser, buffer.data(),
                                       static_cast<DWORD>(buffer.size()), &size) != 0;
  CloseHandle(token);
  char* text = nullptr;
  if (!got ||
      !ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return "";
  }
  const std::string sid = text;
  LocalFree(text);
  return sid;
}

// A journal as a run leaves it behind: made by CreateIn, written and kept.
std::string KeptJournal(const TempDir& dir, const std::string& bytes) {
  TemporaryFile journal;
  EXPECT_EQ(journal.CreateIn(dir.path(), ".texsnip-journal-"), 0);
  EXPECT_EQ(journal.file().Write(bytes.data(), bytes.size(), nullptr), 0);
  const std::string path = journal.path();
  journal.Keep();
  return path;
}

bool SetRights(const std::string& path, const std::string& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return false;
  }
  const bool set = SetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, descriptor) != 0;
  LocalFree(descriptor);
  return set;
}

// The trust in a journal found on the disk: only one made as CreateIn makes
// it, owned by this user, open to this user alone and with one name, is
// opened. Wine derives a file's list of rights from its Unix mode bits, so
// the cases here are those that the bits can tell: others let in to read or
// to do anything, a second name, a file that inherited the directory's
// rights. Real Windows also keeps entries that the bits cannot say (the
// group of administrators, say), which the same rule refuses there.
TEST(Win32OpenPrivateTest, OpensOnlyAJournalMadeForThisUserAlone) {
  TempDir dir;
  const std::string journal = KeptJournal(dir, "journal");
  const std::string user = UserSidText();
  ASSERT_NE(user, "");
  const std::string widened = KeptJournal(dir, "journal");
  ASSERT_TRUE(SetRights(widened, "D:P(A;;FA;;;" + user + ")(A;;FR;;;WD)"));
  // No list at all lets everyone in.
  const std::string open_to_all = KeptJournal(dir, "journal");
  ASSERT_EQ(SetNamedSecurityInfoA(const_cast<char*>(open_to_all.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  const std::string linked = KeptJournal(dir, "journal");
  ASSERT_TRUE(CreateHardLinkA((dir / "second-name").c_str(), linked.c_str(), nullptr));
  // Made with the default security: the directory's rights, inherited.
  WriteFile(dir / ".texsnip-journal-plain", "journal");
  ASSERT_TRUE(CreateDirectoryA((dir / ".texsnip-journal-dir").c_str(), nullptr));
  const struct {
    std::string path;
    bool ours;
  } cases[] = {
      {journal, true},
      {widened, false},
      {open_to_all, false},
      {linked, false},
      {dir / "second-name", false},
      {dir / ".texsnip-journal-plain", false},
      {dir / ".texsnip-journal-dir", false},
      {dir / ".texsnip-journal-gone", false},
      {dir / "gone\\.texsnip-journal-gone", false},
      {"NUL", false},
  };
  for (const auto& c : cases) {
    File file;
    bool ours = !c.ours;
    EXPECT_EQ(file.OpenPrivate(c.path, &ours), 0) << c.path;
    EXPECT_EQ(ours, c.ours) << c.path;
    EXPECT_EQ(file.IsOpen(), c.ours) << c.path;
    if (ours) {
      char buffer[16] = {};
      std::size_t got = 0;
      ASSERT_EQ(file.Read(buffer, sizeof buffer, &got), 0);
      EXPECT_EQ(std::string(buffer, got), "journal");
    }
  }
}

// A journal that this user's run did not make is not trusted, whatever its
// rights: a user may hand a file to another owner only with a privilege.
// Wine keeps no owner but the file's Unix one and ignores a new one, and an
// ordinary user of Windows may not give it away, so this runs where the
// owner can be set and does change.
TEST(Win32OpenPrivateTest, AJournalOwnedBySomeoneElseIsNot) {
  TempDir dir;
  const std::string journal = KeptJournal(dir, "journal");
  PSID administrators = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-32-544", &administrators));
  const DWORD set =
      SetNamedSecurityInfoA(const_cast<char*>(journal.c_str()), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION, administrators, nullptr, nullptr, nullptr);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const bool given =
      set == ERROR_SUCCESS &&
      GetNamedSecurityInfoA(journal.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &descriptor) == ERROR_SUCCESS &&
      EqualSid(owner, administrators);
  if (descriptor != nullptr) LocalFree(descriptor);
  LocalFree(administrators);
  if (!given) GTEST_SKIP() << "the journal's owner cannot be changed here";
  File file;
  bool ours = true;
  EXPECT_EQ(file.OpenPrivate(journal, &ours), 0);
  EXPECT_FALSE(ours);
  EXPECT_FALSE(file.IsOpen());
}

// A journal that its run still holds, unshared, cannot be read: that is a
// failure to open it, not a sign that it belongs to someone else. One that
// is open for reading can still be removed, and goes when it is closed.
TEST(Win32OpenPrivateTest, AJournalInUseFailsAndOneBeingReadCanBeRemoved) {
  TempDir dir;
  {
    TemporaryFile live;
    ASSERT_EQ(live.CreateIn(dir.path(), ".texsnip-journal-"), 0);
    File file;
    bool ours = true;
    EXPECT_EQ(file.OpenPrivate(live.path(), &ours), 32);
    EXPECT_FALSE(ours);
    EXPECT_FALSE(file.IsOpen());
  }
  const std::string journal = KeptJournal(dir, "journal");
  File file;
  bool ours = false;
  ASSERT_EQ(file.OpenPrivate(journal, &ours), 0);
  ASSERT_TRUE(ours);
  FileKey key;
  ASSERT_EQ(file.Key(&key), 0);
  EXPECT_EQ(RemoveIfStill(journal, key), 0);
  ASSERT_EQ(file.Close(), 0);
  EXPECT_EQ(AttributesOf(journal), INVALID_FILE_ATTRIBUTES);
}

// The test of whether a file may be rewritten gives the answer the
// rewrite's own open would give, and leaves the file as it was: the same
// bytes, size and times.
TEST(Win32CheckWritableTest, AnswersAsTheRewriteWouldAndLeavesTheFileAlone) {
  TempDir dir;
  // How another program holds each file (none for a zero access), whether
  // the rewrite may go ahead, and whether it can open the file for writing.
  // A holder that shares deletion but not writing leaves the rename, which
  // the test answers for, and no way to write the file itself.
  const struct {
    const char* name;
    DWORD access;
    DWORD sharing;
    int code;
    int write_code;
  } cases[] = {
      {"plain.tex", 0, 0, 0, 0},
      {"readonly.tex", 0, 0, 5, 5},
      {"reader.tex", GENERIC_READ, FILE_SHARE_READ, 32, 32},
      {"editor.tex", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, 0, 0},
      {"deleter.tex", GENERIC_READ | GENERIC_WRITE | DELETE,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0, 0},
      {"replaceable.tex", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, 0, 32},
  };
  std::vector<HANDLE> holders;
  for (const auto& c : cases) {
    WriteFile(dir / c.name, "old");
    if (c.access == 0) continue;
    holders.push_back(CreateFileA((dir / c.name).c_str(), c.access, c.sharing, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(holders.back(), INVALID_HANDLE_VALUE) << c.name;
  }
  ASSERT_TRUE(SetFileAttributesA((dir / "readonly.tex").c_str(), FILE_ATTRIBUTE_READONLY));
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    File reader;
    bool regular = false;
    ASSERT_EQ(reader.OpenRegular(path, &regular), 0) << c.name;
    ASSERT_TRUE(regular) << c.name;
    FileVersion before;
    ASSERT_EQ(reader.Version(&before), 0);
    EXPECT_EQ(reader.CheckWritable(path), c.code) << c.name;
    FileVersion after;
    ASSERT_EQ(reader.Version(&after), 0);
    EXPECT_EQ(after, before) << c.name;
    File rewrite;
    EXPECT_EQ(rewrite.OpenForRewrite(path), c.write_code) << c.name;
  }
  for (const HANDLE holder : holders) CloseHandle(holder);
  SetFileAttributesA((dir / "readonly.tex").c_str(), FILE_ATTRIBUTE_NORMAL);
  for (const auto& c : cases) EXPECT_EQ(ReadFile(dir / c.name), "old") << c.name;
}

// The lock of one run keeps out the lock of another, and nothing else:
// other programs read, write and extend the file meanwhile. Wine does not
// hold reads and writes to the bytes that a lock covers, as Windows does,
// so only on Windows would a lock on the file's own bytes fail here.
// The command waits for a lock by trying it again and again; these wait
// for as long as it takes, as the tests below need.
int LockWaiting(File& file) {
  for (;;) {
    LockOutcome outcome = LockOutcome::kTaken;
    LockHolder holder;
    const int code = file.TryLockExclusive(&outcome, &holder);
    if (code != 0 || outcome != LockOutcome::kBusy) return code;
    Sleep(1);
  }
}

int TakeWaiting(DirectoryLock& lock, const std::string& dir) {
  for (;;) {
    LockOutcome outcome = LockOutcome::kTaken;
    LockHolder holder;
    const int code = lock.TryTake(dir, &outcome, &holder);
    if (code != 0 || outcome != LockOutcome::kBusy) return code;
    Sleep(1);
  }
}

TEST(Win32LockExclusiveTest, KeepsOutOtherLocksButNotReadsOrWrites) {
  TempDir dir;
  const std::string path = dir / "a.tex";
  WriteFile(path, "0123456789");
  File locked;
  bool regular = false;
  ASSERT_EQ(locked.OpenRegular(path, &regular), 0);
  ASSERT_EQ(LockWaiting(locked), 0);
  const HANDLE other =
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  char buffer[16] = {};
  DWORD n = 0;
  EXPECT_TRUE(::ReadFile(other, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(std::string(buffer, n), "0123456789");
  EXPECT_TRUE(::WriteFile(other, "ab", 2, &n, nullptr));  // past the old end
  std::size_t got = 0;
  ASSERT_EQ(locked.ReadAt(buffer, sizeof buffer, 0, &got), 0);
  EXPECT_EQ(std::string(buffer, got), "0123456789ab");
  // A lock of every byte there can be meets the run's lock wherever it
  // lies, and is refused until the locked file is closed.
  OVERLAPPED start = {};
  EXPECT_FALSE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                          MAXDWORD, &start));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
  ASSERT_EQ(locked.Close(), 0);
  start = {};
  EXPECT_TRUE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                         MAXDWORD, &start));
  CloseHandle(other);
}

// A waiting look that runs out proves a wait only where the other side
// would have been quick to finish; under load it may prove nothing, but it
// never fails a lock that does wait.
constexpr DWORD kLookForAWait = 200;

// A second run that locks the same file waits for the first to close it.
TEST(Win32LockExclusiveTest, ASecondLockWaitsUntilTheFirstFileIsClosed) {
  TempDir dir;
  const std::string path = dir / "a.tex";
  WriteFile(path, "x");
  File first;
  bool regular = false;
  ASSERT_EQ(first.OpenRegular(path, &regular), 0);
  ASSERT_EQ(LockWaiting(first), 0);
  const HANDLE locked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(locked, nullptr);
  int second_code = -1;
  std::thread second_run([&] {
    File second;
    bool second_regular = false;
    second_code = second.OpenRegular(path, &second_regular);
    if (second_code == 0) second_code = LockWaiting(second);
    SetEvent(locked);
  });
  EXPECT_EQ(WaitForSingleObject(locked, kLookForAWait), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_EQ(first.Close(), 0);
  EXPECT_EQ(WaitForSingleObject(locked, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
  second_run.join();
  EXPECT_EQ(second_code, 0);
  CloseHandle(locked);
}

// A temporary goes only while its name leads to the file made: another
// program's file renamed into its place since stays, and the removal is
// no failure.
TEST(Win32TemporaryFileTest, RemovalLeavesAFileSwappedInUnderItsName) {
  TempDir dir;
  TemporaryFile temporary;
  ASSERT_EQ(temporary.CreateIn(dir.path(), ".texsnip-journal-"), 0);
  const std::string path = temporary.path();
  ASSERT_EQ(temporary.file().Close(), 0);
  WriteFile(dir / "theirs", "theirs");
  ASSERT_TRUE(MoveFileExA((dir / "theirs").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(temporary.Remove(), 0);
  EXPECT_EQ(ReadFile(path), "theirs");
  // Made again and left alone, it goes as it always did.
  TemporaryFile again;
  ASSERT_EQ(again.CreateIn(dir.path(), ".texsnip-journal-"), 0);
  const std::string own = again.path();
  EXPECT_EQ(again.Remove(), 0);
  EXPECT_EQ(GetFileAttributesA(own.c_str()), INVALID_FILE_ATTRIBUTES);
}

// The journal goes only while its name still leads to it: an entry put in
// its place stays, and so does the file's other name. A name already gone
// is no failure.
TEST(Win32RemoveIfStillTest, RemovesTheNameOnlyWhileItLeadsToTheFile) {
  TempDir dir;
  for (const char* name : {"a", "b", "linked", "held"}) WriteFile(dir / name, name);
  ASSERT_TRUE(CreateHardLinkA((dir / "second-name").c_str(), (dir / "linked").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA((dir / "sub").c_str(), nullptr));
  const auto key_of = [&](const char* name) {
    FileVersion version;
    EXPECT_EQ(VersionOf(dir / name, &version), 0) << name;
    return version.Key();
  };
  const FileKey a = key_of("a");
  const FileKey linked = key_of("linked");
  const FileKey held_key = key_of("held");
  // Held by a program that does not share its deletion.
  const HANDLE held = CreateFileA((dir / "held").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const struct {
    const char* name;
    FileKey key;
    int code;
    bool gone;
  } cases[] = {
      {"b", a, 0, false},  // another file has the name now
      {"sub", a, 0, false},
      {"a", a, 0, true},
      {"a", a, 0, true},  // already gone
      {"no-such-dir\\a", a, 0, true},
      {"second-name", linked, 0, true},
      {"held", held_key, 32, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemoveIfStill(dir / c.name, c.key), c.code) << c.name;
    EXPECT_EQ(AttributesOf(dir / c.name) == INVALID_FILE_ATTRIBUTES, c.gone) << c.name;
  }
  CloseHandle(held);
  EXPECT_EQ(ReadFile(dir / "linked"), "linked");
  EXPECT_EQ(ReadFile(dir / "b"), "b");
}

// A symbolic link to `target` (a name in the same directory) made as
// `link`, or false where links cannot be made: Windows asks for developer
// mode or a privilege, and Wine reports success without making one.
bool MakeLink(const std::string& link, const char* target, DWORD flags = 0) {
  if (!CreateSymbolicLinkA(link.c_str(), target,
                           flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return false;
  }
  const DWORD attributes = GetFileAttributesA(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A link counts as what it leads to when a source is opened, as it does in
// the listing; but it is never a journal, and removing a journal by its key
// leaves a link that leads to it alone.
TEST(Win32LinkTest, ASourceFollowsLinksAndAJournalNever) {
  TempDir dir;
  WriteFile(dir / "a.tex", "text");
  ASSERT_TRUE(CreateDirectoryA((dir / "sub").c_str(), nullptr));
  const std::string journal = KeptJournal(dir, "journal");
  const std::string journal_name = journal.substr(DirectoryOf(journal).size() + 1);
  if (!MakeLink(dir / "link.tex", "a.tex")) {
    GTEST_SKIP() << "symbolic links cannot be made here";
  }
  ASSERT_TRUE(MakeLink(dir / "dangling.tex", "gone.tex"));
  ASSERT_TRUE(MakeLink(dir / "dir-link.tex", "sub", SYMBOLIC_LINK_FLAG_DIRECTORY));
  ASSERT_TRUE(MakeLink(dir / "journal-link", journal_name.c_str()));
  const struct {
    const char* name;
    bool regular;
  } sources[] = {{"link.tex", true}, {"dangling.tex", false}, {"dir-link.tex", false}};
  for (const auto& c : sources) {
    File file;
    bool regular = !c.regular;
    EXPECT_EQ(file.OpenRegular(dir / c.name, &regular), 0) << c.name;
    EXPECT_EQ(regular, c.regular) << c.name;
  }
  File file;
  bool ours = true;
  EXPECT_EQ(file.OpenPrivate(dir / "journal-link", &ours), 0);
  EXPECT_FALSE(ours);
  FileVersion target;
  ASSERT_EQ(VersionOf(journal, &target), 0);
  EXPECT_EQ(RemoveIfStill(dir / "journal-link", target.Key()), 0);
  EXPECT_NE(AttributesOf(dir / "journal-link"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(ReadFile(journal), "journal");
}

// One run at a time in a directory, whichever path names it: a second
// waits for the first to end, and a run in another directory does not.
TEST(Win32DirectoryLockTest, ASecondRunWaitsForTheFirstAndAnotherDirectoryDoesNot) {
  TempDir dir;
  TempDir other;
  ASSERT_TRUE(CreateDirectoryA((dir / "sub").c_str(), nullptr));
  auto first = std::make_unique<DirectoryLock>();
  ASSERT_EQ(TakeWaiting(*first, dir.path()), 0);
  // A lock shared with the first would keep this thread, and the test,
  // waiting for ever.
  int other_code = -1;
  std::thread([&] {
    DirectoryLock lock;
    other_code = TakeWaiting(lock, other.path());
  }).join();
  EXPECT_EQ(other_code, 0);
  const HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(taken, nullptr);
  int same_code = -1;
  std::thread second_run([&] {
    DirectoryLock lock;
    same_code = TakeWaiting(lock, (dir / "sub") + "\\..");
    SetEvent(taken);
  });
  EXPECT_EQ(WaitForSingleObject(taken, kLookForAWait), static_cast<DWORD>(WAIT_TIMEOUT));
  first.reset();
  EXPECT_EQ(WaitForSingleObject(taken, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
  second_run.join();
  EXPECT_EQ(same_code, 0);
  CloseHandle(taken);
}

// One try at a lock that another run holds says so at once, and never
// waits: how long a run waits, and what it says meanwhile, is the caller's.
// Once the holder lets go, the next try takes it.
TEST(Win32DirectoryLockTest, ATryAtAHeldLockSaysBusyAtOnce) {
  TempDir dir;
  WriteFile(dir / "a.tex", "x");
  auto held = std::make_unique<DirectoryLock>();
  ASSERT_EQ(TakeWaiting(*held, dir.path()), 0);
  File locked;
  bool regular = false;
  ASSERT_EQ(locked.OpenRegular(dir / "a.tex", &regular), 0);
  ASSERT_EQ(LockWaiting(locked), 0);
  // The mutex lets the thread that holds it take it again, so the tries
  // are made on a thread of their own.
  LockOutcome directory = LockOutcome::kTaken;
  LockOutcome file = LockOutcome::kTaken;
  const auto try_both = [&] {
    std::thread([&] {
      DirectoryLock lock;
      LockHolder holder;
      EXPECT_EQ(lock.TryTake(dir.path(), &directory, &holder), 0);
      File second;
      bool second_regular = false;
      ASSERT_EQ(second.OpenRegular(dir / "a.tex", &second_regular), 0);
      EXPECT_EQ(second.TryLockExclusive(&file, &holder), 0);
    }).join();
  };
  try_both();
  EXPECT_EQ(directory, LockOutcome::kBusy);
  EXPECT_EQ(file, LockOutcome::kBusy);
  held.reset();
  ASSERT_EQ(locked.Close(), 0);
  try_both();
  EXPECT_EQ(directory, LockOutcome::kTaken);
  EXPECT_EQ(file, LockOutcome::kTaken);
}

// A run that ended without letting the lock go (one that was killed, here
// a thread that ends holding it) does not keep the next one out.
TEST(Win32DirectoryLockTest, TheLockOfARunThatEndedIsTaken) {
  TempDir dir;
  auto left = std::make_unique<DirectoryLock>();
  std::thread([&] { EXPECT_EQ(TakeWaiting(*left, dir.path()), 0); }).join();
  {
    DirectoryLock next;
    EXPECT_EQ(TakeWaiting(next, dir.path()), 0);
  }
  // Only now: its release, from a thread that no longer holds the lock,
  // does nothing.
  left.reset();
  DirectoryLock again;
  EXPECT_EQ(TakeWaiting(again, dir.path()), 0);
}

// A name that is no directory fails with its code, and so does a lock name
// that another program has taken for something else, instead of a wait that
// would never end.
TEST(Win32DirectoryLockTest, FailsWithACodeForNoDirectoryOrATakenName) {
  TempDir dir;
  WriteFile(dir / "a.tex", "x");
  ASSERT_TRUE(CreateDirectoryA((dir / "squatted").c_str(), nullptr));
  FileVersion squatted;
  ASSERT_EQ(VersionOf(dir / "squatted", &squatted), 0);
  // The lock's name: the directory's volume serial number and file index.
  char name[64];
  std::snprintf(name, sizeof name, "Global\\texsnip-%08llx-%016llx",
                static_cast<unsigned long long>(squatted.device),
                static_cast<unsigned long long>(squatted.file));
  const HANDLE squatter = CreateEventA(nullptr, TRUE, FALSE, name);
  ASSERT_NE(squatter, nullptr);
  const struct {
    std::string path;
    int code;
  } cases[] = {
      {dir / "gone", 2},
      {dir / "gone\\deeper", 3},
      {dir / "a.tex", 3},
      {dir / "squatted", 6},
  };
  for (const auto& c : cases) {
    DirectoryLock lock;
    EXPECT_EQ(TakeWaiting(lock, c.path), c.code) << c.path;
  }
  CloseHandle(squatter);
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

namespace platform {
namespace {

// Wine can neither encrypt nor compress a file, nor give it a second
// stream, so the rule that sends such a file in place is tested alone.
TEST(Win32RenameWouldLoseTest, EncryptedCompressedOrStreamedFilesGoInPlace) {
  const struct {
    DWORD attributes;
    bool extra_streams;
    bool lose;
  } cases[] = {
      {FILE_ATTRIBUTE_NORMAL, false, false},
      {FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY, false, false},
      {FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, false, false},
      {FILE_ATTRIBUTE_ENCRYPTED, false, true},
      {FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ARCHIVE, false, true},
      {FILE_ATTRIBUTE_ARCHIVE, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win32::RenameWouldLose(c.attributes, c.extra_streams), c.lose)
        << std::hex << c.attributes << " " << c.extra_streams;
  }
}

// A listing of FILE_STREAM_INFO entries as the system lays them out: each
// on an 8-byte boundary, the last with no offset to a next one.
std::vector<std::uint64_t> StreamListing(const std::vector<std::wstring>& names) {
  std::vector<unsigned char> bytes;
  const std::size_t header = offsetof(FILE_STREAM_INFO, StreamName);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::size_t at = bytes.size();
    const std::size_t name_bytes = names[i].size() * sizeof(wchar_t);
    const std::size_t next = (header + name_bytes + 7) / 8 * 8;
    bytes.resize(at + next);
    FILE_STREAM_INFO entry = {};
    entry.NextEntryOffset = i + 1 < names.size() ? static_cast<DWORD>(next) : 0;
    entry.StreamNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(&bytes[at], &entry, header);
    std::memcpy(&bytes[at + header], names[i].data(), name_bytes);
  }
  std::vector<std::uint64_t> listing((bytes.size() + 7) / 8);
  if (!bytes.empty()) std::memcpy(listing.data(), bytes.data(), bytes.size());
  return listing;
}

// Wine lists no streams at all, so what a listing from Windows says is read
// from listings made here.
TEST(Win32StreamListingTest, FindsAStreamBesideTheMainOne) {
  const struct {
    const char* what;
    std::vector<std::wstring> names;
    bool extra;
  } cases[] = {
      {"a plain file", {L"::$DATA"}, false},
      {"a download's zone mark", {L"::$DATA", L":Zone.Identifier:$DATA"}, true},
      {"a named stream listed first", {L":notes:$DATA", L"::$DATA"}, true},
      {"a named stream alone", {L":notes:$DATA"}, true},
      {"a name that only starts as the main one's", {L"::$DATAX"}, true},
      {"a name that is the main one's end", {L":$DATA"}, true},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint64_t> listing = StreamListing(c.names);
    EXPECT_EQ(win32::ListsExtraStream(listing.data(), listing.size() * 8), c.extra) << c.what;
  }
  // A listing cut short cannot be read to its end, and might have held any
  // stream: the file is taken to have one, which keeps it in place.
  const std::vector<std::uint64_t> two = StreamListing({L"::$DATA", L"::$DATA"});
  const std::size_t first = offsetof(FILE_STREAM_INFO, StreamName) + 16;
  EXPECT_FALSE(win32::ListsExtraStream(two.data(), two.size() * 8));
  EXPECT_TRUE(win32::ListsExtraStream(two.data(), first)) << "the next entry is past the end";
  EXPECT_TRUE(win32::ListsExtraStream(two.data(), first - 4)) << "the name runs past the end";
  EXPECT_TRUE(win32::ListsExtraStream(two.data(), 8)) << "the first entry is past the end";
}

// The question is put to the file held open: by the time a rewrite asks it,
// the name may lead to another file, with streams of its own.
TEST(Win32HasExtraStreamsTest, AsksTheFileHeldOpenNotTheNameItHad) {
  TempDir dir;
  const std::string name = dir / "a.tex";
  WriteFile(name, "held");
  const HANDLE held = CreateFileA(name.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(MoveFileA(name.c_str(), (dir / "moved.tex").c_str()));
  WriteFile(name, "another");
  // A second stream of the file now at the name, where the system keeps
  // them; Wine makes a file of its own called "a.tex:zone" instead.
  const HANDLE zone = CreateFileA((name + ":zone").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(zone, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(zone, "ZoneId=3", 8, &written, nullptr));
  ASSERT_TRUE(CloseHandle(zone));
  std::vector<std::string> names;
  ASSERT_EQ(ListNames(dir.path(), &names), 0);
  const bool streams_kept = names.size() == 2;

  bool extra = true;
  EXPECT_EQ(win32::HasExtraStreams(held, &extra), 0);
  EXPECT_FALSE(extra) << "the stream of the file that took the name was counted";
  const HANDLE other =
      CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  extra = !streams_kept;
  EXPECT_EQ(win32::HasExtraStreams(other, &extra), 0);
  EXPECT_EQ(extra, streams_kept);
  CloseHandle(other);
  CloseHandle(held);
  if (!streams_kept) {
    GTEST_SKIP() << "this system keeps no stream beside a file's main one (Wine makes a file "
                    "of its own of a.tex:zone), so only the answer for files without one was "
                    "checked";
  }
}

// A visit that fails ends the listing there: the entries after it are not
// read at all.
TEST(Win32ForEachFoundTest, StopsAtTheFirstVisitThatFails) {
  TempDir dir;
  for (const char* name : {"a.tex", "b.tex", "c.tex"}) WriteFile(dir / name, "x");
  int visits = 0;
  const auto count = [&](const WIN32_FIND_DATAW&, const std::wstring&) {
    ++visits;
    return 0;
  };
  EXPECT_EQ(win32::ForEachFound(dir.path(), count), 0);
  EXPECT_EQ(visits, 3);
  visits = 0;
  const auto fail_second = [&](const WIN32_FIND_DATAW&, const std::wstring&) {
    return ++visits == 2 ? 1117 : 0;
  };
  EXPECT_EQ(win32::ForEachFound(dir.path(), fail_second), 1117);
  EXPECT_EQ(visits, 2);
}

}  // namespace
}  // namespace platform
