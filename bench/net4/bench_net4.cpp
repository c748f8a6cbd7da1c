// The IPv4 port interface's CPU per received unicast datagram, from the socket to the event posted
// in the daemon's queue, the sender first shown to the address learning; beside a bare receive
// of the same datagrams on the same sockets in the same run.
//
// The transport opens its socket pairs on loopback addresses (127.1.x.y, one per row) in a
// network namespace of this program's own; its receive thread is held idle (ticks off) and this
// thread runs the thread's pass itself: wait on the port's epoll set, find the ready socket's
// slot, receive. Each round sends a batch of 44-octet Delay_Reqs from 127.0.0.2, spread over every
// open row and both ports, first through the port interface and then again through the bare loop
// (epoll wait and recvfrom, nothing else); only the two receive loops are timed, in thread CPU.
//
// Cases: 1 and 501 rows open; the learning's stand-in either knows the sender (one lookup) or
// does not, and then takes the echo-limited path (at most one echo per target and second: after
// the first, each frame costs a lookup of the limiter's table and the failed-lookup trace test).
//   path_ns, bare_ns   thread CPU per datagram
//   x_bare             path_ns / bare_ns
// The last entry sets the 501-row ratio beside the 1-row one (x_501_over_1, the goal is <= 1.1).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cpu_time.h"
#include "kit/netns.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/fd.h"
#include "ptpnet/port_itf.h"
#include "ptpnet/testing/fake_ipv4_daemon.h"
#include "ptpnet/udp4_transport.h"
#include "ptpstack/debug.h"
#include "smoke.h"

namespace {

constexpr std::uint16_t kSlots = 502;
const int kBatch = card_bench::pick(256, 16);
const int kRounds = card_bench::pick(40, 2);

using card_bench::thread_cpu_ns;

std::string rowAddress(unsigned row) { return "127.1." + std::to_string(row >> 8) + "." + std::to_string(row & 0xFF); }

// The learning as the receive path meets it: the ARP answer of a known sender is one table
// lookup; an unknown one is asked for with an echo at most once per target and second.
class StandInLearning : public ptp2::net::ClientReachability {
 public:
  std::unordered_set<std::uint32_t> known;
  long echoes = 0;

  int checkClientReachable(std::uint16_t /*slot*/, const char* address, int /*retries*/) override {
    in_addr a{};
    if (::inet_pton(AF_INET, address, &a) != 1) {
      return -1;
    }
    if (known.count(a.s_addr) != 0) {
      return 0;
    }
    const std::int64_t second = plat::mono_ms() / 1000;
    auto [at, fresh] = lastEcho_.try_emplace(a.s_addr, second);
    if (fresh || at->second != second) {
      at->second = second;
      ++echoes;
    }
    return -1;
  }

