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
  // And those that come two in a row between offsets within the limit: two late frames, as a
  // sanitized card on a loaded machine sends them, where a fault again shows from then on.
  int paired = 0;
  long long largest_paired_ns = 0;
};

// The offsets of the lines from byte `from` of log on (the first `judged` of them; all when
// negative). A late offset is lone (or one of a pair) when the offsets just before and after it
// (or its pair) in the log are within the limit, also where those lie outside the stretch judged:
// the offset before `from` and the one after the last judged tell late frames at either end of the
// stretch from a step.
inline Ptp4lOffsets ptp4l_offsets(std::string_view log, long long limit_ns, std::size_t from = 0, int judged = -1) {
  Ptp4lOffsets out;
  std::vector<long long> offsets;
  std::size_t first = 0;  // the first offset judged
  std::size_t end = 0;    // one past the last
  std::size_t pos = 0;
  while (pos < log.size()) {
    const std::size_t eol = std::min(log.find('\n', pos), log.size());
    const std::string line(log.substr(pos, eol - pos));
    const std::size_t at = line.find("master offset");
    if (at != std::string::npos) {
      const long long offset = std::llabs(std::strtoll(line.c_str() + at + 13, nullptr, 10));
      const bool in = pos >= from && (judged < 0 || out.count < judged);
      if (pos < from) {
        first = offsets.size() + 1;
      }
      offsets.push_back(offset);
      if (in) {
        out.largest_ns = std::max(out.largest_ns, offset);
        if (offset >= limit_ns) {
          out.beyond.push_back(line);
        }
        ++out.count;
        end = offsets.size();
      }
    }
    pos = eol + 1;
  }
  // Each run of late offsets that touches the stretch judged, with the offsets around it.
  const auto late = [&](std::size_t i) { return offsets[i] >= limit_ns; };
  for (std::size_t i = first; i < end; ++i) {
    if (!late(i) || (i > first && late(i - 1))) {
      continue;
    }
    std::size_t start = i;
    while (start > 0 && late(start - 1)) {
      --start;
    }
    std::size_t stop = i;
    while (stop < offsets.size() && late(stop)) {
      ++stop;
    }
    if (start == 0 || stop == offsets.size() || stop - start > 2) {
      continue;  // at the log's edge, or a step
    }
    for (std::size_t k = std::max(start, first); k < std::min(stop, end); ++k) {
      if (stop - start == 1) {
        ++out.lone;
        out.largest_lone_ns = std::max(out.largest_lone_ns, offsets[k]);
      } else {
        ++out.paired;
        out.largest_paired_ns = std::max(out.largest_paired_ns, offsets[k]);
      }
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
// lone or two in a row, each within fifty times the limit).
inline ::testing::AssertionResult ptp4l_follows(const Ptp4lOffsets& o, long long limit_ns,
                                                bool sanitized = kSanitizedBuild) {
  const int passing = o.lone + (sanitized ? o.paired : 0);
  const long long largest = std::max(o.largest_lone_ns, sanitized ? o.largest_paired_ns : 0);
  const auto steady = static_cast<long long>(o.beyond.size()) - passing;
  const int passing_max = sanitized ? o.count / 4 : 3;
  const long long passing_limit = (sanitized ? 50 : 10) * limit_ns;
  if (steady == 0 && passing <= passing_max && largest < passing_limit) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << o.beyond.size() << " offsets of " << limit_ns << " ns or more (" << o.lone
                                       << " of them lone, " << o.paired
                                       << " two in a row), the first: " << o.beyond.front();
}

}  // namespace kit
