// Reading ptp4l's log: the "master offset" lines a stretch of it holds (ptp4l -m with
// summary_interval -10 prints one a Sync).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

struct Ptp4lOffsets {
  int count = 0;                    // offset lines
  long long largest_ns = 0;         // the largest offset in magnitude
  std::vector<std::string> beyond;  // the lines whose offset's magnitude reached the limit
  // Of those, the ones whose neighbours (the offsets before and after) are within the limit: a
  // single late frame on a loaded machine, where a fault of the clock (a step, a wrong rate, a
  // bad carry) shows in every offset from then on.
  int lone = 0;
  long long largest_lone_ns = 0;
};

inline Ptp4lOffsets ptp4l_offsets(std::string_view log, long long limit_ns) {
  Ptp4lOffsets out;
  std::istringstream lines{std::string(log)};
  std::string line;
  std::vector<long long> offsets;
  while (std::getline(lines, line)) {
    const std::size_t at = line.find("master offset");
    if (at == std::string::npos) {
      continue;
    }
    const long long offset = std::llabs(std::strtoll(line.c_str() + at + 13, nullptr, 10));
    out.largest_ns = std::max(out.largest_ns, offset);
    if (offset >= limit_ns) {
      out.beyond.push_back(line);
    }
    offsets.push_back(offset);
    ++out.count;
  }
  for (std::size_t i = 1; i + 1 < offsets.size(); ++i) {
    if (offsets[i] >= limit_ns && offsets[i - 1] < limit_ns && offsets[i + 1] < limit_ns) {
      ++out.lone;
      out.largest_lone_ns = std::max(out.largest_lone_ns, offsets[i]);
    }
  }
  return out;
}

// Built with the address sanitizer: every program runs several times slower, and late frames
// come more often and later.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// The client follows the clock within limit_ns: every offset within it but a few lone late
// frames, each within ten times the limit (under the sanitizers: up to a quarter of the offsets,
// each within fifty times the limit).
inline ::testing::AssertionResult ptp4l_follows(const Ptp4lOffsets& o, long long limit_ns,
                                                bool sanitized = kSanitizedBuild) {
  const auto steady = static_cast<long long>(o.beyond.size()) - o.lone;
  const int lone_max = sanitized ? o.count / 4 : 3;
  const long long lone_limit = (sanitized ? 50 : 10) * limit_ns;
  if (steady == 0 && o.lone <= lone_max && o.largest_lone_ns < lone_limit) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << o.beyond.size() << " offsets of " << limit_ns << " ns or more (" << o.lone
                                       << " of them lone), the first: " << o.beyond.front();
}

}  // namespace kit
