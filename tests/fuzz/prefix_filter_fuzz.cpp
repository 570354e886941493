// The prefix filter against its own rule: every place where one of its
// strings begins passes, and the vector scan stops exactly where the
// filter's test of each place says, at the vector width the input picks.
//
// Input: one byte (bits 0-1 the widest vectors, 512, 256 or 128 bits; bit
// 2 lone CRs stop the scan too, bit 3 lone CRs and LFs without their CR),
// then up to 16 strings each ended by a zero byte, an empty one ending the
// list, then the text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "textlines/line_ends.h"
#include "textlines/prefix_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The fourth choice is the widest vectors without the byte expansion.
  const int widths[] = {512, 256, 128, 512};
  textlines::LimitVectorWidth(widths[data[0] & 3]);
  textlines::AllowByteExpansion((data[0] & 3) != 3);
  const bool line_ends = (data[0] & 8) != 0;
  const bool lone_cr = line_ends || (data[0] & 4) != 0;
  std::size_t at = 1;
  std::vector<std::string> strings;
  while (at < size && strings.size() < 16) {
    std::string s;
    while (at < size && data[at] != 0) s += static_cast<char>(data[at++]);
    ++at;
    if (s.empty()) break;
    strings.push_back(s);
  }
  const std::string text(reinterpret_cast<const char*>(data) + std::min(at, size),
                         reinterpret_cast<const char*>(data) + size);
  const textlines::PrefixFilter filter(
      std::vector<std::string_view>(strings.begin(), strings.end()));
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const std::string& s : strings) {
    for (std::size_t i = text.find(s); i != std::string::npos; i = text.find(s, i + 1)) {
      if (!filter.MayBeginAt(begin + i, end)) {
        std::fprintf(stderr, "the filter missed string %zu bytes long at %zu\n", s.size(), i);
        std::abort();
      }
    }
  }
  const char* p = begin;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool lone =
        i < text.size() && text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n');
    const bool bare = i < text.size() && text[i] == '\n' && (i == 0 || text[i - 1] != '\r');
    const bool stops = i < text.size() && (filter.MayBeginAt(begin + i, end) || (lone_cr && lone) ||
                                           (line_ends && bare));
    if (!stops && i < text.size()) continue;
    const char* const found =
        line_ends ? textlines::NextCandidateOrLineEnd(filter, p, end, p > begin && p[-1] == '\r')
                  : textlines::NextCandidate(filter, p, end, lone_cr);
    if (found != begin + i) {
      std::fprintf(stderr, "the scan stopped at %td, the test at %zu\n", found - begin, i);
      std::abort();
    }
    p = found + 1;
  }
  return 0;
}
