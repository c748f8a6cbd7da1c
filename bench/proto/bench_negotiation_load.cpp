// Unicast negotiation under load, over real UDP/IPv6 sockets: 1000 clients, each on its own
// address, ask for Announce, Sync and Delay_Resp, round after round (the first round creates the
// leases, the others renew them). The same load runs against ptp4l (linuxptp, unicast_listen 1,
// free_running 1) as the reference, in the same run, and against the grandmaster's negotiation
// stack: the port interface's sockets and receive thread, the frame analyser, the unicast port's
// node list and the negotiation, serving in a process of its own with the packet engine idle.
// Each server runs in a network namespace of the run's own, the load generator in another,
// joined by a veth pair; nothing leaves them.
//
// Figures: the server's CPU time per REQUEST (all its threads, from the scheduler's own account),
// its resident memory at the end, the GRANTs received; the grandmaster's figures also as ratios
// to ptp4l's. Needs root (network namespaces) and ptp4l.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cmd.h"
#include "platform/codec.h"
#include "platform/fd.h"
#include "ptpgm/negotiation.h"
#include "ptpgm/unicast_port.h"
#include "ptpgm/unicast_proto_link.h"
#include "ptpnet/port_itf.h"
#include "ptpnet/testing/fake_event_queue.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"

namespace {

constexpr unsigned kClients = 1000;
constexpr int kRounds = 10;
constexpr const char* kServerAddress = "fd00:25::1";

std::string clientAddress(unsigned n) {
  char text[64];
  std::snprintf(text, sizeof text, "fd00:25::1:%x", n + 1);
  return text;
}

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
    for (unsigned n = 0; n < kClients; ++n) {
      batch += "addr add " + clientAddress(n) + "/64 dev load0 nodad\n";
    }
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"ip", "netns", "add", server},
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "load0", "type", "veth", "peer", "name", "eth2", "netns", server},
             {"ip", "link", "set", "load0", "up"},
             {"ip", "-n", server, "link", "set", "lo", "up"},
             {"ip", "-n", server, "-6", "addr", "add", std::string(kServerAddress) + "/64", "dev", "eth2", "nodad"},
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

// One client: its socket on its own address, port 320 (where the servers answer).
struct Clients {
  std::vector<plat::UniqueFd> sockets;
  Clients() {
    rlimit r{4096, 4096};
    ::setrlimit(RLIMIT_NOFILE, &r);
    for (unsigned n = 0; n < kClients; ++n) {
      plat::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0));
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(320);
      ::inet_pton(AF_INET6, clientAddress(n).c_str(), &sa.sin6_addr);
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        sockets.clear();
        return;
      }
      sockets.push_back(std::move(fd));
    }
  }
};

std::vector<std::uint8_t> request(unsigned n, std::uint8_t type, std::int8_t interval, std::uint16_t sequenceId) {
  std::vector<std::uint8_t> b(54, 0);
  b[0] = 0x0C;
  b[1] = 0x02;
  plat::put_be16(&b[2], 54);
  b[6] = 0x04;
  b[20] = 0x02;
  b[21] = 0x5E;
  plat::put_be16(&b[26], static_cast<std::uint16_t>(n + 1));
  plat::put_be16(&b[28], 1);
  plat::put_be16(&b[30], sequenceId);
  b[32] = 5;
  b[33] = 0x7F;
  std::memset(&b[34], 0xFF, 10);
  const std::uint8_t tlv[10] = {0x00, 0x04, 0x00, 0x06, static_cast<std::uint8_t>(type << 4),
                                static_cast<std::uint8_t>(interval), 0, 0, 0, 60};
  std::memcpy(&b[44], tlv, sizeof tlv);
  return b;
}

