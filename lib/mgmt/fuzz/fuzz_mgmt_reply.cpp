// Answers PTP library calls with arbitrary reply bytes from a daemon: whatever arrives, a call
// reads at most its own reply size into its own buffer and copies out only what fits the
// caller's out-parameters. The first input byte picks the call, the rest is the reply.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_mgmt_server/mgmt_server.h"
#include "korv_ptp.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace {

struct Daemons {
  Daemons() {
    char tmpl[] = "/tmp/mgfuzzXXXXXX";
    const char* root = ::mkdtemp(tmpl);
    if (root == nullptr) {
      std::abort();
    }
    root_ = root;
    plat::set_card_root(root_);
    plat::set_clock(&clock);  // the non-blocking receive's sleeps pass at once
    if (!ptp.start()) {
      std::abort();
    }
  }
  ~Daemons() {
    ptp.stop();
    plat::set_clock(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
  plat::VirtualClock clock;
  fakes::MgmtServer ptp{"/tmp/.gmbase2"};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Daemons daemons;
  if (size == 0) {
    return 0;
  }
  daemons.ptp.clear_rules();
  daemons.ptp.on_any(fakes::MgmtAnswer::bytes(std::vector<std::uint8_t>(data + 1, data + size)));
  PortAddress client{1, 7, {'1', '0', '.', '0', '.', '0', '.', '1'}};
  switch (data[0] % 9) {
    case 0: {
      std::vector<std::uint8_t> out(383);
      std::uint16_t length = 0;
      PTP_getManagementMessage(2, &client, 0, 1, out.data(), &length);
      break;
    }
    case 1: {
      PtpClientRecord r;
      PTP_getClientNodeInfo(2, &client, &r);
      break;
    }
    case 2: {
      PtpClientRecord r;
      PTP_getClientListByIndex(2, 1, &r);
      break;
    }
    case 3: {
      PtpEngineCounters c;
      PTP_getDebugData(2, &c);
      break;
    }
    case 4: {
      std::array<std::uint8_t, 12> info;
      PTP_getThreadsInfo(2, info.data());
      break;
    }
    case 5: {
      ClockOverrideParams p;
      PTP_getClockOverrideParam(2, 1, &p);
      break;
    }
    case 6: {
      std::int8_t interval;
      std::uint32_t duration;
      PTP_getMessageLimits(2, 0, &interval, &duration);
      break;
    }
    case 7: {
      std::uint8_t enabled;
      PTP_isPTPPortEnabled(2, &enabled);
      break;
    }
    default: {
      std::uint8_t extended;
      PTP_getExtendedMode(2, &extended);
      break;
    }
  }
  return 0;
}
