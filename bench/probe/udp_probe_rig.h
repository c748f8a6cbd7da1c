// What the benchmarks of the UDP probes (IPv4 and IPv6) share beyond probe_rig.h: the network,
// the ptp4l grandmaster and slave of one transport, and the floors of a window.
//
// The grandmaster is ptp4l (unicast_listen 1: it grants unicast service) with two ports in a
// namespace of its own: gm0 reaches the probe's eth2 through the packet-engine emulator
// (w2 - c2), which sends the probe's Delay_Reqs; gm1 reaches the ptp4l slave on s1. The probe
// runs in unicast mode (profile 0) and asks gm0's address for Announce, Sync and Delay_Resp at 8
// a second; the slave (software time stamps, free_running 1) asks gm1's address for Sync at the
// same rate. Its unicast Syncs are its own, so a thread of the benchmark counts the Syncs sent to
// the slave's address.
//
// The bare receive is a raw UDP socket of the family bound to the probe's address, which sees the
// datagrams to 319 and 320 beside the probe's sockets, each read by recvmsg with its SO_TIMESTAMP
// time, nothing else done with it.
#pragma once

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/codec.h"
#include "platform/fd.h"
#include "probe/testing/l2_configuration.h"
#include "probe_rig.h"

namespace probe_bench {

constexpr std::uint16_t kPtpEventPort = 319;
constexpr std::uint16_t kPtpGeneralPort = 320;
constexpr std::size_t kUdpHeader = 8;
constexpr int kSync = 0;
constexpr int kNothing = -1;  // no datagram waits
constexpr int kOther = -2;    // a datagram to another port, or without its time
constexpr int kPollMs = 20;

// The UDP datagrams to one address's PTP ports as a raw socket of the address's family bound to
// it sees them, each read by recvmsg with its kernel receive time.
class BareUdpReceiver {
 public:
  bool open(int family, const char* address) {
    family_ = family;
    fd_.reset(::socket(family, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP));
    const int on = 1;
    if (!fd_ || ::setsockopt(fd_.get(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) != 0) {
      return false;
    }
    if (family == AF_INET6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      return ::inet_pton(AF_INET6, address, &a.sin6_addr) == 1 &&
             ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    return ::inet_pton(AF_INET, address, &a.sin_addr) == 1 &&
           ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  int fd() const { return fd_.get(); }

  // Reads a datagram that waits: the PTP message type of one to 319 or 320 with its time,
  // kOther for any other, kNothing when none waits.
  int readOne() {
    std::uint8_t buf[1500];
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(timeval))];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_DONTWAIT);
    if (n <= 0) {
      return kNothing;
    }
    timeval received{};
    bool stamped = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP && c->cmsg_len >= CMSG_LEN(sizeof received)) {
        std::memcpy(&received, CMSG_DATA(c), sizeof received);
        stamped = true;
      }
    }
    benchmark::DoNotOptimize(received);
    // A raw IPv4 socket hands the IP header (its length in words in the low nibble of the first
    // byte), a raw IPv6 socket none; then the UDP header and the PTP message whose first byte
    // holds its type.
    const std::size_t ipHeader = family_ == AF_INET6 ? 0 : static_cast<std::size_t>(buf[0] & 0x0F) * 4;
    if (!stamped || static_cast<std::size_t>(n) <= ipHeader + kUdpHeader) {
      return kOther;
    }
    const std::uint16_t port = plat::get_be16(&buf[ipHeader + 2]);
    if (port != kPtpEventPort && port != kPtpGeneralPort) {
      return kOther;
    }
    return buf[ipHeader + kUdpHeader] & 0x0F;
  }

 private:
  int family_ = AF_INET;
  plat::UniqueFd fd_;
};

// The Syncs sent to an address, counted by a thread of its own for the life of the object.
class SyncCounter {
 public:
  bool start(int family, const char* address) {
    if (!receiver_.open(family, address)) {
      return false;
    }
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{receiver_.fd(), POLLIN, 0};
        if (::poll(&p, 1, kPollMs) > 0 && receiver_.readOne() == kSync) {
          syncs_.fetch_add(1);
        }
      }
    });
    return true;
  }
  ~SyncCounter() {
    stop_.store(true);
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  std::int64_t syncs() const { return syncs_.load(); }

 private:
  BareUdpReceiver receiver_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> syncs_{0};
};

