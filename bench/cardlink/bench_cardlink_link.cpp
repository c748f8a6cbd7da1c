// Forwarding between two cards: the management card (imccard) and IOC1 (cardlinkd), each in a
// network namespace of its own, joined by a veth pair named eth0 at both ends. Root only.
//
//   Forward: one ccom_forward of IOC1 to the management card's daemon id 7 until the bytes reach
//     the socket of that id on the management card (client connect, 0xB6, the UDP datagram, the
//     far receive thread, the queue, the delivery thread's connect and write), beside the floor of
//     the same run on the same veth: an AF_UNIX send, a UDP datagram from IOC1's namespace to the
//     management card's and an AF_UNIX write of the same bytes. Counters: forward_us, floor_us,
//     ratio, forwards_per_s.
//   ProbeRecords: probe lines of IOC1 through ccom_forward_probe, read on the management card by
//     a ccom_get_probe_data reader. Counters: records_per_s (lines read), floor_per_s (the same
//     bytes as bare UDP datagrams over the veth, read in the far namespace).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cardlink/channels.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "korv_ccom.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"
#include "smoke.h"

namespace {

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

int ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  return kit::run_program(std::move(args)).exit_code;
}

// Moves the calling thread into a named network namespace.
bool enter(const std::string& ns) {
  const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// The last few hundred bytes of a program's output, for a failure's reason.
std::string ending(const std::string& text) { return text.size() > 400 ? text.substr(text.size() - 400) : text; }

class TwoCards {
 public:
  TwoCards() {
    if (::geteuid() != 0) {
      failure_ = "two cards in network namespaces need root";
      return;
    }
    for (const char* program : {"imccard", "cardlinkd"}) {
      if (::access(kit::program(program).c_str(), X_OK) != 0) {
        failure_ = "no program " + kit::program(program) + " (build it, or set CARD_BUILD_DIR to its build tree)";
        return;
      }
    }
    char tmpl[] = "/tmp/cclbXXXXXX";
    base_ = ::mkdtemp(tmpl);
    const std::string tag = std::to_string(::getpid());
    ns_[0] = "cb0-" + tag;
    ns_[1] = "cb1-" + tag;
    for (int c = 0; c < 2; ++c) {
      root_[c] = base_ + "/" + std::to_string(c);
      std::filesystem::create_directories(root_[c] + "/tmp");
      if (ip({"netns", "add", ns_[c]}) != 0) {
        failure_ = "ip netns add " + ns_[c] + " failed";
        return;
      }
      made_[c] = true;
      ip({"-n", ns_[c], "link", "set", "lo", "up"});
    }
    if (ip({"-n", ns_[0], "link", "add", "eth0", "type", "veth", "peer", "name", "eth0", "netns", ns_[1]}) != 0) {
      failure_ = "the veth pair between " + ns_[0] + " and " + ns_[1] + " could not be made";
      return;
    }
    const kit::Env env = {{"CARD_BIN_DIR", kit::build_dir() + "/bin"}, {"CARD_TIME_SCALE", "20"}};
    kit::Env imc = env;
    imc.push_back({"CARD_ROOT", root_[0]});
    kit::Env ioc = env;
    ioc.push_back({"CARD_ROOT", root_[1]});
    procs_[0].start({"/usr/bin/env", "ip", "netns", "exec", ns_[0], kit::program("imccard"), "-f", "1", "1"}, imc,
                    base_ + "/imc.out");
    procs_[1].start({"/usr/bin/env", "ip", "netns", "exec", ns_[1], kit::program("cardlinkd"), "-f", "1"}, ioc,
                    base_ + "/ioc.out");
    ok_ = kit::wait_until(
        [&] {
          plat::set_card_root(root_[1]);
          std::uint8_t status = 0xFF;
          const bool up = ccom_get_status(0, &status) == 0 && status == 0;
          plat::set_card_root("");
          return up;
        },
        60000);
    if (!ok_) {
      failure_ = "IOC1's cardlinkd did not report its link up within 60 s; imccard's output ends: " +
                 ending(kit::read_file(base_ + "/imc.out")) +
                 "; cardlinkd's: " + ending(kit::read_file(base_ + "/ioc.out"));
    }
  }
  ~TwoCards() {
    for (kit::ChildProgram& p : procs_) {
      p.stop(2000);
    }
    for (int c = 0; c < 2; ++c) {
      if (made_[c]) {
        ip({"netns", "del", ns_[c]});
      }
    }
    if (!base_.empty()) {
      std::filesystem::remove_all(base_);
    }
  }
  bool ok() const { return ok_; }
  // Why the two cards are not up (empty when they are).
  const std::string& failure() const { return failure_; }
  const std::string& root(int c) const { return root_[c]; }
  const std::string& ns(int c) const { return ns_[c]; }

 private:
  std::string base_;
  std::string ns_[2];
  std::string root_[2];
  bool made_[2] = {false, false};
  kit::ChildProgram procs_[2];
  bool ok_ = false;
  std::string failure_;
};

// How long one delivery is waited for; a lost one does not stop the run.
constexpr int kWaitMs = 5000;

// The next connection of a listener, or none after kWaitMs (a forward that was lost).
plat::UniqueFd accept_within(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, kWaitMs) != 1) {
    return plat::UniqueFd();
  }
  return plat::UniqueFd(::accept(listener, nullptr, nullptr));
}

