// The probe's management requests from arbitrary bytes, as a client of its socket sends them
// (at most one 418-byte packet): the handlers read only what arrived, answer within the packet,
// and the state-file request touches no file outside the private card root.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/paths.h"
#include "probe/mgmt_server.h"
#include "probe/testing/daemon_rig.h"
#include "ptpstack/debug.h"

namespace {

struct Server {
  Server() {
    std::freopen("/dev/null", "w", stdout);
    char dir[] = "/tmp/fuzzprobeXXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      std::abort();  // never on the machine's own /tmp
    }
    root = dir;
    plat::set_card_root(root);
    std::filesystem::create_directories(root + "/tmp");
    PTP2_Api_enablePort(&rig.state->api, 1);
    rig.state->startup.injectLine = [](const std::string&) {};
  }
  ~Server() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root;
  probe::testing::DaemonRig rig;
  probe::ProbeMgmtServer server{*rig.state, rig.system};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server s;
  PTP2_Debug_setMask(0);
  std::uint8_t packet[probe::kProbeMgmtPacket] = {};
  const std::size_t received = size < sizeof packet ? size : sizeof packet;
  std::memcpy(packet, data, received);
  (void)s.server.handle(packet, received);
  PTP2_Api_processEvents(&s.rig.state->api);
  return 0;
}
