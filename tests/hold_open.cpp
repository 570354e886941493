// Holds a file open as another program would, for the whole-command tests
// against the Windows build: `texsnip_hold_open NAME SHARING` opens NAME
// for reading, shared as SHARING says ("r" reading, "w" writing, "d"
// deletion, in any combination; "rw" is how the C library's fopen shares a
// file), writes "held" and a line end to standard output, and keeps the
// file open until its standard input ends. A test reads that line before
// it starts the command, so the file is held for the whole run without any
// waiting in time.

#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: texsnip_hold_open NAME SHARING\n");
    return 2;
  }
  DWORD share = 0;
  for (const char* c = argv[2]; *c != '\0'; ++c) {
    switch (*c) {
      case 'r':
        share |= FILE_SHARE_READ;
        break;
      case 'w':
        share |= FILE_SHARE_WRITE;
        break;
      case 'd':
        share |= FILE_SHARE_DELETE;
        break;
      default:
        std::fprintf(stderr, "unknown sharing letter %c\n", *c);
        return 2;
    }
  }
  const HANDLE file = CreateFileA(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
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
