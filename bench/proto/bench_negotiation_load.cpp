// Unicast negotiation under load, over real UDP sockets of each address family: 1000 clients, each
// on its own address, ask for Announce, Sync and Delay_Resp, round after round (the first round
// creates the leases, the others renew them). Per family, the same load runs, in the same run,
// against ptp4l (linuxptp, UDPv6 or UDPv4, unicast_listen 1, free_running 1) as the reference and
// against the family's grandmaster (ucgm6 over UDP/IPv6, ucgm4 over UDP/IPv4), beside the
// parameter daemon's request server in this process, its 1000 clients configured through its
// console first (so that no address learning is part of the figure). Over UDP/IPv6 the load also
// runs against the grandmaster's negotiation stack alone: the port interface's sockets and
// receive thread, the frame analyser, the unicast port's node list and the negotiation, serving
// in a process of its own.
// The reflectors' loads: 2000 clients ask inside the IPv6 reflector's ranges (Announce 0, Sync and
// Delay_Resp -4), round after round, and then each sends one Delay_Req, which makes it a
// reflector node (in refl6 the packet engine then holds nothing of it) and which ptp4l takes as
// any other; ptp4l (unicast_listen 1) serves the same load in the same run. The load runs over
// UDP/IPv6 against refl6 and over UDP/IPv4 against refl4, whose receiver is paced (5 frames per
// 25 ms, 200 frames a second at most): there the load has fewer rounds, and its batches wait as
// long as the pacing takes to read them, so that every REQUEST is still answered. ptp4l runs
// slaveOnly there: as a master it would itself send the 2000 clients' Sync and Announce at the
// granted rates (some 66000 messages a second), which is the packet engine's work on the card and
// would swamp the figure; not a master, it grants and takes each Delay_Req without answering it.
// Each server runs in a network namespace of the run's own, the load generator in another,
// joined by a veth pair; nothing leaves them.
//
// Figures: the server's CPU time per REQUEST (all its threads, from the scheduler's own account),
// also without the CPU it spends idle over the same time (the grandmaster's 1 ms timer tick), its
// resident memory at the end, the GRANTs received; the grandmaster's figures also as ratios to
// those of ptp4l over the same family. With Delay_Reqs also the CPU time per Delay_Req that
// reached the server (the reflector's conversions) and its ratio to ptp4l's. For every load also
// the frames a second the server took in (REQUESTs and Delay_Reqs over the time they took), which
// for refl4 is the rate of its paced receive.
// Needs root (network namespaces) and ptp4l.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/card_root.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "paramdb/archive.h"
#include "paramdb/callbacks.h"
#include "paramdb/database.h"
#include "paramdb/descriptor.h"
#include "paramdb/server.h"
#include "paramdb/testing/in_process_paramd.h"
#include "platform/cmd.h"
#include "platform/codec.h"
#include "platform/fd.h"
#include "platform/fpga.h"
#include "ptpgm/negotiation.h"
#include "ptpgm/stack_build.h"
#include "ptpgm/testing/client_signaling.h"
#include "ptpgm/unicast_port.h"
#include "ptpgm/unicast_proto_link.h"
#include "ptpnet/port_itf.h"
#include "ptpnet/testing/fake_event_queue.h"
#include "ptpnet/udp6_transport.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"
#include "smoke.h"

namespace {

// A smoke run: fifty clients, one round, a short idle reading.
const unsigned kClients = card_bench::pick(1000u, 50u);
const unsigned kReflectorClients = card_bench::pick(2000u, 50u);
const unsigned kAddresses = std::max(kClients, kReflectorClients);
const int kRounds = card_bench::pick(10, 1);
// A round of 2000 clients takes 30 s at 200 frames a second: the first round creates the leases,
// the second renews them.
const int kPacedRounds = card_bench::pick(2, 1);
const auto kIdleReading = card_bench::pick(std::chrono::milliseconds(2000), std::chrono::milliseconds(200));

// An address family of the load: the server's address on eth2, each client's on load0 (all on
// one link), and how ptp4l is told to use it.
struct Family {
  int af;
  const char* serverAddress;
  const char* prefix;  // the link's prefix length, as ip takes it
  std::string (*clientAddress)(unsigned n);
  const char* ptp4lTransport;
};

const Family kIpv6{AF_INET6, "fd00:25::1", "/64",
                   [](unsigned n) {
                     char text[64];
                     std::snprintf(text, sizeof text, "fd00:25::1:%x", n + 1);
                     return std::string(text);
                   },
                   "UDPv6"};
const Family kIpv4{AF_INET, "10.25.0.1", "/16",
                   [](unsigned n) {
                     return "10.25." + std::to_string(1 + n / 250) + "." + std::to_string(1 + n % 250);
                   },
                   "UDPv4"};

// A family's socket address of a text address and port.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  SocketAddress(const Family& f, const std::string& text, std::uint16_t port) {
    if (f.af == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(port);
      ::inet_pton(AF_INET6, text.c_str(), &sa->sin6_addr);
      length = sizeof(sockaddr_in6);
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(port);
      ::inet_pton(AF_INET, text.c_str(), &sa->sin_addr);
      length = sizeof(sockaddr_in);
    }
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The two namespaces: the load generator's is the process's own (entered once), the server's is
// a named one that the servers are started in.
struct Network {
  std::string server = "gmload" + std::to_string(::getpid());
  std::string error;
  plat::UniqueFd original{::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)};

