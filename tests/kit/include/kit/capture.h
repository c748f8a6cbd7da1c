// A packet capture known to be running. tshark (dumpcap) writes its file's header before it
// has set its capture filter, and packets that arrive in between are dropped; on a loaded
// machine that gap swallowed a test's first frames. wait_capture_live() sends a frame the
// capture takes (poke) until the file grows past what it held, so that the frames a test sends
// afterwards are all in it.
//
// A frame on the wire reaches the file later: the kernel hands the capture its frames a block at
// a time and dumpcap flushes its file at intervals, so a frame is in it some tenths of a second
// after it was sent, seconds on a loaded machine. A test that decodes the file while the capture
// runs first waits until tshark has printed the frames it needs (capture_print_fields(),
// printed_frames()): tshark prints a frame once it has read it back from the file.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kit/wait.h"

namespace kit {

// How long a capture tool may take to start: tshark loads its dissectors first, seconds of
// processor time, many more on a loaded machine.
constexpr int kToolStartMs = 90000;

inline bool wait_capture_live(const std::string& file, const std::function<void()>& poke,
                              int timeout_ms = kToolStartMs) {
  std::error_code ec;
  if (!wait_until([&] { return std::filesystem::file_size(file, ec) > 0 && !ec; }, timeout_ms)) {
    return false;
  }
  const std::uintmax_t header = std::filesystem::file_size(file, ec);
  return wait_until(
      [&] {
        poke();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::uintmax_t now = std::filesystem::file_size(file, ec);
        return !ec && now > header;
      },
      timeout_ms);
}

// The options of a tshark capture (beside -i and -w) that print each frame, once it is in the
// file, as one line of these fields' values separated by "|", to its standard output unbuffered.
inline std::vector<std::string> capture_print_fields(const std::vector<std::string>& fields) {
  std::vector<std::string> argv = {"-l", "-P", "-T", "fields", "-E", "separator=|"};
  for (const std::string& f : fields) {
    argv.insert(argv.end(), {"-e", f});
  }
  return argv;
}

// The frames such a capture has printed so far (its log), one vector of the `fields` values
// each; tshark's own messages, which hold no "|", are left out (with one field every line would
// pass: name two or more).
inline std::vector<std::vector<std::string>> printed_frames(const std::string& log, std::size_t fields) {
  std::vector<std::vector<std::string>> frames;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find('|') == std::string::npos) {
      continue;
    }
    std::vector<std::string> values;
    std::istringstream in(line);
    for (std::string v; std::getline(in, v, '|');) {
      values.push_back(v);
    }
    values.resize(fields);
    frames.push_back(values);
  }
  return frames;
}

}  // namespace kit
