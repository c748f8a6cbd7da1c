/*
 * Builds the environment the daemon uses in the real process. The constructor creates idle
 * versions of the engine, client and probe, the card's FPGA and tick source, and the system's
 * interfaces and wall clock, then binds them into one NtpEnv. A non-null engine, client or probe
 * from the caller takes the place of its idle version. NtpEnv refers to these objects and doesn't
 * own them, so this object and whatever the caller passed in must outlive its users.
 */
#include "ntp/env.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "platform/fpga.h"

namespace ntp {

namespace {

// Stands for the engine's control until the program links it: every operation succeeds.
class IdleEngine final : public PacketEngine {
 public:
  std::int32_t init(std::uint16_t, std::uint8_t) override { return 0; }
  std::int32_t start(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) override { return 0; }
  std::int32_t stop() override { return 0; }
  std::int32_t pause() override { return 0; }
  std::int32_t releasePause() override { return 0; }
  std::int32_t setActiveEngine(std::uint16_t) override { return 0; }
  std::int32_t setResponseLimit(std::uint32_t) override { return 0; }
  // Writes the count as well as returning 0, so a caller that trusts the result reads a defined
  // value.
  std::int32_t getResponseCount(std::uint32_t* count) override {
    *count = 0;
    return 0;
  }
  std::int32_t updateTemplate(std::int32_t) override { return 0; }
  std::int32_t dumpMemory() override { return 0; }
};

// Own-client control with nothing behind it: it reports itself as not programmed, and the MAC it
// hands out is zeroed so that the caller's six bytes are defined.
class IdleClient final : public NtpClientOps {
 public:
  std::int32_t enableOwnClient(std::uint8_t) override { return 0; }
  void resetOwnClient() override {}
  bool ownClientProgrammed() override { return false; }
  void ownClientMac(std::span<std::uint8_t, 6> mac) override { std::memset(mac.data(), 0, mac.size()); }
  std::int32_t updateOwnClientMac(std::span<const std::uint8_t, 6>) override { return 0; }
};

// The probe path until its part joins: nothing to open, no address resolved, no result line sent.
class IdleProbe final : public ProbePath {
 public:
  int portItfInit() override { return 0; }
  void portItfClose() override {}
  int getNextHopMac(std::span<const std::uint8_t, 16>, std::span<std::uint8_t, 6>) override { return -1; }
  int resolveServerMac(std::span<const std::uint8_t, 16>) override { return -1; }
  int pingAddress(std::span<const std::uint8_t, 16>) override { return 0; }
  int sendReportLine(std::string_view) override { return 0; }
};

class SystemInterfaces final : public NetInterfaces {
 public:
  // The socket only carries the ioctl calls and sends nothing. SOCK_CLOEXEC keeps it out of
  // programs started by exec.
  plat::UniqueFd openSocket() override { return plat::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }
  // Walks the interface indexes 1, 2, 3, ... by name until one matches; the names run out at the
  // first index the system does not know.
  int getIfaceMac(int sock, const char* name, std::span<std::uint8_t, 6> mac) override {
    for (int index = 1;; ++index) {
      // A fresh, zeroed request for each index, so nothing from the previous interface remains in
      // it.
      ifreq req{};
      req.ifr_ifindex = index;
      if (::ioctl(sock, SIOCGIFNAME, &req) != 0) {
        return -1;
      }
      if (std::strncmp(req.ifr_name, name, IFNAMSIZ) != 0) {
        continue;
      }
      // This call looks the interface up by ifr_name, which SIOCGIFNAME has just filled in. Its
      // answer lands in the same union as the index, so the index can't be read from req
      // afterwards.
      if (::ioctl(sock, SIOCGIFHWADDR, &req) != 0) {
        return -1;
      }
      // The caller's mac is written only here; on each -1 path it keeps its old bytes.
      std::memcpy(mac.data(), req.ifr_hwaddr.sa_data, mac.size());
      return 0;
    }
  }
};

class SystemWallClock final : public WallClock {
 public:
  std::int64_t unixSeconds() override {
    const std::time_t now = std::time(nullptr);
    return now == static_cast<std::time_t>(-1) ? -1 : static_cast<std::int64_t>(now);
  }
};

}  // namespace

// env_ dereferences the other members, so they have to be initialised before it.
RealNtpEnv::RealNtpEnv(PacketEngine* engine, NtpClientOps* client, ProbePath* probe)
    : idleEngine_(std::make_unique<IdleEngine>()),
      idleClient_(std::make_unique<IdleClient>()),
      idleProbe_(std::make_unique<IdleProbe>()),
      fpga_(std::make_unique<svc::CardFpgaDevice>(svc::CardFpgaDevice::Hold::kPerRequest, kFpgaUnavailable)),
      net_(std::make_unique<SystemInterfaces>()),
      ticks_(std::make_unique<svc::CardTickSource>()),
      wall_(std::make_unique<SystemWallClock>()),
      env_(std::make_unique<NtpEnv>(NtpEnv{svc::istateParamSource(), svc::libraryAlarmSink(),
                                           engine != nullptr ? *engine : *idleEngine_,
                                           client != nullptr ? *client : *idleClient_,
                                           probe != nullptr ? *probe : *idleProbe_, *fpga_, *net_, *ticks_, *wall_})) {}

RealNtpEnv::~RealNtpEnv() = default;

}  // namespace ntp