// The floor of a window: the probe's datagrams read bare on this thread, the slave's Syncs
// counted beside.
struct UdpFloor {
  BareUdpReceiver probeSide;
  SyncCounter slaveSide;

  void drain() {
    while (probeSide.readOne() != kNothing) {
    }
  }
  void run(int ms, std::int64_t& frames, std::int64_t& syncs) {
    const std::int64_t slaveSyncs = slaveSide.syncs();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{probeSide.fd(), POLLIN, 0};
      if (::poll(&p, 1, kPollMs) > 0 && probeSide.readOne() >= 0) {
        ++frames;
      }
    }
    syncs += slaveSide.syncs() - slaveSyncs;
  }
};

// Whether ptp4l's log says that its port n has opened its sockets (left INITIALIZING for
// LISTENING); "port 1: ..." or, in later versions, "port 1 (gm0): ...".
inline bool ptp4lListening(const std::string& log, int n) {
  const std::string port = "port " + std::to_string(n);
  std::size_t at = 0;
  while ((at = log.find(port, at)) != std::string::npos) {
    const std::size_t eol = log.find('\n', at);
    const std::string line = log.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    at += port.size();
    if (line.size() > port.size() && (line[port.size()] == ':' || line[port.size()] == ' ') &&
        line.find("INITIALIZING to LISTENING") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The layer-2 probe's configuration with the changes a UDP probe needs: unicast mode (profile 0)
// at 8 a second, records on. The grandmaster's identity stays all ones: the probe's Signaling
// then names it with every port (0xFFFF), which ptp4l takes as the wildcard (it ignores a request
// naming its own identity with every port). Identifiers listed in drop are left out.
inline std::vector<std::pair<int, std::string>> udpProbeConfiguration(
    const std::vector<std::pair<int, std::string>>& changes, const std::vector<int>& drop = {}) {
  std::vector<std::pair<int, std::string>> c = probe::testing::kL2ProbeConfiguration;
  c.erase(std::remove_if(c.begin(), c.end(),
                         [&](const auto& p) { return std::find(drop.begin(), drop.end(), p.first) != drop.end(); }),
          c.end());
  std::vector<std::pair<int, std::string>> all = {
      {1102, "0"}, {1069, "FF:FF:FF:FF:FF:FF:FF:FF"}, {1070, "-3"}, {1093, "1"}, {1158, "0"}};
  all.insert(all.end(), changes.begin(), changes.end());
  for (const auto& change : all) {
    const auto at = std::find_if(c.begin(), c.end(), [&](const auto& p) { return p.first == change.first; });
    if (at != c.end()) {
      at->second = change.second;
    } else {
      c.push_back(change);
    }
  }
  return c;
}

// The addressing of a UDP rig: each end's address and prefix length.
struct UdpRigPlan {
  int family = AF_INET;
  std::string transport;  // ptp4l's network_transport: UDPv4 or UDPv6
  std::string program;    // the probe program
  std::string netnsPrefix;
  std::string probe;         // eth2
  std::string grandmaster;   // gm0, the probe's grandmaster
  std::string slaveMaster;   // gm1, the slave's grandmaster
  std::string slave;         // s1
  std::string prefixLength;  // of every address
  std::vector<std::pair<int, std::string>> configuration;
};

struct UdpProbeRig : ProbeRig {
  UdpFloor floor;

  bool start(const UdpRigPlan& plan) {
    const std::string gmNs = plan.netnsPrefix + std::to_string(::getpid());
    // IPv6 addresses are usable at once (no duplicate address detection on the rig's links).
    const auto addr = [&](const std::string& address, const std::string& dev) {
      std::vector<std::string> c = {"addr", "add", address + "/" + plan.prefixLength, "dev", dev};
      if (plan.family == AF_INET6) {
        c.push_back("nodad");
      }
      return c;
    };
    const auto here = [](std::vector<std::string> c) {
      c.insert(c.begin(), "ip");
      return c;
    };
    const auto there = [&](std::vector<std::string> c) {
      c.insert(c.begin(), {"ip", "-n", gmNs});
      return c;
    };
    if (!buildNetwork({gmNs},
                      {
                          {"ip", "link", "set", "lo", "up"},
                          {"ip", "link", "add", "eth2", "type", "veth", "peer", "name", "c2"},
                          {"ip", "link", "add", "w2", "type", "veth", "peer", "name", "gm0"},
                          {"ip", "link", "add", "s1", "type", "veth", "peer", "name", "gm1"},
                          {"ip", "link", "set", "gm0", "netns", gmNs},
                          {"ip", "link", "set", "gm1", "netns", gmNs},
                          {"ip", "link", "set", "eth2", "address", "00:a0:12:34:56:78"},
                          here(addr(plan.probe, "eth2")),
                          here(addr(plan.slave, "s1")),
                          {"ip", "link", "set", "eth2", "up"},
                          {"ip", "link", "set", "c2", "up"},
                          {"ip", "link", "set", "w2", "up"},
                          {"ip", "link", "set", "s1", "up"},
                          there({"link", "set", "lo", "up"}),
                          there(addr(plan.grandmaster, "gm0")),
                          there(addr(plan.slaveMaster, "gm1")),
                          there({"link", "set", "gm0", "up"}),
                          there({"link", "set", "gm1", "up"}),
                      },
                      {{"", {"eth2", "c2", "w2", "s1"}}, {gmNs, {"gm0", "gm1"}}}) ||
        !prepareCard({"fpgasim", "pe-emu", plan.program}) || !startFakes(plan.configuration)) {
      return false;
    }
    if (!floor.probeSide.open(plan.family, plan.probe.c_str()) ||
        !floor.slaveSide.start(plan.family, plan.slave.c_str())) {
      return fail("the bare receive's raw UDP sockets cannot be opened");
    }
    std::ofstream(dir() + "/gm.cfg") << grandmasterConfiguration(plan);
    std::ofstream(dir() + "/slave.cfg") << slaveConfiguration(plan);
    if (!startEmulator()) {
      return false;
    }
    const std::string ptp4l = kit::find_program("ptp4l");
    if (!gm.start({kit::find_program("ip"), "netns", "exec", gmNs, ptp4l, "-m", "-f", dir() + "/gm.cfg", "-i", "gm0",
                   "-i", "gm1"},
                  {}, dir() + "/gm.out") ||
        !slave.start({ptp4l, "-m", "-f", dir() + "/slave.cfg", "-i", "s1"}, {}, dir() + "/slave.out")) {
      return fail("ptp4l did not start");
    }
    // The probe asks for its unicast service once, when it has the grandmaster's MAC: the
    // grandmaster listens on both ports by then.
    if (!kit::wait_until([&] { return ptp4lListening(gm.log(), 1) && ptp4lListening(gm.log(), 2); }, kReadyMs)) {
      return fail("the grandmaster ptp4l did not open its ports: " + gm.log());
    }
    return startProbe(plan.program);
  }

 private:
  std::string grandmasterConfiguration(const UdpRigPlan& plan) const {
    return "[global]\n"
           "network_transport " +
           plan.transport +
           "\n"
           "time_stamping software\n"
           "free_running 1\n"
           "domainNumber 0\n"
           "clockIdentity 000102.fffe.030405\n"
           "priority1 1\n"
           "masterOnly 1\n"
           "unicast_listen 1\n"
           "logSyncInterval -3\n"
           "logging_level 6\n"
           "uds_address " +
           dir() + "/gm.uds\n";
  }

  std::string slaveConfiguration(const UdpRigPlan& plan) const {
    return "[global]\n"
           "network_transport " +
           plan.transport +
           "\n"
           "time_stamping software\n"
           "free_running 1\n"
           "slaveOnly 1\n"
           "logSyncInterval -3\n"
           "logging_level 6\n"
           "uds_address " +
           dir() +
           "/slave.uds\n"
           "[unicast_master_table]\n"
           "table_id 1\n"
           "logQueryInterval 0\n" +
           plan.transport + " " + plan.slaveMaster +
           "\n"
           "[s1]\n"
           "unicast_master_table 1\n";
  }
};

}  // namespace probe_bench
