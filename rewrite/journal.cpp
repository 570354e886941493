#include "rewrite/journal.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "textlines/errors.h"

namespace rewrite {

namespace {

// The journal starts with these bytes, so that a file of another kind that
// happens to carry the prefix is never taken for one.
constexpr char kMagic[] = "texsnip journal\n";
constexpr std::size_t kMagicSize = sizeof(kMagic) - 1;
// After the magic: device, inode, old size, new size, new checksum, path
// size, each as 8 bytes, least significant first; then the path, the old
// bytes, the new bytes and the checksum of everything before it.
constexpr std::size_t kFields = 6;
constexpr std::size_t kHeaderSize = kMagicSize + 8 * kFields;

void Put64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t Get64(const std::string& in, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

// All bytes of `file` from offset 0; returns 0 or an error code.
int ReadAll(platform::File& file, std::string* bytes) {
  std::uint64_t size = 0;
  if (const int code = file.Size(&size)) return code;
  try {
    bytes->resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    textlines::RaiseOutOfMemory();
  }
  std::size_t done = 0;
  while (done < bytes->size()) {
    std::size_t got = 0;
    if (const int code = file.ReadAt(&(*bytes)[done], bytes->size() - done, done, &got)) {
      return code;
    }
    if (got == 0) break;
    done += got;
  }
  bytes->resize(done);
  return 0;
}

struct Record {
  platform::FileKey key;
  std::uint64_t new_size = 0;
  std::uint64_t new_sum = 0;
  std::string path;
  std::string old_bytes;
  std::string new_bytes;
};

// False when `bytes` is no complete journal: one that a crash cut short
// while it was written, before its file was touched.
bool Parse(const std::string& bytes, Record* record) {
  if (bytes.size() < kHeaderSize + 8 || bytes.compare(0, kMagicSize, kMagic) != 0) return false;
  const std::uint64_t sum = Get64(bytes, bytes.size() - 8);
  if (JournalChecksum(bytes.data(), bytes.size() - 8) != sum) return false;
  record->key.device = Get64(bytes, kMagicSize);
  record->key.inode = Get64(bytes, kMagicSize + 8);
  const std::uint64_t old_size = Get64(bytes, kMagicSize + 16);
  record->new_size = Get64(bytes, kMagicSize + 24);
  record->new_sum = Get64(bytes, kMagicSize + 32);
  const std::uint64_t path_size = Get64(bytes, kMagicSize + 40);
  const std::uint64_t body = bytes.size() - 8 - kHeaderSize;
  if (path_size > body || old_size > body - path_size ||
      record->new_size != body - path_size - old_size) {
    return false;
  }
  std::size_t at = kHeaderSize;
  record->path = bytes.substr(at, static_cast<std::size_t>(path_size));
  at += record->path.size();
  record->old_bytes = bytes.substr(at, static_cast<std::size_t>(old_size));
  at += record->old_bytes.size();
  record->new_bytes = bytes.substr(at, static_cast<std::size_t>(record->new_size));
  return JournalChecksum(record->new_bytes.data(), record->new_bytes.size()) == record->new_sum;
}

// True when every byte of `current` is the old or the new byte at its
// place, and its size lies between the two: what a rewrite through the
// file leaves at any point, even after a power cut that kept some pages
// and lost others. Anything else was written by someone else since.
bool IsMixOf(const std::string& current, const Record& record) {
  const std::string& old_bytes = record.old_bytes;
  const std::string& new_bytes = record.new_bytes;
  if (current.size() < std::min(old_bytes.size(), new_bytes.size()) ||
      current.size() > std::max(old_bytes.size(), new_bytes.size())) {
    return false;
  }
  for (std::size_t i = 0; i < current.size(); ++i) {
    const bool old_byte = i < old_bytes.size() && current[i] == old_bytes[i];
    const bool new_byte = i < new_bytes.size() && current[i] == new_bytes[i];
    if (!old_byte && !new_byte) return false;
  }
  return true;
}

void RecoverOne(const std::string& dir, const std::string& journal_path) {
  std::string bytes;
  {
    platform::File journal;
    if (const int code = journal.OpenRead(journal_path)) textlines::RaiseInOutError(code);
    if (const int code = ReadAll(journal, &bytes)) textlines::RaiseInOutError(code);
  }
  Record record;
  if (Parse(bytes, &record)) {
    const std::string path = record.path.empty() || record.path[0] == '/' || dir == "."
                                 ? record.path
                                 : dir + "/" + record.path;
    platform::File file;
    platform::FileKey key;
    // A file that is gone, or another file now, does not take these old
    // bytes; an inode number can be given to a new file, so its bytes must
    // tell too. Its journal waits for the user. A file that cannot be
    // opened or read for another reason may still be the half-written one
    // and must not be swept as it is, so the run fails.
    if (const int code = file.OpenExisting(path)) {
      if (code == textlines::kFileNotFound || code == textlines::kPathNotFound) return;
      textlines::RaiseInOutError(code);
    }
    if (const int code = file.Key(&key)) textlines::RaiseInOutError(code);
    if (!(key == record.key)) return;
    std::string current;
    if (const int code = ReadAll(file, &current)) textlines::RaiseInOutError(code);
    if (!IsMixOf(current, record)) return;
    if (current != record.new_bytes && current != record.old_bytes) {
      const platform::TerminationHold hold;
      if (file.WriteAt(record.old_bytes.data(), record.old_bytes.size(), 0) != 0 ||
          file.Truncate(record.old_bytes.size()) != 0 || file.Sync() != 0) {
        textlines::RaiseWriteError();
      }
    }
  }
  if (platform::RemoveFile(journal_path) != 0) textlines::RaiseWriteError();
}

}  // namespace

std::uint64_t JournalChecksum(const void* data, std::size_t size, std::uint64_t sum) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    sum ^= bytes[i];
    sum *= 1099511628211ull;
  }
  return sum;
}

