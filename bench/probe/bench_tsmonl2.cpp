// tsmonl2's CPU per received PTP frame, from the layer-2 socket's receive to the record line
// handed to the card-communication daemon, in one run beside two floors of the same frames
// (probe_rig.h):
//   - a bare AF_PACKET receive (this program: the same socket set-up on the same interface, each
//     frame read with its kernel receive time, nothing else done with it);
//   - ptp4l (-2 -S, free_running 1) as a slave of the same grandmaster: its CPU per Sync.
// The grandmaster is ptp4l with two ports: gm0 reaches the probe's eth2 through the packet-engine
// emulator (w2 - c2), which sends the probe's Delay_Reqs; gm1 reaches the ptp4l slave on s1. The
// grandmaster's multicast Syncs go to both, so the slave's Syncs are those the bare receive reads.
#include <benchmark/benchmark.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/fd.h"
#include "probe/testing/l2_configuration.h"
#include "probe_rig.h"
#include "smoke.h"

namespace {

constexpr std::uint16_t kEtherPtp = 0x88F7;
constexpr std::uint8_t kPtpMulticast[6] = {0x01, 0x1B, 0x19, 0x00, 0x00, 0x00};

// The PTP multicast frames of an interface, each with its kernel receive time.
class BareReceiver {
 public:
  bool open(const char* ifname) {
    fd_.reset(::socket(AF_PACKET, SOCK_RAW, htons(kEtherPtp)));
    const unsigned index = ::if_nametoindex(ifname);
    if (!fd_ || index == 0) {
      return false;
    }
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(kEtherPtp);
    addr.sll_ifindex = static_cast<int>(index);
    packet_mreq mreq{};
    mreq.mr_ifindex = static_cast<int>(index);
    mreq.mr_type = PACKET_MR_MULTICAST;
    mreq.mr_alen = 6;
    std::copy(std::begin(kPtpMulticast), std::end(kPtpMulticast), mreq.mr_address);
    return ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
           ::setsockopt(fd_.get(), SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0;
  }
  // Reads for ms: the frames and, of them, the Syncs (message type 0).
  void run(int ms, std::int64_t& frames, std::int64_t& syncs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::uint8_t buf[1518];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        continue;
      }
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
      timeval tv{};
      if (n <= 14 || ::ioctl(fd_.get(), SIOCGSTAMP, &tv) != 0) {
        continue;
      }
      ++frames;
      syncs += (buf[14] & 0x0F) == 0 ? 1 : 0;
    }
  }
  void drain() {
    std::uint8_t buf[1518];
    while (::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }

 private:
  plat::UniqueFd fd_;
};

struct Rig : probe_bench::ProbeRig {
  BareReceiver bare;

  bool start() {
    if (!buildNetwork({},
                      {
                          {"ip", "link", "add", "eth2", "type", "veth", "peer", "name", "c2"},
                          {"ip", "link", "add", "w2", "type", "veth", "peer", "name", "gm0"},
                          {"ip", "link", "add", "s1", "type", "veth", "peer", "name", "gm1"},
                          {"ip", "link", "set", "eth2", "address", "00:a0:12:34:56:78"},
                          {"ip", "addr", "add", "10.0.0.5/24", "dev", "eth2"},
                          {"ip", "link", "set", "eth2", "up"},
                          {"ip", "link", "set", "c2", "up"},
                          {"ip", "link", "set", "w2", "up"},
                          {"ip", "link", "set", "gm0", "up"},
                          {"ip", "link", "set", "gm1", "up"},
                          {"ip", "link", "set", "s1", "up"},
                      },
                      {{"", {"eth2", "c2", "w2", "gm0", "gm1", "s1"}}}) ||
        !prepareCard({"fpgasim", "pe-emu", "tsmonl2"}) || !startFakes(probe::testing::kL2ProbeConfiguration)) {
      return false;
    }
    if (!bare.open("eth2")) {
      return fail("the bare receiver cannot read eth2's PTP frames");
    }
    std::ofstream(dir() + "/gm.cfg") << probe::testing::l2GrandmasterConfiguration(dir() + "/gm.uds");
    std::ofstream(dir() + "/slave.cfg") << "[global]\nslaveOnly 1\nfree_running 1\nlogging_level 6\nuds_address "
                                        << dir() << "/slave.uds\n";
    const std::string ptp4l = kit::find_program("ptp4l");
    if (!startEmulator()) {
      return false;
    }
    if (!gm.start({ptp4l, "-2", "-S", "-f", dir() + "/gm.cfg", "-i", "gm0", "-i", "gm1"}, {}, dir() + "/gm.out") ||
        !slave.start({ptp4l, "-2", "-S", "-f", dir() + "/slave.cfg", "-i", "s1"}, {}, dir() + "/slave.out")) {
      return fail("ptp4l did not start");
    }
    return startProbe("tsmonl2");
  }
};

void BM_Tsmonl2PerFrame(benchmark::State& state) {
  Rig rig;
  if (!rig.start()) {
    state.SkipWithError(rig.failure.c_str());
    return;
  }
  probe_bench::measureWindows(state, rig, rig.bare);
}
BENCHMARK(BM_Tsmonl2PerFrame)->Unit(benchmark::kMillisecond)->Iterations(card_bench::reps(2))->UseRealTime();

}  // namespace

CARD_BENCH_MAIN_WITH_NAMESPACES();
