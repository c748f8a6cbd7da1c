// A packet capture known to be running. tshark (dumpcap) writes its file's header before it
// has set its capture filter, and packets that arrive in between are dropped; on a loaded
// machine that gap swallowed a test's first frames. wait_capture_live() sends a frame the
// capture takes (poke) until the file grows past what it held, so that the frames a test sends
// afterwards are all in it. dumpcap writes each packet to the file as it comes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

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

}  // namespace kit