Journal::~Journal() {
  if (open_) file_.Keep();
}

bool Journal::Begin(const std::string& path, platform::File& file, const std::string& old_bytes,
                    const std::string& new_bytes) {
  platform::FileKey key;
  if (file.Key(&key) != 0) textlines::RaiseWriteError();
  // Code 5 is a directory this process may not write (or a read-only
  // mount): no journal can be had, and that is the one case the rewrite
  // goes ahead unprotected.
  const int code = file_.CreateIn(".", kJournalPrefix);
  if (code == 5) return false;
  if (code != 0) textlines::RaiseWriteError();

  std::string header(kMagic, kMagicSize);
  Put64(header, key.device);
  Put64(header, key.inode);
  Put64(header, old_bytes.size());
  Put64(header, new_bytes.size());
  Put64(header, JournalChecksum(new_bytes.data(), new_bytes.size()));
  Put64(header, path.size());
  header += path;
  std::uint64_t sum = JournalChecksum(header.data(), header.size());
  sum = JournalChecksum(old_bytes.data(), old_bytes.size(), sum);
  sum = JournalChecksum(new_bytes.data(), new_bytes.size(), sum);
  std::string trailer;
  Put64(trailer, sum);
  std::size_t written = 0;
  platform::File& out = file_.file();
  // The entry must reach the disk too, or a power cut could keep the
  // overwritten file and lose the journal.
  if (out.Write(header.data(), header.size(), &written) != 0 ||
      out.Write(old_bytes.data(), old_bytes.size(), &written) != 0 ||
      out.Write(new_bytes.data(), new_bytes.size(), &written) != 0 ||
      out.Write(trailer.data(), trailer.size(), &written) != 0 || out.Sync() != 0 ||
      platform::SyncDirectory(".") != 0) {
    file_.Discard();
    textlines::RaiseWriteError();
  }
  open_ = true;
  return true;
}

bool Journal::Remove() {
  if (!open_) return true;
  if (file_.Remove() != 0) return false;
  open_ = false;
  return true;
}

void Journal::Keep() {
  if (open_) file_.Keep();
  open_ = false;
}

void RecoverJournals(const std::string& dir) {
  std::vector<std::string> names;
  // A journal missed would let the sweep take a half-written file for a
  // source, so a listing that fails fails the run.
  if (const int code = platform::ListNames(dir, &names)) textlines::RaiseInOutError(code);
  constexpr std::size_t kPrefixSize = sizeof(kJournalPrefix) - 1;
  for (const std::string& name : names) {
    if (name.compare(0, kPrefixSize, kJournalPrefix) != 0) continue;
    RecoverOne(dir, dir == "." ? name : dir + "/" + name);
  }
}

}  // namespace rewrite
