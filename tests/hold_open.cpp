// Holds a file open as another program would, for the whole-command tests
// against the Windows build: `texsnip_hold_open NAME ACCESS SHARING` opens
// NAME with the access ACCESS gives ("r" reading, "w" writing, "d" the
// right to delete, in any combination: "rw" is an editor's) and shared as
// SHARING says (the same letters for what other programs may do; "-" for
// nothing; "rw" is how the C library's fopen shares a file), writes "held"
// and a line end to standard output, and keeps the file open until its
// standard input ends. A test reads that line before it starts the
// command, so the file is held for the whole run without any waiting in
// time.

#include <windows.h>

#include <cstdio>

namespace {

// The flags that the letters of `text` stand for, "-" for none; false for
// a letter that is not one of `letters`.
bool Letters(const char* text, const char* letters, const DWORD* flags, DWORD* out) {
  *out = 0;
  if (text[0] == '-' && text[1] == '\0') return true;
  for (const char* c = text; *c != '\0'; ++c) {
    int i = 0;
    while (letters[i] != '\0' && letters[i] != *c) ++i;
    if (letters[i] == '\0') {
      std::fprintf(stderr, "unknown letter %c\n", *c);
      return false;
    }
    *out |= flags[i];
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: texsnip_hold_open NAME ACCESS SHARING\n");
    return 2;
  }
  const DWORD rights[] = {GENERIC_READ, GENERIC_WRITE, DELETE};
  const DWORD sharings[] = {FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE};
  DWORD access = 0;
  DWORD share = 0;
  if (!Letters(argv[2], "rwd", rights, &access) || !Letters(argv[3], "rwd", sharings, &share)) {
    return 2;
  }
  const HANDLE file =
      CreateFileA(argv[1], access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char buffer[64];
  DWORD got = 0;
  while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
  }
  CloseHandle(file);
  return 0;
}