  Network() {
    if (::geteuid() != 0) {
      error = "needs root for network namespaces";
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      error = "cannot enter a network namespace";
      return;
    }
    std::string batch;
    for (const Family* f : {&kIpv6, &kIpv4}) {
      for (unsigned n = 0; n < kAddresses; ++n) {
        batch +=
            "addr add " + f->clientAddress(n) + f->prefix + " dev load0" + (f->af == AF_INET6 ? " nodad" : "") + "\n";
      }
    }
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"ip", "netns", "add", server},
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "load0", "type", "veth", "peer", "name", "eth2", "netns", server},
             {"ip", "link", "set", "load0", "up"},
             {"ip", "-n", server, "link", "set", "lo", "up"},
             {"ip", "-n", server, "-6", "addr", "add", std::string(kIpv6.serverAddress) + kIpv6.prefix, "dev", "eth2",
              "nodad"},
             {"ip", "-n", server, "-4", "addr", "add", std::string(kIpv4.serverAddress) + kIpv4.prefix, "dev", "eth2"},
             {"ip", "-n", server, "link", "set", "eth2", "up"},
         }) {
      if (!plat::run_command(args).ok()) {
        error = "cannot build the network: " + plat::command_text(args);
        return;
      }
    }
    plat::CommandSpec add;
    add.argv = {"ip", "-batch", "-"};
    add.input = batch;
    if (!plat::run_command(add).ok()) {
      error = "cannot add the client addresses";
      return;
    }
    // The server knows its clients' link address from the start: the kernel keeps at most 1024
    // learnt neighbours of each family (gc_thresh3), fewer than the reflectors' clients, and
    // answers to the rest would be dropped; permanent entries do not count against that bound.
    std::string mac;
    {
      plat::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      ifreq ifr{};
      std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "load0");
      if (fd && ::ioctl(fd.get(), SIOCGIFHWADDR, &ifr) == 0) {
        const auto* b = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
        char text[18];
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
        mac = text;
      }
    }
    for (const Family* f : {&kIpv6, &kIpv4}) {
      std::string neighbours;
      for (unsigned n = 0; n < kAddresses; ++n) {
        neighbours += "neigh add " + f->clientAddress(n) + " lladdr " + mac + " dev eth2 nud permanent\n";
      }
      plat::CommandSpec neigh;
      neigh.argv = {"ip", "-n", server, f->af == AF_INET6 ? "-6" : "-4", "-batch", "-"};
      neigh.input = neighbours;
      if (mac.empty() || !plat::run_command(neigh).ok()) {
        error = "cannot add the server's neighbour entries";
        return;
      }
    }
  }
  ~Network() {
    plat::run_command({"ip", "netns", "del", server});
    if (original) {
      ::setns(original.get(), CLONE_NEWNET);
    }
  }
};

Network& network() {
  static Network n;
  return n;
}

// What the clients ask for: a REQUEST of each type at its interval, each round; then, with
// delayReqs, one Delay_Req of each client. Each load has ptp4l's figures of its own.
struct RequestType {
  std::uint8_t type;
  std::int8_t interval;
};
struct Load {
  const Family& family;
  unsigned clients;
  RequestType types[3];
  bool delayReqs;
  const char* ptp4lSettings;  // further lines of ptp4l's [global] section
  int rounds;
  // The most frames a second the grandmaster's receiver takes in (0: not paced); a batch of the
  // load is given the time its frames take at that rate.
  unsigned pacedFramesPerSecond;
};
// Slow intervals, so that a server sending its own periodic messages, as ptp4l does, spends
// little on them meanwhile.
const Load kGrandmasterLoad6{kIpv6, kClients, {{11, 4}, {0, 7}, {9, 7}}, false, "", kRounds, 0};
const Load kGrandmasterLoad4{kIpv4, kClients, {{11, 4}, {0, 7}, {9, 7}}, false, "", kRounds, 0};
// The slowest intervals of the IPv6 reflector's ranges (Announce -3..0, Sync and Delay_Resp
// -7..-4); the IPv4 reflector grants them as well, with its receiver paced at 5 frames per 25 ms.
const Load kReflectorLoad{kIpv6, kReflectorClients, {{11, 0}, {0, -4}, {9, -4}}, true, "slaveOnly 1\n", kRounds, 0};
const Load kReflectorLoad4{kIpv4, kReflectorClients, {{11, 0}, {0, -4}, {9, -4}}, true, "slaveOnly 1\n", kPacedRounds,
                           200};