// Sends every client's three REQUESTs (slow intervals, so that a server sending its own
// periodic messages, as ptp4l does, spends little on them meanwhile) and counts the GRANTs. The
// load is closed-loop: a batch of clients asks, and the next batch asks once the answers are in
// (or after 200 ms), so no receive buffer on either side overflows.
std::size_t runRound(Clients& c, std::uint16_t round) {
  constexpr unsigned kBatch = 20;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(320);
  ::inet_pton(AF_INET6, kServerAddress, &to.sin6_addr);
  struct Type {
    std::uint8_t type;
    std::int8_t interval;
  };
  const Type types[3] = {{11, 4}, {0, 7}, {9, 7}};
  std::size_t grants = 0;
  for (unsigned first = 0; first < kClients; first += kBatch) {
    const unsigned last = std::min(kClients, first + kBatch);
    std::vector<pollfd> polls;
    for (unsigned n = first; n < last; ++n) {
      for (const Type& t : types) {
        auto b = request(n, t.type, t.interval, round);
        ::sendto(c.sockets[n].get(), b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      polls.push_back({c.sockets[n].get(), POLLIN, 0});
    }
    std::size_t expected = (last - first) * 3;
    std::size_t got = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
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
          if (n >= 56 && (buf[0] & 0x0F) == 12 && plat::get_be16(&buf[44]) == 0x0005) {
            ++got;
          }
        }
      }
    }
    grants += got;
  }
  return grants;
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

// ---- The grandmaster's negotiation stack, serving in a child process ----------------------

class ServerLink : public ptpgm::UnicastProtoLink {
 public:
  void send(const PTP2_Message& msg, std::uint16_t ifIndex) override { PTP2_PortItf_T_send(portNumber(), &msg, ifIndex); }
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
  int getClientMac(std::uint16_t, const std::uint8_t*, std::uint8_t* mac, std::uint8_t* local) override {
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
  ptp2::resetClockItf();
  PTP2_Debug_setMask(0);
  ptp2::testing::FakeEventQueue daemon;
  daemon.ptpIface = "eth2";
  daemon.ifaces[1] = {true, "eth2", {}, 0, 0};
  ::inet_pton(AF_INET6, kServerAddress, daemon.ifaces[1].ipv6.data());
  ptp2::setDaemonApi(&daemon);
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
  double rssKb = 0;
};
Figures ptp4lFigures;

void measure(benchmark::State& state, pid_t server, Figures& out) {
  Clients clients;
  if (clients.sockets.size() != kClients) {
    state.SkipWithError("cannot bind the client sockets");
    return;
  }
  std::size_t grants = 0;
  std::uint64_t cpu = 0;
  for (auto _ : state) {
    const std::uint64_t before = cpuNs(server);
    for (int r = 0; r < kRounds; ++r) {
      grants += runRound(clients, static_cast<std::uint16_t>(r));
    }
    cpu += cpuNs(server) - before;
  }
  const double requests = static_cast<double>(state.iterations()) * kRounds * kClients * 3;
  out.cpuUsPerRequest = static_cast<double>(cpu) / 1000.0 / requests;
  out.rssKb = static_cast<double>(rssKb(server));
  state.counters["cpu_us_per_request"] = out.cpuUsPerRequest;
  state.counters["rss_kB"] = out.rssKb;
  state.counters["grants_per_request"] = static_cast<double>(grants) / requests;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

void BM_Ptp4lReference(benchmark::State& state) {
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
  std::ofstream(cfg) << "[global]\nnetwork_transport UDPv6\ntime_stamping software\nfree_running 1\n"
                        "unicast_listen 1\nlogging_level 3\nuds_address " << dir << "/ptp4l.uds\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("ip", "ip", "netns", "exec", net.server.c_str(), "ptp4l", "-f", cfg.c_str(), "-i", "eth2", nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // ptp4l opens its port
  measure(state, pid, ptp4lFigures);
  stop(pid);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Ptp4lReference)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  measure(state, pid, gm);
  stop(pid);
  if (ptp4lFigures.cpuUsPerRequest > 0) {
    state.counters["cpu_vs_ptp4l"] = gm.cpuUsPerRequest / ptp4lFigures.cpuUsPerRequest;
    state.counters["rss_vs_ptp4l"] = gm.rssKb / ptp4lFigures.rssKb;
  }
}
BENCHMARK(BM_GrandmasterNegotiation)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
