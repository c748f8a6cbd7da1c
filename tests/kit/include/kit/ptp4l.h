// Reading ptp4l's log: the "master offset" lines a stretch of it holds (ptp4l -m with
// summary_interval -10 prints one a Sync).
#pragma once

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
};

inline Ptp4lOffsets ptp4l_offsets(std::string_view log, long long limit_ns) {
  Ptp4lOffsets out;
  std::istringstream lines{std::string(log)};
  std::string line;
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
    ++out.count;
  }
  return out;
}

}  // namespace kit