// One client: its socket on its own address of the family, port 320 (where the servers answer).
struct Clients {
  const Family& family;
  std::vector<plat::UniqueFd> sockets;
  explicit Clients(const Load& load) : family(load.family) {
    rlimit r{4096, 4096};
    ::setrlimit(RLIMIT_NOFILE, &r);
    for (unsigned n = 0; n < load.clients; ++n) {
      plat::UniqueFd fd(::socket(family.af, SOCK_DGRAM | SOCK_NONBLOCK, 0));
      const SocketAddress sa(family, family.clientAddress(n), 320);
      if (::bind(fd.get(), sa.get(), sa.length) != 0) {
        sockets.clear();
        return;
      }
      sockets.push_back(std::move(fd));
    }
  }
};

ptpgm::wire::ClockIdentity clientIdentity(unsigned n) {
  return {0x02, 0x5E, 0, 0, 0, 0, static_cast<std::uint8_t>((n + 1) >> 8), static_cast<std::uint8_t>(n + 1)};
}

std::vector<std::uint8_t> request(unsigned n, std::uint8_t type, std::int8_t interval, std::uint16_t sequenceId) {
  ptpgm::testing::ClientSignaling m;
  m.identity = clientIdentity(n);
  m.sequenceId = sequenceId;
  m.tlvs = {ptpgm::testing::requestTlv(type, interval, 60)};
  return m.bytes();
}

// Client n's unicast Delay_Req (44 bytes, to the event port).
std::vector<std::uint8_t> delayReq(unsigned n, std::uint16_t sequenceId) {
  ptpgm::wire::TimedMessage m;
  m.header.messageType = 1;
  m.header.messageLength = 44;
  m.header.flagField = {ptpgm::wire::kFlagUnicast, 0};
  m.header.source = {clientIdentity(n), 1};
  m.header.sequenceId = sequenceId;
  m.header.controlField = 1;
  m.header.logMessageInterval = ptpgm::wire::kLogIntervalUnused;
  std::vector<std::uint8_t> b(44);
  ptpgm::wire::encode_timed(m, false, b);
  return b;
}

// The bytes waiting in the server's sockets on a UDP port (its namespace's table, as the
// server process sees it).
std::size_t receiveQueue(pid_t server, const Family& family, std::uint16_t port) {
  std::ifstream in("/proc/" + std::to_string(server) + "/net/" + (family.af == AF_INET6 ? "udp6" : "udp"));
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  std::string line;
  std::getline(in, line);
  std::size_t bytes = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    std::string remote;
    std::string state;
    std::string queues;
    fields >> slot >> local >> remote >> state >> queues;
    const auto colon = queues.find(':');
    if (local.size() > 5 && local.compare(local.size() - 5, 5, suffix) == 0 && colon != std::string::npos) {
      bytes += std::stoul(queues.substr(colon + 1), nullptr, 16);
    }
  }
  return bytes;
}

// Sends every client's REQUESTs and counts the GRANTs. The load is closed-loop: a batch of
// clients asks, and the next batch asks once the answers are in (or after the batch's wait), so no
// receive buffer on either side overflows.
constexpr unsigned kBatch = 20;

