// ntpsrv4's probe path: its CPU per reply line, from the probe socket's receive to the line handed
// to the card-communication daemon, in one run beside two floors of the same replies:
//   - a bare receive (this program: a UDP/IPv4 socket on the same address and port 123 with the
//     kernel's receive times, each reply read with recvmsg and nothing else done with it);
//   - chronyd as a client of the same server at the same rate (minpoll and maxpoll -6): its CPU
//     per reply it takes.
// The server is chronyd (local stratum 1, never adjusting the clock) at 10.77.0.2 in a namespace
// of its own; the probe's side is this program's own namespace (eth2, 10.77.0.1). The requests of
// the probe and bare windows are what the packet engine sends for the probe: NTP client requests
// from 10.77.0.1 port 123, one each 1/64 s (probe interval -6), written here through a raw socket
// because the probe socket holds that port. The card-communication daemon is an in-process fake.
// Each iteration is one window of each, one after the other:
//   probe_us_per_reply      the probe path's receiver thread CPU / the lines it handed on
//   bare_us_per_reply       the bare receiver thread's CPU / the replies it read
//   chronyd_us_per_sample   the chronyd client's CPU (all its threads) / the replies it received
//   x_bare, x_chronyd       probe_us_per_reply over each floor
// Root only (network namespaces); it ends in an error otherwise.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "cpu_time.h"
#include "fakes/cardlinkd.h"
#include "kit/card_root.h"
#include "kit/netns.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "ntp/ipv4_probe_path.h"
#include "platform/codec.h"
#include "platform/fd.h"
#include "smoke.h"

namespace {

using card_bench::named_thread_cpu_ns;
using card_bench::process_cpu_ns;

constexpr const char* kOwn = "10.77.0.1";
constexpr const char* kServer = "10.77.0.2";
constexpr int kRequestsPerSecond = 64;  // probe interval -6
constexpr std::uint32_t kNtpEpochOffset = 2208988800u;
constexpr std::size_t kNtpBytes = 48;
constexpr std::size_t kRecordText = 5;  // a probe record's text follows the request's 5 bytes

// UDP datagrams delivered in the calling thread's namespace (the Udp InDatagrams counter).
std::int64_t udp_in_datagrams() {
  std::ifstream in("/proc/thread-self/net/snmp");
  std::string header;
  std::string values;
  while (std::getline(in, header) && std::getline(in, values)) {
    if (header.rfind("Udp:", 0) != 0) {
      continue;
    }
    std::istringstream names(header);
    std::istringstream numbers(values);
    std::string name;
    std::string number;
    while (names >> name && numbers >> number) {
      if (name == "InDatagrams") {
        return std::stoll(number);
      }
    }
  }
  return -1;
}

// The packet engine's side of the probe: NTP client requests from the port's address and port 123,
// each with a newer transmit time, written with their IPv4 and UDP headers.
class RequestSender {
 public:
  bool open() {
    fd_.reset(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
    return static_cast<bool>(fd_);
  }
  // Sends count requests at kRequestsPerSecond.
  void run(int count) {
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < count; ++i) {
      sendOne();
      next.tv_nsec += 1'000'000'000 / kRequestsPerSecond;
      if (next.tv_nsec >= 1'000'000'000) {
        next.tv_nsec -= 1'000'000'000;
        ++next.tv_sec;
      }
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
      }
    }
  }
  void sendOne() {
    std::array<std::uint8_t, 20 + 8 + kNtpBytes> frame{};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const auto fraction =
        static_cast<std::uint32_t>((static_cast<std::uint64_t>(now.tv_nsec) << 32) / 1'000'000'000u) + ++sequence_;
    plat::BeWriter w(frame);
    // IPv4: the kernel fills in the length, the identification and the checksum.
    w.u8(0x45).u8(0).u16(0).u16(0).u16(0x4000).u8(64).u8(IPPROTO_UDP).u16(0);
    w.u32(ntohl(own_.s_addr)).u32(ntohl(server_.s_addr));
    // UDP from and to port 123, no checksum (allowed over IPv4).
    w.u16(123).u16(123).u16(static_cast<std::uint16_t>(8 + kNtpBytes)).u16(0);
    // NTP version 4, client mode, poll -6; the transmit time last.
    w.u8(0x23).u8(0).u8(0xFA).u8(0xEC);
    w.zeros(kNtpBytes - 12);
    w.u32(static_cast<std::uint32_t>(now.tv_sec) + kNtpEpochOffset).u32(fraction);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = server_;
    (void)::sendto(fd_.get(), frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  RequestSender() {
    (void)::inet_pton(AF_INET, kOwn, &own_);
    (void)::inet_pton(AF_INET, kServer, &server_);
  }

 private:
  plat::UniqueFd fd_;
  in_addr own_{};
  in_addr server_{};
  std::uint32_t sequence_ = 0;
};

// The floor: the same replies read with their kernel receive times and nothing else, by a thread
// named "bare-receiver".
class BareReceiver {
 public:
  ~BareReceiver() { stop(); }
  bool start() {
    fd_ = kit::bound_udp4_socket(kOwn, 123);
    const int on = 1;
    if (!fd_ || ::setsockopt(fd_.get(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) != 0) {
      return false;
    }
    stop_ = false;
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "bare-receiver");
      while (!stop_.load()) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
          read();
        }
      }
    });
    return true;
  }
  void stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    fd_.reset();
  }
  std::int64_t replies() const { return replies_.load(); }

 private:
  void read() {
    std::array<std::uint8_t, 1000> buffer{};
    sockaddr_in from{};
    alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(timeval))> control{};
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    if (::recvmsg(fd_.get(), &msg, 0) >= static_cast<ssize_t>(kNtpBytes) && CMSG_FIRSTHDR(&msg) != nullptr) {
      ++replies_;
    }
  }

  plat::UniqueFd fd_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> replies_{0};
};