 private:
  std::unordered_map<std::uint32_t, std::int64_t> lastEcho_;
};

struct Figures {
  double path = 0;
  double bare = 0;
};
std::map<std::string, Figures> results;

void Receive(benchmark::State& state) {
  const auto rows = static_cast<unsigned>(state.range(0));
  const bool senderKnown = state.range(1) != 0;
  kit::PrivateNetns netns;
  if (!netns.ok()) {
    state.SkipWithError(netns.reason().c_str());
    return;
  }
  if (!plat::run_command({"ip", "link", "set", "lo", "up"}).ok()) {
    state.SkipWithError("lo cannot be brought up");
    return;
  }
  PTP2_Debug_setMask(0);
  ptp2::testing::FakeIpv4Daemon daemon(kSlots);
  daemon.tickFlag = 0;  // the port's own receive thread stays idle
  for (unsigned row = 1; row <= rows; ++row) {
    daemon.rows[row] = {rowAddress(row), "lo", 0, 0};
  }
  StandInLearning learning;
  in_addr sender{};
  ::inet_pton(AF_INET, "127.0.0.2", &sender);
  if (senderKnown) {
    learning.known.insert(sender.s_addr);
  }
  for (std::uint32_t n = 1; n < 64; ++n) {
    learning.known.insert(htonl(0x0A000000U + n));  // other clients of the table
  }
  {
    ptp2::ScopedDaemonApi stack(daemon);
    ptp2::net::Udp4Transport transport(kSlots, learning);
    ptp2::net::PortItf port(transport, ptp2::net::ReceivePacing{0, 0});
    ptp2::StackBinding bound({.port = &port});
    port.record().hopLimit = 64;
    port.init();
    const int set = port.record().epollSet;

    plat::UniqueFd out(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr = sender;
    ::bind(out.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from);
    std::vector<sockaddr_in> targets;
    for (unsigned row = 1; row <= rows; ++row) {
      for (std::uint16_t number : {319, 320}) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(number);
        ::inet_pton(AF_INET, rowAddress(row).c_str(), &to.sin_addr);
        targets.push_back(to);
      }
    }
    std::array<std::uint8_t, 44> delayReq{0x01, 0x02, 0x00, 0x2C};
    std::size_t next = 0;
    auto sendBatch = [&] {
      for (int i = 0; i < kBatch; ++i) {
        const sockaddr_in& to = targets[next++ % targets.size()];
        ::sendto(out.get(), delayReq.data(), delayReq.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
    };
    std::array<epoll_event, PTP2_PORT_ITF_MAX_EVENTS> ready{};
    std::array<std::uint8_t, PTP2_PORT_ITF_RX_BUFFER> buffer{};

    std::int64_t pathNs = 0;
    std::int64_t bareNs = 0;
    long datagrams = 0;
    for (auto _ : state) {
      for (int round = 0; round < kRounds; ++round) {
        sendBatch();
        std::int64_t t0 = thread_cpu_ns();
        for (int got = 0; got < kBatch;) {
          const int n = ::epoll_wait(set, ready.data(), PTP2_PORT_ITF_MAX_EVENTS, 1000);
          if (n <= 0) {
            state.SkipWithError("a datagram did not arrive");
            return;
          }
          for (int i = 0; i < n; ++i) {
            const int fd = ready[static_cast<std::size_t>(i)].data.fd;
            transport.receive(port, fd, transport.slotOf(fd), /*again=*/false);
            ++got;
          }
        }
        pathNs += thread_cpu_ns() - t0;
        if (daemon.waiting() != static_cast<std::size_t>(kBatch)) {
          state.SkipWithError("not every datagram was posted");
          return;
        }
        daemon.drain();

        sendBatch();
        t0 = thread_cpu_ns();
        for (int got = 0; got < kBatch;) {
          const int n = ::epoll_wait(set, ready.data(), PTP2_PORT_ITF_MAX_EVENTS, 1000);
          if (n <= 0) {
            state.SkipWithError("a datagram did not arrive");
            return;
          }
          for (int i = 0; i < n; ++i) {
            sockaddr_in source{};
            socklen_t length = sizeof source;
            ::recvfrom(ready[static_cast<std::size_t>(i)].data.fd, buffer.data(), buffer.size(), 0,
                       reinterpret_cast<sockaddr*>(&source), &length);
            benchmark::DoNotOptimize(buffer);
            ++got;
          }
        }
        bareNs += thread_cpu_ns() - t0;
        datagrams += kBatch;
      }
    }
    port.close();
    const Figures f{static_cast<double>(pathNs) / static_cast<double>(datagrams),
                    static_cast<double>(bareNs) / static_cast<double>(datagrams)};
    state.counters["path_ns"] = f.path;
    state.counters["bare_ns"] = f.bare;
    state.counters["x_bare"] = f.bare > 0 ? f.path / f.bare : 0;
    state.counters["echoes"] = static_cast<double>(learning.echoes);
    results[std::string(senderKnown ? "known" : "absent") + std::to_string(rows)] = f;
  }
}

// The 501-row ratio over the 1-row one, for each learning case.
void RowsCompared(benchmark::State& state) {
  for (auto _ : state) {
  }
  for (const char* mode : {"known", "absent"}) {
    const Figures one = results[std::string(mode) + "1"];
    const Figures many = results[std::string(mode) + "501"];
    const double ratioOne = one.bare > 0 ? one.path / one.bare : 0;
    const double ratioMany = many.bare > 0 ? many.path / many.bare : 0;
    state.counters[std::string("x_501_over_1_") + mode] = ratioOne > 0 ? ratioMany / ratioOne : 0;
  }
}

BENCHMARK(Receive)
    ->ArgNames({"rows", "known"})
    ->Args({1, 1})
    ->Args({501, 1})
    ->Args({1, 0})
    ->Args({501, 0})
    ->Iterations(card_bench::reps(10))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(RowsCompared)->Iterations(1);

}  // namespace

CARD_BENCH_MAIN_WITH_NAMESPACES();