// How long the server may take for a batch of frames: 200 ms, or, with a paced receiver, twice
// the time the pacing takes to read them.
std::chrono::milliseconds batchWait(const Load& load, std::size_t frames) {
  const std::chrono::milliseconds unpaced(200);
  if (load.pacedFramesPerSecond == 0) {
    return unpaced;
  }
  return std::max(unpaced, std::chrono::milliseconds(2 * 1000 * frames / load.pacedFramesPerSecond));
}
std::size_t runRound(Clients& c, const Load& load, std::uint16_t round) {
  const SocketAddress to(c.family, c.family.serverAddress, 320);
  std::size_t grants = 0;
  for (unsigned first = 0; first < load.clients; first += kBatch) {
    const unsigned last = std::min(load.clients, first + kBatch);
    std::vector<pollfd> polls;
    for (unsigned n = first; n < last; ++n) {
      for (const RequestType& t : load.types) {
        auto b = request(n, t.type, t.interval, round);
        ::sendto(c.sockets[n].get(), b.data(), b.size(), 0, to.get(), to.length);
      }
      polls.push_back({c.sockets[n].get(), POLLIN, 0});
    }
    std::size_t expected = (last - first) * 3;
    std::size_t got = 0;
    const auto end = std::chrono::steady_clock::now() + batchWait(load, expected);
    while (got < expected && std::chrono::steady_clock::now() < end) {
      if (::poll(polls.data(), polls.size(), 20) <= 0) {
        continue;
      }
      for (pollfd& p : polls) {
        if ((p.revents & POLLIN) == 0) {
          continue;
        }
        std::uint8_t buf[256];
        ssize_t n = 0;
        while ((n = ::recv(p.fd, buf, sizeof buf, 0)) > 0) {
          ptpgm::wire::GrantTlv g;
          if (ptpgm::testing::grantOf(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), g)) {
            ++got;
          }
        }
      }
    }
    grants += got;
  }
  return grants;
}