struct Rig {
  kit::ScopedCardRoot root;
  std::unique_ptr<kit::Ipv4PeerNetns> net;
  fake::CardLinkBridge bridge;
  std::unique_ptr<fake::FakeCardLinkd> link;
  kit::ChildProgram server;
  kit::ChildProgram client;
  RequestSender sender;
  ntp::NtpServiceState state;
  std::string failure;
  std::string chrony;

  bool fail(const std::string& why) {
    failure = why;
    return false;
  }

  bool start() {
    net = std::make_unique<kit::Ipv4PeerNetns>();
    if (!net->ok()) {
      return fail(net->reason());
    }
    chrony = root.path() + "/chrony";
    std::filesystem::create_directories(chrony);
    ::chmod(chrony.c_str(), 0700);
    std::ofstream(chrony + "/server.conf")
        << "local stratum 1\nallow 10.77.0.0/24\nbindaddress " << kServer << "\ncmdport 0\nbindcmdaddress " << chrony
        << "/server.sock\npidfile " << chrony << "/server.pid\n";
    std::ofstream(chrony + "/client.conf")
        << "server " << kServer << " minpoll -6 maxpoll -6\nport 0\ncmdport 0\n"
        << "bindcmdaddress " << chrony << "/client.sock\npidfile " << chrony << "/client.pid\n";
    link = std::make_unique<fake::FakeCardLinkd>(bridge, fake::kCardIoc1, root.path());
    if (!link->start() || !sender.open()) {
      return fail("the card-communication fake or the raw socket of the requests");
    }
    if (!server.start({kit::find_program("ip"), "netns", "exec", net->far(), kit::find_program("chronyd"), "-x", "-u",
                       "root", "-d", "-f", chrony + "/server.conf"},
                      {}, chrony + "/server.out")) {
      return fail("chronyd (server) did not start");
    }
    state.ntpMode = ntp::kNtpModeClient;
    state.probeFlowControl = 1;
    state.streamCompact = 1;
    ntp::NtpPortRecord& p = state.ports[0];
    std::strcpy(p.ifaceName.data(), "eth2");
    for (auto [field, text] : {std::pair{&p.ipv6Address, kOwn}, std::pair{&p.netmask, "255.255.255.0"},
                               std::pair{&p.gateway, "10.77.0.254"}, std::pair{&p.probeServer, kServer}}) {
      field->fill(0);
      if (!ntp::parseDottedQuad(text, ntp::ipv4Of(*field))) {
        return fail(std::string("address ") + text);
      }
    }
    return true;
  }

  // The lines that reached the card-communication fake since it was cleared.
  std::int64_t lines() const {
    std::int64_t n = 0;
    for (const fake::Bytes& r : link->requests()) {
      n += r.size() > kRecordText + 2 && r[kRecordText] == 'N' && r[kRecordText + 1] == ',' ? 1 : 0;
    }
    return n;
  }

  ~Rig() {
    client.stop();
    server.stop();
    if (link) {
      link->stop();
    }
    net.reset();
  }
};

