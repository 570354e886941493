// What the fuzz targets share: a scratch file per process, and the read
// sizes that put every byte of an input on each side of a buffer boundary.

#ifndef TEXSNIP_TESTS_FUZZ_FUZZ_SUPPORT_H_
#define TEXSNIP_TESTS_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

/// A fresh path in a scratch directory of this process, on a memory file
/// system where there is one, so that the flushes of a rewrite cost little.
std::string ScratchPath(const std::string& name);

void WriteWholeFile(const std::string& path, const std::string& bytes);
std::string ReadWholeFile(const std::string& path);

/// Aborts with both texts shown; libFuzzer then keeps the input.
[[noreturn]] void Mismatch(const char* what, const std::string& expected, const std::string& got);

/// How the reader is driven: one read size, and the bytes that come before
/// the input (plain lines that fill the default buffer up to a few bytes
/// before its end, so that the input's lines cross it).
struct ReadShape {
  std::size_t read_size;
  std::string filler;
  /// The model's lines of `filler`, which every line of the input follows.
  const std::vector<std::string>* filler_lines;
};

/// The shape that `selector` picks: a small or odd read size or, for the
/// value 255, the default one with the input placed across its end.
ReadShape PickReadShape(std::uint8_t selector, std::uint8_t offset);

}  // namespace fuzz

#endif  // TEXSNIP_TESTS_FUZZ_FUZZ_SUPPORT_H_
