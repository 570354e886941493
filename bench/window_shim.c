/* Preloaded into texsnip by bench/window.sh to time, without a tracer's own
 * delay, what stands between the check of a file's version and the first
 * change to the file:
 *
 *   LD_PRELOAD=window_shim.so TEXSNIP_WINDOW_FILE=f00000.tex \
 *     TEXSNIP_WINDOW_OUT=window.txt texsnip markers.txt
 *
 * Each check by name of the file (a stat of that path) notes when it
 * returned. The first write to the file after it (a pwrite on a descriptor
 * of the same inode, the overwrite in place) or the first rename onto the
 * path (the rename path) appends one line to TEXSNIP_WINDOW_OUT:
 *
 *   pwrite|rename WINDOW_NS FDATASYNC_NS FSYNC_NS SYNCFS_NS
 *
 * with the last fdatasync, fsync and syncfs before the check, each 0 when
 * there was none: on the path in place, the journal's flush and that of
 * its directory. Every clock is CLOCK_MONOTONIC. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char* file_name;
static size_t file_name_size;
static int armed;            /* a check returned and nothing changed the file yet */
static long long checked_at; /* when that check returned */
static dev_t checked_dev;
static ino_t checked_ino;
static long long last_fdatasync, last_fsync, last_syncfs;
static long long check_fdatasync, check_fsync, check_syncfs;

static long long Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void* Next(const char* name) {
  void* real = dlsym(RTLD_NEXT, name);
  if (real == NULL) {
    fprintf(stderr, "window_shim: no %s\n", name);
    abort();
  }
  return real;
}

/* The command names the file as the sweep found it, or by a longer path
 * once links are resolved; either names the file watched. */
static int Watched(const char* path) {
  if (file_name == NULL || path == NULL) return 0;
  if (strcmp(path, file_name) == 0) return 1;
  const size_t size = strlen(path);
  return size > file_name_size && path[size - file_name_size - 1] == '/' &&
         strcmp(path + size - file_name_size, file_name) == 0;
}

__attribute__((constructor)) static void Start(void) {
  file_name = getenv("TEXSNIP_WINDOW_FILE");
  if (file_name != NULL) file_name_size = strlen(file_name);
}

/* Appends one line; the file is opened only now, so that the command never
 * sees a descriptor of this shim's. */
static void Report(const char* kind, long long window) {
  const char* out = getenv("TEXSNIP_WINDOW_OUT");
  if (out == NULL) return;
  char line[160];
  const int size = snprintf(line, sizeof line, "%s %lld %lld %lld %lld\n", kind, window,
                            check_fdatasync, check_fsync, check_syncfs);
  const int fd = open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, line, (size_t)size) != size) perror("window_shim");
  close(fd);
}

static void Checked(const char* path, int result, const struct stat* st) {
  if (result != 0 || !Watched(path)) return;
  checked_at = Now();
  armed = 1;
  checked_dev = st->st_dev;
  checked_ino = st->st_ino;
  check_fdatasync = last_fdatasync;
  check_fsync = last_fsync;
  check_syncfs = last_syncfs;
}

int stat(const char* path, struct stat* st) {
  static int (*real)(const char*, struct stat*);
  if (real == NULL) real = (int (*)(const char*, struct stat*))Next("stat");
  const int result = real(path, st);
  Checked(path, result, st);
  return result;
}

int stat64(const char* path, struct stat64* st) {
  return stat(path, (struct stat*)st);
}

int fstatat(int dir, const char* path, struct stat* st, int flags) {
  static int (*real)(int, const char*, struct stat*, int);
  if (real == NULL) real = (int (*)(int, const char*, struct stat*, int))Next("fstatat");
  const int result = real(dir, path, st, flags);
  /* Only a look-up that follows links, as a check of the version does. */
  if (dir == AT_FDCWD && (flags & (AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) == 0)
    Checked(path, result, st);
  return result;
}

int fstatat64(int dir, const char* path, struct stat64* st, int flags) {
  return fstatat(dir, path, (struct stat*)st, flags);
}

static void Written(int fd, long long entered) {
  if (!armed) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != checked_dev || st.st_ino != checked_ino) return;
  armed = 0;
  Report("pwrite", entered - checked_at);
}

ssize_t pwrite(int fd, const void* bytes, size_t size, off_t offset) {
  const long long entered = Now();
  static ssize_t (*real)(int, const void*, size_t, off_t);
  if (real == NULL) real = (ssize_t (*)(int, const void*, size_t, off_t))Next("pwrite");
  Written(fd, entered);
  return real(fd, bytes, size, offset);
}

ssize_t pwrite64(int fd, const void* bytes, size_t size, off64_t offset) {
  return pwrite(fd, bytes, size, (off_t)offset);
}

int rename(const char* from, const char* to) {
  const long long entered = Now();
  static int (*real)(const char*, const char*);
  if (real == NULL) real = (int (*)(const char*, const char*))Next("rename");
  if (armed && Watched(to)) {
    armed = 0;
    Report("rename", entered - checked_at);
  }
  return real(from, to);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (real == NULL) real = (int (*)(int))Next("fdatasync");
  const long long start = Now();
  const int result = real(fd);
  last_fdatasync = Now() - start;
  return result;
}

int fsync(int fd) {
  static int (*real)(int);
  if (real == NULL) real = (int (*)(int))Next("fsync");
  const long long start = Now();
  const int result = real(fd);
  last_fsync = Now() - start;
  return result;
}

int syncfs(int fd) {
  static int (*real)(int);
  if (real == NULL) real = (int (*)(int))Next("syncfs");
  const long long start = Now();
  const int result = real(fd);
  last_syncfs = Now() - start;
  return result;
}