// Sends every client's Delay_Req, a batch at a time, the next batch once the server's event
// sockets hold none (or after the batch's wait).
void sendDelayReqs(Clients& c, const Load& load, pid_t server) {
  const SocketAddress to(c.family, c.family.serverAddress, 319);
  for (unsigned first = 0; first < load.clients; first += kBatch) {
    const unsigned last = std::min(load.clients, first + kBatch);
    for (unsigned n = first; n < last; ++n) {
      auto b = delayReq(n, 1);
      ::sendto(c.sockets[n].get(), b.data(), b.size(), 0, to.get(), to.length);
    }
    // Polled every millisecond: the figure's idle share grows with the time the Delay_Reqs take.
    const auto end = std::chrono::steady_clock::now() + batchWait(load, last - first);
    while (receiveQueue(server, c.family, 319) != 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// CPU time of every thread of the process, in nanoseconds.
std::uint64_t cpuNs(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t ns = 0;
    in >> ns;
    total += ns;
  }
  return total;
}

long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// The resident part of the FPGA window a grandmaster maps (the model file stands in for the
// card's device): memory the card's driver maps on the card too, so it is counted apart.
long fpgaWindowRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  bool window = false;
  long kb = 0;
  const std::string device = plat::fpga::kDevicePath;
  while (std::getline(in, line)) {
    // A mapping's line starts with its address range ("start-end perms ..."); the lines of its
    // figures that follow start with a name ("Rss:").
    const std::size_t space = line.find(' ');
    if (space != std::string::npos && line.find('-') < space) {
      window = line.size() >= device.size() && line.compare(line.size() - device.size(), device.size(), device) == 0;
    } else if (window && line.rfind("Rss:", 0) == 0) {
      kb += std::stol(line.substr(4));
    }
  }
  return kb;
}

// ---- The grandmaster's negotiation stack, serving in a child process ----------------------

class ServerLink : public ptpgm::UnicastProtoLink {
 public:
  void send(const PTP2_Message& msg, std::uint16_t ifIndex) override {
    PTP2_PortItf_T_send(portNumber(), &msg, ifIndex);
  }
  void injectCommandLine(const char*) override {}
  int reportedPortState() override { return 6; }
  void setReportedPortState(int) override {}
  bool standby() override { return false; }
  bool interfaceRateTlv() override { return false; }
  std::uint8_t linkSpeedCode() override { return 2; }
};

// The engine environment of the port; client addresses resolve at once (a stand-in for the
// address learning, whose cost is not part of this figure).
class ServerEnv : public ptpgm::UnicastEnv {
 public:
  ServerEnv() {
    PTP2_DefaultDS_T_init(&ds);
    ds.unicastNegotiation = 1;
    PTP2_CurrentDS_T_init(&current);
    PTP2_ParentDS_T_init(&parent, &ds);
  }
  PTP2_DefaultDS_T ds{};
  PTP2_CurrentDS_T current{};
  PTP2_ParentDS_T parent{};
  PTP2_TimePropertiesDS_T timeProperties{};
  ServerLink link;
  PTP2_DefaultDS_T* defaultDs() override { return &ds; }
  PTP2_CurrentDS_T* currentDs() override { return &current; }
  PTP2_ParentDS_T* parentDs() override { return &parent; }
  PTP2_TimePropertiesDS_T* timePropertiesDs() override { return &timeProperties; }
  ptpgm::ProtoLink* protoLink() override { return &link; }
  int getClientMac(std::uint16_t, ptpgm::ConstAddressSpan, std::uint8_t* mac, std::uint8_t* local) override {
    const std::uint8_t m[6] = {0x02, 0, 0, 0, 0, 0x10};
    std::memcpy(mac, m, 6);
    *local = 1;
    return 0;
  }
};

std::atomic<bool> serverStop{false};

[[noreturn]] void serveGrandmaster(const std::string& netns, int readyFd) {
  plat::UniqueFd ns(::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
  if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) {
    ::_exit(1);
  }
  ::signal(SIGTERM, [](int) { serverStop = true; });
  PTP2_Debug_setMask(0);
  ptp2::testing::FakeEventQueue daemon;
  daemon.ptpIface = "eth2";
  daemon.ifaces[1] = {true, "eth2", {}, 0, 0};
  ::inet_pton(AF_INET6, kIpv6.serverAddress, daemon.ifaces[1].ipv6.data());
  ptp2::ScopedDaemonApi stack(daemon);
  ptp2::net::Udp6Transport transport(ptpgm::kPortSlots);
  ptp2::net::PortItf portItf(transport, ptpgm::kReceivePacing);
  ptp2::StackBinding portBound({.port = &portItf});
  PTP2_PortItf_T_init();
  ServerEnv env;
  PTP2_UnicastPort_T* port = PTP2_UnicastPort_T_new(&env, 1);
  env.link.setPort(port);
  (void)!::write(readyFd, "r", 1);
  while (!serverStop) {
    if (auto ev = daemon.take(std::chrono::milliseconds(50))) {
      PTP2_UnicastPort_T_receiveUnicast(port, &ev->message, static_cast<std::uint16_t>(ev->id));
    }
  }
  ::_exit(0);
}

// ---- The runs ----------------------------------------------------------------------------

struct Figures {
  double cpuUsPerRequest = 0;
  double cpuUsPerRequestNet = 0;  // less the server's idle CPU over the same time
  double cpuUsPerDelayReq = 0;
  double cpuUsPerDelayReqNet = 0;
  double rssKb = 0;
  double fpgaRssKb = 0;  // of rssKb, the FPGA window's
};
// ptp4l's figures of each load, measured before the grandmaster's.
std::map<const Load*, Figures> ptp4lFigures;

// Whether the server has come to rest: its event sockets hold nothing and it spends no more than
// 1 ms of CPU time in 100 ms (its idle work is well below that); false after 30 s.
bool settled(pid_t server, const Family& family) {
  return kit::wait_until(
      [&] {
        if (receiveQueue(server, family, 319) != 0) {
          return false;
        }
        const std::uint64_t before = cpuNs(server);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return cpuNs(server) - before <= 1'000'000;
      },
      30000);
}

// The load's rounds of REQUESTs, then its Delay_Reqs, whose figure is taken once the server has
// settled (a reflector's conversions run on its dispatcher after the frames are read).
void measure(benchmark::State& state, const Load& load, pid_t server, Figures& out) {
  Clients clients(load);
  if (clients.sockets.size() != load.clients) {
    state.SkipWithError("cannot bind the client sockets");
    return;
  }
  // What the server spends with nothing to do (its periodic work), per second, so that the
  // figure can also be given without it.
  const auto idleStart = std::chrono::steady_clock::now();
  const std::uint64_t idleBefore = cpuNs(server);
  std::this_thread::sleep_for(kIdleReading);
  const double idleNsPerSecond = static_cast<double>(cpuNs(server) - idleBefore) /
                                 std::chrono::duration<double>(std::chrono::steady_clock::now() - idleStart).count();

  std::size_t grants = 0;
  std::uint64_t cpu = 0;
  std::uint64_t delayReqCpu = 0;
  double seconds = 0;
  double delayReqSeconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t before = cpuNs(server);
    for (int r = 0; r < load.rounds; ++r) {
      grants += runRound(clients, load, static_cast<std::uint16_t>(r));
    }
    cpu += cpuNs(server) - before;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (load.delayReqs) {
      const auto delayStart = std::chrono::steady_clock::now();
      const std::uint64_t delayBefore = cpuNs(server);
      sendDelayReqs(clients, load, server);
      if (!settled(server, load.family)) {
        state.SkipWithError("the server did not settle after the Delay_Reqs");
        return;
      }
      delayReqCpu += cpuNs(server) - delayBefore;
      delayReqSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - delayStart).count();
    }
  }
  const double requests = static_cast<double>(state.iterations()) * load.rounds * load.clients * 3;
  out.cpuUsPerRequest = static_cast<double>(cpu) / 1000.0 / requests;
  out.cpuUsPerRequestNet = std::max(0.0, static_cast<double>(cpu) - idleNsPerSecond * seconds) / 1000.0 / requests;
  out.rssKb = static_cast<double>(rssKb(server));
  out.fpgaRssKb = static_cast<double>(fpgaWindowRssKb(server));
  state.counters["cpu_us_per_request"] = out.cpuUsPerRequest;
  state.counters["cpu_us_per_request_net"] = out.cpuUsPerRequestNet;
  state.counters["idle_cpu_ms_per_s"] = idleNsPerSecond / 1e6;
  state.counters["rss_kB"] = out.rssKb;
  state.counters["rss_fpga_kB"] = out.fpgaRssKb;
  state.counters["grants_per_request"] = static_cast<double>(grants) / requests;
  // A server that falls behind answers fewer requests than it was sent: its CPU per answer.
  state.counters["cpu_us_per_grant"] =
      grants > 0 ? static_cast<double>(cpu) / 1000.0 / static_cast<double>(grants) : 0.0;
  state.counters["frames_per_s"] = requests / seconds;
  if (load.delayReqs) {
    const double delayReqs = static_cast<double>(state.iterations()) * load.clients;
    state.counters["frames_per_s"] = (requests + delayReqs) / (seconds + delayReqSeconds);
    out.cpuUsPerDelayReq = static_cast<double>(delayReqCpu) / 1000.0 / delayReqs;
    out.cpuUsPerDelayReqNet =
        std::max(0.0, static_cast<double>(delayReqCpu) - idleNsPerSecond * delayReqSeconds) / 1000.0 / delayReqs;
    state.counters["cpu_us_per_delay_req"] = out.cpuUsPerDelayReq;
    state.counters["cpu_us_per_delay_req_net"] = out.cpuUsPerDelayReqNet;
  }
}

