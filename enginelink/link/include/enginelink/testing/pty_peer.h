// The far end of the card's serial port in tests: a pseudo-terminal whose slave the card path
// "/dev/ttyS1" (below the current card root) leads to. The test writes frames to the master and
// reads back the frame bodies the link sent.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "enginelink/frame.h"
#include "platform/fd.h"
#include "platform/paths.h"

namespace enginelink::testing {

using Bytes = std::vector<std::uint8_t>;

class PtyPeer {
 public:
  explicit PtyPeer(const char* device = "/dev/ttyS1") {
    master_ = plat::UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_.valid() || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
      return;
    }
    const char* slave = ::ptsname(master_.get());
    const std::string link = plat::card_path(device);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(link).parent_path(), ec);
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(slave, link, ec);
    ok_ = !ec;
  }
  bool ok() const { return ok_; }
  int fd() const { return master_.get(); }

  void WriteRaw(const Bytes& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_.get(), bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  void WriteFrame(const Bytes& body) const { WriteRaw(Encode(body)); }

  static Bytes Encode(const Bytes& body) {
    Bytes wire(kMaxWireFrame);
    wire.resize(EncodeEngineLinkFrame(body, wire));
    return wire;
  }

  // The bodies of the frames that arrive within wait_ms (real time) of the last one.
  std::vector<Bytes> ReadFrames(int wait_ms = 100) {
    std::vector<Bytes> out;
    std::uint8_t buf[512];
    pollfd p{master_.get(), POLLIN, 0};
    while (::poll(&p, 1, wait_ms) > 0 && (p.revents & POLLIN) != 0) {
      const ssize_t n = ::read(master_.get(), buf, sizeof(buf));
      if (n <= 0) {
        break;
      }
      for (ssize_t i = 0; i < n; ++i) {
        if (rx_.Push(buf[i]) == FrameReceiver::Step::kFrame) {
          const auto frame = rx_.Frame();
          out.emplace_back(frame.begin(), frame.end() - kFrameCrcBytes);
          rx_.Stored(true);
        }
      }
    }
    return out;
  }

 private:
  plat::UniqueFd master_;
  bool ok_ = false;
  FrameReceiver rx_;
};

}  // namespace enginelink::testing