void BM_NtpProbePerReply(benchmark::State& state) {
  Rig rig;
  if (!rig.start()) {
    state.SkipWithError(rig.failure.c_str());
    return;
  }
  const int requests = card_bench::pick(5 * kRequestsPerSecond, kRequestsPerSecond / 2);
  std::int64_t probeLines = 0;
  std::int64_t bareReplies = 0;
  std::int64_t chronydSamples = 0;
  std::int64_t probeNs = 0;
  std::int64_t bareNs = 0;
  std::int64_t chronydNs = 0;
  for (auto _ : state) {
    {
      // The probe path, once the server answers it.
      ntp::Ipv4ProbePath path(rig.state, svc::realIpv4NetSystem(), ntp::cardLinkForward());
      if (path.portItfInit() != 0) {
        state.SkipWithError("the probe path did not open");
        return;
      }
      if (!kit::wait_until(
              [&] {
                rig.sender.sendOne();
                return rig.lines() > 0;
              },
              20000)) {
        state.SkipWithError(
            ("chronyd did not answer the probe: " + kit::read_file(rig.chrony + "/server.out")).c_str());
        return;
      }
      // The warm-up's last answers arrive within a request's interval.
      std::this_thread::sleep_for(std::chrono::milliseconds(2000 / kRequestsPerSecond));
      rig.link->clear_requests();
      const std::int64_t cpu0 = named_thread_cpu_ns("ntp-receiver");
      rig.sender.run(requests);
      (void)kit::wait_until([&] { return rig.lines() >= requests; }, 1000);
      probeNs += named_thread_cpu_ns("ntp-receiver") - cpu0;
      probeLines += rig.lines();
      path.portItfClose();
    }
    {
      BareReceiver bare;
      if (!bare.start()) {
        state.SkipWithError("the bare receiver's socket");
        return;
      }
      const std::int64_t cpu0 = named_thread_cpu_ns("bare-receiver");
      rig.sender.run(requests);
      (void)kit::wait_until([&] { return bare.replies() >= requests; }, 1000);
      bareNs += named_thread_cpu_ns("bare-receiver") - cpu0;
      bareReplies += bare.replies();
    }
    {
      // chronyd polling the same server, once its replies flow.
      if (!rig.client.start({kit::find_program("chronyd"), "-x", "-u", "root", "-d", "-f", rig.chrony + "/client.conf"},
                            {}, rig.chrony + "/client.out")) {
        state.SkipWithError("chronyd (client) did not start");
        return;
      }
      const std::int64_t first = udp_in_datagrams();
      if (!kit::wait_until([&] { return udp_in_datagrams() - first >= 8 || !rig.client.running(); }, 20000) ||
          !rig.client.running()) {
        state.SkipWithError(("chronyd (client) took no replies: " + rig.client.log()).c_str());
        return;
      }
      const std::int64_t cpu0 = process_cpu_ns(rig.client.pid());
      const std::int64_t in0 = udp_in_datagrams();
      // A window as long as the probe's.
      std::this_thread::sleep_for(std::chrono::milliseconds(requests * 1000 / kRequestsPerSecond));
      chronydNs += process_cpu_ns(rig.client.pid()) - cpu0;
      chronydSamples += udp_in_datagrams() - in0;
      rig.client.stop();
    }
  }
  if (probeLines == 0 || bareReplies == 0 || chronydSamples <= 0) {
    state.SkipWithError("no replies in the windows");
    return;
  }
  const double probeUs = static_cast<double>(probeNs) / 1000.0 / static_cast<double>(probeLines);
  const double bareUs = static_cast<double>(bareNs) / 1000.0 / static_cast<double>(bareReplies);
  const double chronydUs = static_cast<double>(chronydNs) / 1000.0 / static_cast<double>(chronydSamples);
  state.counters["replies"] = static_cast<double>(probeLines);
  state.counters["probe_us_per_reply"] = probeUs;
  state.counters["bare_us_per_reply"] = bareUs;
  state.counters["chronyd_us_per_sample"] = chronydUs;
  state.counters["x_bare"] = bareUs > 0 ? probeUs / bareUs : 0;
  state.counters["x_chronyd"] = chronydUs > 0 ? probeUs / chronydUs : 0;
}
BENCHMARK(BM_NtpProbePerReply)->Unit(benchmark::kMillisecond)->Iterations(card_bench::reps(3))->UseRealTime();

}  // namespace

CARD_BENCH_MAIN_WITH_NAMESPACES();