// The grandmaster's figures beside ptp4l's under the same load.
void compare(benchmark::State& state, const Load& load, const Figures& gm) {
  const Figures& ptp4l = ptp4lFigures[&load];
  if (ptp4l.cpuUsPerRequest > 0) {
    state.counters["cpu_vs_ptp4l"] = gm.cpuUsPerRequest / ptp4l.cpuUsPerRequest;
    state.counters["rss_vs_ptp4l"] = gm.rssKb / ptp4l.rssKb;
    // The goal: no more than ptp4l's plus the window the card's driver maps.
    state.counters["rss_less_fpga_vs_ptp4l"] = (gm.rssKb - gm.fpgaRssKb) / ptp4l.rssKb;
  }
  if (ptp4l.cpuUsPerRequestNet > 0) {
    state.counters["cpu_net_vs_ptp4l"] = gm.cpuUsPerRequestNet / ptp4l.cpuUsPerRequestNet;
  }
  if (ptp4l.cpuUsPerDelayReq > 0) {
    state.counters["cpu_delay_req_vs_ptp4l"] = gm.cpuUsPerDelayReq / ptp4l.cpuUsPerDelayReq;
  }
  if (ptp4l.cpuUsPerDelayReqNet > 0) {
    state.counters["cpu_delay_req_net_vs_ptp4l"] = gm.cpuUsPerDelayReqNet / ptp4l.cpuUsPerDelayReqNet;
  }
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

void BM_Ptp4lReference(benchmark::State& state, const Load& load) {
  const Family& family = load.family;
  Network& net = network();
  if (!net.error.empty()) {
    state.SkipWithError(net.error.c_str());
    return;
  }
  char dir[] = "/tmp/gmload-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string cfg = std::string(dir) + "/ptp4l.cfg";
  std::ofstream(cfg) << "[global]\nnetwork_transport " << family.ptp4lTransport
                     << "\ntime_stamping software\nfree_running 1\n"
                        "unicast_listen 1\nlogging_level 3\nuds_address "
                     << dir << "/ptp4l.uds\n"
                     << load.ptp4lSettings;
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("ip", "ip", "netns", "exec", net.server.c_str(), "ptp4l", "-f", cfg.c_str(), "-i", "eth2", nullptr);
    ::_exit(127);
  }
  // ptp4l opens its management socket once its clock and port are set up.
  const std::string uds = std::string(dir) + "/ptp4l.uds";
  if (!kit::wait_until([&] { return std::filesystem::exists(uds); }, 10000)) {
    stop(pid);
    std::filesystem::remove_all(dir);
    state.SkipWithError("ptp4l did not start");
    return;
  }
  measure(state, load, pid, ptp4lFigures[&load]);
  stop(pid);
  std::filesystem::remove_all(dir);
}

// ---- The grandmaster programs ------------------------------------------------------------

