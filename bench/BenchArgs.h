// Command-line helpers shared by the benchmarks.
#pragma once

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// The non-empty fields of `s` between `sep` characters.
inline std::vector<std::string> SplitList(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(sep, start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A count written as a number (1e5 is allowed), rounded; false unless it is in [0, 2e9].
inline bool ParseCount(const std::string& s, int* out) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0' || !(v >= 0 && v <= 2e9)) return false;
  *out = static_cast<int>(std::lround(v));
  return true;
}

}  // namespace bench
