// The frames cardlinkd takes from outside: client requests on its service socket and datagrams
// on its inter-card channels. The first input byte chooses the card's role (bits 0-1), whether the
// rest is a request or a datagram (bit 2), whether the request arrived whole (bit 3) and the
// channel (bit 4); every answer must stay within its frame and nothing may be read past the input.
// The channels are closed, so no request waits for a far card and nothing leaves the process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "cardlink/dispatch.h"
#include "cardlink/frame.h"
#include "cardlink/service.h"
#include "cardlink/testing/fake_env.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace {

struct Daemon {
  cardlink::testing::FakeEnv fake;
  cardlink::CardLink cl{fake.env};
  Daemon() {
    // Queues of a root of its own, never the card's.
    char tmpl[] = "/tmp/fzclXXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    plat::set_card_root(dir != nullptr ? dir : "/tmp/fzcl");
    if (dir != nullptr) {
      root = dir;
    }
    plat::set_log_sink([](int, std::string_view) {});
    (void)cl.queues.ccom_open_queues();
  }
  // The root goes with the run.
  ~Daemon() {
    if (!root.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    }
  }
  std::string root;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Daemon daemon;
  if (size == 0) {
    return 0;
  }
  const std::uint8_t control = data[0];
  const std::span<const std::uint8_t> frame(data + 1, size - 1);
  daemon.cl.role = control & 0x3;
  if ((control & 0x4) != 0) {
    const std::vector<std::uint8_t> reply = cardlink::ccom_service_dispatch(daemon.cl, frame, (control & 0x8) != 0);
    if (reply.size() != 0 && reply.size() != cardlink::kShortReplySize &&
        reply.size() != cardlink::kStatisticReplySize) {
      std::abort();
    }
  } else if (frame.size() <= cardlink::kDatagramMax) {
    cardlink::ccom_channel_dispatch(daemon.cl, (control >> 4) & 1, -1, frame);
  }
  return 0;
}