// The card's live values (rows the parameter daemon computes when asked): a plain card, engine 0
// on eth2, active.
const std::map<int, std::string> kPlainCard = {
    {1057, "0"}, {1047, "2"}, {1058, "0"}, {1006, "0"},
    {2038, "0"}, {2037, "1"}, {1096, "0"}, {1198, "6,33,25600,32,1,1,1,1"},
    {1067, "2"},
};

using paramdb::testing::InProcessParamd;
constexpr InProcessParamd::Row kLiveRows[] = {
    {"istate_read_effective_card_id", 1057},    {"istate_read_ptp_port", 1047},
    {"istate_read_active_packet_engine", 1058}, {"istate_read_ioc_standby", 1006},
    {"istate_read_holdover_time", 2038},        {"istate_read_oscillator_type", 2037},
    {"istate_read_shifted_ptp_dscp", 1096},     {"istate_read_ptp_ovrd_config_items", 1198},
    {"istate_read_curr_link_speed", 1067},      {"istate_read_current_ip_config", 1094},
};
constexpr InProcessParamd::Row kStoredRows[] = {
    {"istate_read_leap_sec", 1000},
    {"istate_read_ptp_max_clients", 1023},
    {"clock_id_from_mac", 1025},
    {"istate_read_current_timescale", 1060},
    {"istate_read_ptp_reflector_vlanid", 1160},
    {"istate_read_ptp_unicast_lease_extension", 1163},
    {"istate_read_current_ipv6_vlan_config", 1183},
    {"istate_read_ptp_padded_frame", 1158},
    {"istate_read_ptp_reflector_client_timeout", 1159},
    {"istate_read_ptp_reflector_announce_int", 1161},
    {"istate_read_ptp_reflector_sync_delay_int", 1162},
};

// The parameter daemon's request server in this process, with the card's configuration: the
// port's addresses fd00:25::1/64 and (a live row) 10.25.0.1/16, Unicast addressing and up to
// maxClients clients. The parameter takes at most 1500; a reflector serves up to 2005 once the
// management request of maximum clients raises its limit, which a higher maxClients stands in
// for: the row is then answered as a live one.
constexpr unsigned kHighestParamMaxClients = 1500;
struct ParamDaemon {
  std::vector<InProcessParamd::Row> live{std::begin(kLiveRows), std::end(kLiveRows)};
  std::vector<InProcessParamd::Row> stored;
  std::map<int, std::string> values = ipv4Card();
  std::unique_ptr<InProcessParamd> paramd;
  bool ok = false;
  explicit ParamDaemon(unsigned maxClients) {
    std::string lines =
        "1178\t0\t0\t0\tFD000025000000000000000000000001,64,"
        "00000000000000000000000000000000\n";
    for (const InProcessParamd::Row& r : kStoredRows) {
      if (r.id == 1023 && maxClients > kHighestParamMaxClients) {
        live.push_back(r);
        values[1023] = std::to_string(maxClients);
      } else {
        stored.push_back(r);
      }
    }
    if (maxClients <= kHighestParamMaxClients) {
      lines += "1023\t0\t0\t0\t" + std::to_string(maxClients) + "\n";
    }
    paramd = std::make_unique<InProcessParamd>(live, stored, values);
    ok = paramd->started() && paramd->configure(lines) == paramdb::kConfigLoaded;
  }
  static std::map<int, std::string> ipv4Card() {
    std::map<int, std::string> values = kPlainCard;
    values[1094] = std::string(kIpv4.serverAddress) + ",255.255.0.0,0.0.0.0";
    return values;
  }
};

// The client's clock identity as the load generator's REQUESTs carry it.
std::string clientIdentityText(unsigned n) {
  char text[32];
  std::snprintf(text, sizeof text, "02:5e:00:00:00:00:%02x:%02x", (n + 1) >> 8, (n + 1) & 0xFF);
  return text;
}

// The node print's lines that show a reflector node.
std::size_t reflectorNodes(const std::string& log) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = log.find(" Reflector: TRUE", at)) != std::string::npos; ++at) {
    ++n;
  }
  return n;
}