// A UDP socket bound in a namespace (the calling thread's is left alone).
plat::UniqueFd udp_in(const std::string& ns, const std::string& addr, std::uint16_t port) {
  plat::UniqueFd out;
  std::thread([&] {
    if (!enter(ns)) {
      return;
    }
    plat::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = cardlink::set_channel_addr(addr, port);
    // A datagram lost on the way (a veth neighbour still being resolved) costs a wait, not the run.
    const timeval wait{kWaitMs / 1000, 0};
    if (fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0) {
      out = std::move(fd);
    }
  }).join();
  return out;
}

std::vector<std::uint8_t> payload(std::size_t n) { return std::vector<std::uint8_t>(n, 0x42); }

void BM_Forward(benchmark::State& state) {
  TwoCards cards;
  if (!cards.ok()) {
    state.SkipWithError(cards.failure().c_str());
    return;
  }
  const std::vector<std::uint8_t> data = payload(64);
  plat::UniqueFd todd = plat::unix_listen(cards.root(0) + "/tmp/.todd", 64, 0600);
  plat::UniqueFd local = plat::unix_listen(cards.root(1) + "/tmp/.bench_local", 64, 0600);
  plat::UniqueFd far_udp = udp_in(cards.ns(0), "172.16.250.10", 61000);
  plat::UniqueFd near_udp = udp_in(cards.ns(1), "172.16.250.11", 61001);
  if (!todd || !local || !far_udp || !near_udp) {
    state.SkipWithError("sockets");
    return;
  }
  const sockaddr_in far_addr = cardlink::set_channel_addr("172.16.250.10", 61000);
  std::array<std::uint8_t, 2048> buf{};
  double forward_us = 0;
  double floor_us = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    plat::set_card_root(cards.root(1));
    std::uint8_t result = 0xFF;
    (void)ccom_forward(0, CCOM_DAEMON_TODD, data.data(), static_cast<int>(data.size()), &result);
    plat::set_card_root("");
    plat::UniqueFd conn = accept_within(todd.get());
    benchmark::DoNotOptimize(plat::recv_some(conn.get(), buf, kWaitMs));
    forward_us += us_since(t0);

    t0 = Clock::now();
    {
      plat::UniqueFd c = plat::unix_connect(cards.root(1) + "/tmp/.bench_local", 10);
      plat::send_all(c.get(), data);
      plat::UniqueFd s = accept_within(local.get());
      benchmark::DoNotOptimize(plat::recv_some(s.get(), buf, kWaitMs));
    }
    ::sendto(near_udp.get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&far_addr),
             sizeof far_addr);
    benchmark::DoNotOptimize(::recv(far_udp.get(), buf.data(), buf.size(), 0));
    {
      plat::UniqueFd c = plat::unix_connect(cards.root(0) + "/tmp/.todd", 10);
      plat::send_all(c.get(), data);
      plat::UniqueFd s = accept_within(todd.get());
      benchmark::DoNotOptimize(plat::recv_some(s.get(), buf, kWaitMs));
    }
    floor_us += us_since(t0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["forward_us"] = forward_us / n;
  state.counters["floor_us"] = floor_us / n;
  state.counters["ratio"] = floor_us > 0 ? forward_us / floor_us : 0;
  state.counters["forwards_per_s"] = forward_us > 0 ? n * 1e6 / forward_us : 0;
}
BENCHMARK(BM_Forward)->UseRealTime()->Iterations(card_bench::reps(200));

void BM_ProbeRecords(benchmark::State& state) {
  TwoCards cards;
  if (!cards.ok()) {
    state.SkipWithError(cards.failure().c_str());
    return;
  }
  const char line[] = "f 1 0 123456789 987654321 0";
  plat::UniqueFd far_udp = udp_in(cards.ns(0), "172.16.250.10", 61002);
  plat::UniqueFd near_udp = udp_in(cards.ns(1), "172.16.250.11", 61003);
  const sockaddr_in far_addr = cardlink::set_channel_addr("172.16.250.10", 61002);
  std::array<char, 1024> buf{};
  std::int32_t len = 0;
  double records = 0;
  double probe_us = 0;
  double floor_us = 0;
  constexpr int kBatch = 50;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      plat::set_card_root(cards.root(1));
      (void)ccom_forward_probe(CCOM_DAEMON_PROBE, 1, line, sizeof line);
      plat::set_card_root(cards.root(0));
      if (ccom_get_probe_data(1, buf.data(), &len) == 0 && len > 0) {
        records += static_cast<double>(len) / sizeof line;
      }
      plat::set_card_root("");
    }
    probe_us += us_since(t0);
    t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      ::sendto(near_udp.get(), line, sizeof line, 0, reinterpret_cast<const sockaddr*>(&far_addr), sizeof far_addr);
      benchmark::DoNotOptimize(::recv(far_udp.get(), buf.data(), buf.size(), 0));
    }
    floor_us += us_since(t0);
  }
  plat::set_card_root(cards.root(0));
  ccom_probe_disable(1);
  plat::set_card_root("");
  const double sent = static_cast<double>(state.iterations()) * kBatch;
  state.counters["records_per_s"] = probe_us > 0 ? records * 1e6 / probe_us : 0;
  state.counters["floor_per_s"] = floor_us > 0 ? sent * 1e6 / floor_us : 0;
  state.counters["lost"] = sent - records;
}
BENCHMARK(BM_ProbeRecords)->UseRealTime()->Iterations(card_bench::reps(10));

}  // namespace

CARD_BENCH_MAIN_WITH_NAMESPACES();
