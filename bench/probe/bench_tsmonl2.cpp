// tsmonl2's CPU per received PTP frame, from the layer-2 socket's receive to the record line
// handed to the card-communication daemon, in one run beside two floors of the same frames:
//   - a bare AF_PACKET receive (this program: the same socket set-up on the same interface, each
//     frame read with its kernel receive time, nothing else done with it);
//   - ptp4l (-2 -S, free_running 1) as a slave of the same grandmaster: its CPU per Sync.
// The grandmaster is ptp4l with two ports: gm0 reaches the probe's eth2 through the packet-engine
// emulator (w2 - c2), which sends the probe's Delay_Reqs; gm1 reaches the ptp4l slave on s1.
// Everything runs in a network namespace of this program's own (root only; it skips otherwise),
// the parameter and card-communication daemons are in-process fakes. Each iteration is a window
// of 2 s once the probe sends its per-packet records (it follows the grandmaster):
//   probe_us_per_frame   tsmonl2's CPU (all its threads, the 1 ms timer tick included) / frames
//   bare_us_per_frame    the bare receive's thread CPU / the same frames
//   ptp4l_us_per_sync    the ptp4l slave's CPU / the grandmaster's Syncs in the window
//   x_bare, x_ptp4l      probe_us_per_frame over each floor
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
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "fakes/cardlinkd.h"
#include "fakes/paramd.h"
#include "kit/card_root.h"
#include "kit/netns.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "platform/fd.h"
#include "probe/testing/l2_configuration.h"
#include "smoke.h"

namespace {

constexpr int kWindowMs = 2000;
constexpr std::uint16_t kEtherPtp = 0x88F7;
constexpr std::uint8_t kPtpMulticast[6] = {0x01, 0x1B, 0x19, 0x00, 0x00, 0x00};
constexpr std::size_t kRecordText = 5;  // a probe record's text follows the request's 5 bytes

using card_bench::process_cpu_ns;
using card_bench::thread_cpu_ns;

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

struct Rig {
  kit::ScopedCardRoot root;
  std::unique_ptr<kit::PrivateNetns> netns;
  fakes::FakeParamd paramd;
  fake::CardLinkBridge bridge;
  std::unique_ptr<fake::FakeCardLinkd> link;
  kit::ChildProgram emu, gm, slave, probe;
  BareReceiver bare;
  std::string failure;

  bool fail(const std::string& why) {
    failure = why;
    return false;
  }

  bool start() {
    netns = std::make_unique<kit::PrivateNetns>();
    if (!netns->ok()) {
      return fail(netns->reason());
    }
    const std::string failed = kit::run_commands({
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
    });
    if (!failed.empty()) {
      return fail(failed);
    }
    const std::string dir = root.path();
    for (const char* program : {"fpgasim", "pe-emu", "tsmonl2"}) {
      if (::access(kit::program(program).c_str(), X_OK) != 0) {
        return fail("no program " + kit::program(program) + " (build it, or set CARD_BUILD_DIR to its build tree)");
      }
    }
    const plat::CommandResult reset =
        kit::run_program({kit::program("fpgasim"), "--root", dir, "reset"}, {}, {}, 10000);
    if (!reset.ok()) {
      return fail("fpgasim --root " + dir + " reset ended with " + std::to_string(reset.exit_code) + ": " +
                  reset.output);
    }
    for (const auto& [id, value] : probe::testing::kL2ProbeConfiguration) {
      paramd.set(id, 0, 0, 0, value);
    }
    link = std::make_unique<fake::FakeCardLinkd>(bridge, fake::kCardIoc1, dir);
    if (!paramd.start() || !link->start() || !bare.open("eth2")) {
      return fail("the fakes or the bare receiver");
    }
    std::ofstream(dir + "/gm.cfg") << probe::testing::l2GrandmasterConfiguration(dir + "/gm.uds");
    std::ofstream(dir + "/slave.cfg") << "[global]\nslaveOnly 1\nfree_running 1\nlogging_level 6\nuds_address " << dir
                                      << "/slave.uds\n";
    const std::string ptp4l = kit::find_program("ptp4l");
    if (!emu.start({kit::program("pe-emu"), "c2", "w2"}, {{"CARD_ROOT", dir}}, dir + "/pe-emu.out") ||
        !emu.wait_for_log("ready", 10000) ||
        !gm.start({ptp4l, "-2", "-S", "-f", dir + "/gm.cfg", "-i", "gm0", "-i", "gm1"}, {}, dir + "/gm.out") ||
        !slave.start({ptp4l, "-2", "-S", "-f", dir + "/slave.cfg", "-i", "s1"}, {}, dir + "/slave.out") ||
        !probe.start({kit::program("tsmonl2"), "-f"}, {{"CARD_ROOT", dir}}, dir + "/tsmonl2.out")) {
      return fail("a program did not start");
    }
    // Following: the per-packet records reach the card-communication daemon.
    const bool following = kit::wait_until(
        [&] {
          for (const fake::Bytes& r : link->requests()) {
            if (r.size() > kRecordText + 2 && r[kRecordText] == 'f' && r[kRecordText + 1] == ',') {
              return true;
            }
          }
          return !probe.running();
        },
        60000);
    return following && probe.running() ? true : fail("tsmonl2 did not follow the grandmaster: " + probe.log());
  }

  ~Rig() {
    probe.stop();
    slave.stop();
    gm.stop();
    emu.stop();
    if (link) {
      link->stop();
    }
    paramd.stop();
    netns.reset();
  }
};

void BM_Tsmonl2PerFrame(benchmark::State& state) {
  Rig rig;
  if (!rig.start()) {
    state.SkipWithError(rig.failure.c_str());
    return;
  }
  std::int64_t frames = 0;
  std::int64_t syncs = 0;
  std::int64_t probe_ns = 0;
  std::int64_t bare_ns = 0;
  std::int64_t slave_ns = 0;
  for (auto _ : state) {
    rig.bare.drain();
    rig.link->clear_requests();
    const std::int64_t probe0 = process_cpu_ns(rig.probe.pid());
    const std::int64_t slave0 = process_cpu_ns(rig.slave.pid());
    const std::int64_t bare0 = thread_cpu_ns();
    rig.bare.run(kWindowMs, frames, syncs);
    bare_ns += thread_cpu_ns() - bare0;
    probe_ns += process_cpu_ns(rig.probe.pid()) - probe0;
    slave_ns += process_cpu_ns(rig.slave.pid()) - slave0;
  }
  if (frames == 0 || syncs == 0) {
    state.SkipWithError("no frames in the windows");
    return;
  }
  const double probe_us = static_cast<double>(probe_ns) / 1000.0 / static_cast<double>(frames);
  const double bare_us = static_cast<double>(bare_ns) / 1000.0 / static_cast<double>(frames);
  const double slave_us = static_cast<double>(slave_ns) / 1000.0 / static_cast<double>(syncs);
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["probe_us_per_frame"] = probe_us;
  state.counters["bare_us_per_frame"] = bare_us;
  state.counters["ptp4l_us_per_sync"] = slave_us;
  state.counters["x_bare"] = bare_us > 0 ? probe_us / bare_us : 0;
  state.counters["x_ptp4l"] = slave_us > 0 ? probe_us / slave_us : 0;
}
BENCHMARK(BM_Tsmonl2PerFrame)->Unit(benchmark::kMillisecond)->Iterations(card_bench::reps(2))->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