// A grandmaster program under a load, its clients configured through its console first. Under
// a load with Delay_Reqs (the reflector) every client's Delay_Req must have made it a reflector
// node, as the console's node list shows after the run.
void BM_Grandmaster(benchmark::State& state, const Load& load, const char* name, unsigned maxClients) {
  const Family& family = load.family;
  Network& net = network();
  if (!net.error.empty()) {
    state.SkipWithError(net.error.c_str());
    return;
  }
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
  if (!std::filesystem::exists(program)) {
    state.SkipWithError("the grandmaster is not built beside the benchmark");
    return;
  }
  kit::ScopedCardRoot root;
  std::filesystem::create_directories(root.path() + "/dev");
  ParamDaemon params(maxClients);
  if (!params.ok) {
    state.SkipWithError("the parameter daemon's server did not start");
    return;
  }
  const std::string console = root.path() + "/console";
  ::mkfifo(console.c_str(), 0600);
  kit::ChildProgram gm;
  gm.start({"/usr/sbin/ip", "netns", "exec", net.server, "/bin/sh", "-c", "exec \"$0\" \"$@\" < " + console,
            program.string(), "-d"},
           {{"CARD_ROOT", root.path()}}, root.path() + "/gm.log");
  int fd = -1;
  kit::wait_until([&] { return (fd = ::open(console.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 30000);
  plat::UniqueFd consoleFd(fd);
  if (!consoleFd || !gm.wait_for_log("Dispatcher is ready", 30000)) {
    state.SkipWithError("the grandmaster did not start");
    return;
  }
  ::fcntl(consoleFd.get(), F_SETFL, 0);
  for (unsigned n = 0; n < load.clients; ++n) {
    const std::string line = "s " + clientIdentityText(n) + " a " + family.clientAddress(n) + " v 0 y\n";
    (void)!::write(consoleFd.get(), line.data(), line.size());
  }
  // The console's lines are carried out in order on the dispatcher: once the time that the last
  // line asks for is printed, every client is known and the console's work is done (a reply to
  // the last client alone can come before its line is read, and the idle reading would then
  // count the rest of the console's work).
  const std::string timeLine = "t\n";
  (void)!::write(consoleFd.get(), timeLine.data(), timeLine.size());
  if (!gm.wait_for_log("*** Current Time ***", 90000)) {
    state.SkipWithError("the grandmaster did not carry out its console lines");
    return;
  }
  {
    Clients probe(load);
    bool known = false;
    const SocketAddress to(family, family.serverAddress, 320);
    // A minute of tries: a loaded machine may keep the daemon from its first answers for long.
    for (int i = 0; i < 300 && !known && !probe.sockets.empty(); ++i) {
      auto b = request(load.clients - 1, load.types[0].type, load.types[0].interval, 0);
      ::sendto(probe.sockets.back().get(), b.data(), b.size(), 0, to.get(), to.length);
      pollfd p{probe.sockets.back().get(), POLLIN, 0};
      known = ::poll(&p, 1, 200) == 1;
    }
    if (!known) {
      state.SkipWithError("the grandmaster did not take its clients");
      return;
    }
  }
  Figures figures;
  measure(state, load, gm.pid(), figures);
  if (load.delayReqs) {
    (void)!::write(consoleFd.get(), "s\n", 2);
    std::size_t converted = 0;
    kit::wait_until([&] { return (converted = reflectorNodes(gm.log())) >= load.clients; }, 30000);
    state.counters["reflector_nodes"] = static_cast<double>(converted);
    if (converted != load.clients) {
      state.SkipWithError("not every client became a reflector node");
    }
  }
  gm.stop();
  compare(state, load, figures);
}

// Each family's reference before its grandmaster.
BENCHMARK_CAPTURE(BM_Ptp4lReference, udp6, kGrandmasterLoad6)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Grandmaster, ucgm6, kGrandmasterLoad6, "ucgm6", 1005u)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_GrandmasterNegotiation(benchmark::State& state) {
  Network& net = network();
  if (!net.error.empty()) {
    state.SkipWithError(net.error.c_str());
    return;
  }
  int ready[2];
  if (::pipe(ready) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    serveGrandmaster(net.server, ready[1]);
  }
  ::close(ready[1]);
  char c = 0;
  pollfd p{ready[0], POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1 || ::read(ready[0], &c, 1) != 1) {
    ::close(ready[0]);
    stop(pid);
    state.SkipWithError("the grandmaster's stack did not start");
    return;
  }
  ::close(ready[0]);
  Figures gm;
  measure(state, kGrandmasterLoad6, pid, gm);
  stop(pid);
  compare(state, kGrandmasterLoad6, gm);
}
BENCHMARK(BM_GrandmasterNegotiation)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ptp4lReference, udp4, kGrandmasterLoad4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Grandmaster, ucgm4, kGrandmasterLoad4, "ucgm4", 1005u)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The reflectors' loads: ptp4l, then refl6 (clients up to 2005); over UDP/IPv4 ptp4l, then refl4.
BENCHMARK_CAPTURE(BM_Ptp4lReference, reflector, kReflectorLoad)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Grandmaster, refl6, kReflectorLoad, "refl6", 2005u)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Ptp4lReference, reflector4, kReflectorLoad4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Grandmaster, refl4, kReflectorLoad4, "refl4", 2005u)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

CARD_BENCH_MAIN_WITH_NAMESPACES();
