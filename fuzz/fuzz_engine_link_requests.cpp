// Any request datagram on the route thread's socket, and any payload the engine returns on its
// reply and notice ports: nothing is read past what arrived, and the thread answers or forwards
// only whole requests. The first byte picks whether the datagram comes from the socket its
// sequence word names, so both sides of the sender check are reached.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "enginelink/link.h"
#include "enginelink/route.h"
#include "enginelink/runtime.h"
#include "korv_rcom_wire.h"
#include "platform/paths.h"

namespace {

// Stands in for the card's FPGA and parameter daemon: nothing leaves the process.
class NoTargets : public enginelink::NoticeTargets {
 public:
  bool OpenFpga() override { return true; }
  bool ReadCardStatus(std::uint32_t& status) override {
    status = 0x20;
    return true;
  }
  void SetActiveRefCard(const char*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A private card root, removed at exit: the route thread removes and binds its socket below it.
  static char dir[] = "/tmp/fuzzrouteXXXXXX";
  if (::mkdtemp(dir) != nullptr) {
    ::setenv("CARD_ROOT", dir, 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  static enginelink::Runtime runtime;
  static enginelink::CSPtpLink link(runtime, nullptr, nullptr);
  static NoTargets targets;
  static enginelink::CRouteThread route(runtime, &link, 58, &targets);
  link.EnterConn();  // empties what an earlier input queued
  const std::span<const std::uint8_t> request(data + 1, size - 1);
  std::string sender;
  rcom_wire::Head head;
  if ((data[0] & 1) != 0 && rcom_wire::decode_head(request, head)) {
    sender = plat::card_path("/tmp/udpToScom" + std::to_string(head.sequence >> 8));
  }
  route.HandleRequest(request, sender.c_str());
  route.HandleReply(request);
  route.HandleNotice(request);
  route.DownloadWatchdog();
  return 0;
}
