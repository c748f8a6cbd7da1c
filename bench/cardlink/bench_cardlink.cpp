// Client requests and local deliveries of cardlinkd.
//
//   OwnStatus: an own-card status request through libkorv_ccom against the running daemon (an
//     I/O card whose channels stay closed), beside a bare AF_UNIX connect, send, receive and
//     close of the same bytes with an answering peer (the floor). Counters: ccom_us, bare_us,
//     ratio.
//   Deliveries: forwarded records queued and written to a local daemon's socket by the delivery
//     path (queue, connect, write, close, and the 100 us pause after each record), beside bare
//     AF_UNIX connect, write and close of the same bytes to the same reader. Counters:
//     deliveries_per_s, bare_per_s, ratio.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "cardlink/daemon.h"
#include "cardlink/testing/fake_env.h"
#include "korv_ccom.h"
#include "platform/cmd.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

struct Card {
  std::string root;
  Card() {
    char tmpl[] = "/tmp/cclXXXXXX";
    root = mkdtemp(tmpl);
    plat::set_card_root(root);
    std::filesystem::create_directories(root + "/tmp");
  }
  ~Card() {
    plat::set_card_root("");
    std::filesystem::remove_all(root);
  }
};

// A local daemon's socket: accepts and reads each connection to its end; answers with `reply`
// when it is not empty.
class Peer {
 public:
  Peer(const char* card_path, std::vector<std::uint8_t> reply)
      : listen_(plat::unix_listen(card_path, 64, 0600)), reply_(std::move(reply)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        plat::UniqueFd c(::accept(listen_.get(), nullptr, nullptr));
        if (!c) {
          continue;
        }
        std::array<std::uint8_t, 1100> buf{};
        if (plat::recv_some(c.get(), buf, 1000) > 0) {
          ++received_;
          if (!reply_.empty()) {
            plat::send_all(c.get(), reply_);
          }
        }
      }
    });
  }
  ~Peer() {
    stop_ = true;
    ::shutdown(listen_.get(), SHUT_RDWR);
    thread_.join();
  }
  long received() const { return received_.load(); }

 private:
  plat::UniqueFd listen_;
  std::vector<std::uint8_t> reply_;
  std::atomic<bool> stop_{false};
  std::atomic<long> received_{0};
  std::thread thread_;
};

// The daemon of IOC1 in this process, its interface commands recorded.
struct Daemon {
  plat::RecordingRunner runner;
  plat::ScopedRunner scoped{runner};
  cardlink::testing::FakeEnv fake;
  cardlink::CardLink cl{fake.env};
  plat::Daemon d{cardlink::cardlinkd_daemon_spec()};
  bool start() {
    cl.role = 1;
    return cl.queues.ccom_open_queues() == 0 && cardlink::start_cardlink_threads(d, cl);
  }
  ~Daemon() {
    d.request_stop();
    d.join_threads();
  }
};

void BM_OwnStatus(benchmark::State& state) {
  Card card;
  Daemon daemon;
  if (!daemon.start()) {
    state.SkipWithError("cardlinkd did not start");
    return;
  }
  Peer echo("/tmp/.bench_echo", {0xB7, 0x00, 0x02, 0x00, 0xC0});
  const std::array<std::uint8_t, 4> req = {0xB1, 0x00, 0x01, 0x01};
  double ccom_us = 0;
  double bare_us = 0;
  std::uint8_t status = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(ccom_get_status(1, &status));
    ccom_us += us_since(t0);
    t0 = Clock::now();
    plat::UniqueFd fd = plat::unix_connect("/tmp/.bench_echo", 200);
    plat::send_all(fd.get(), req);
    std::array<std::uint8_t, 8> reply{};
    benchmark::DoNotOptimize(plat::recv_some(fd.get(), reply, -1));
    fd.reset();
    bare_us += us_since(t0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ccom_us"] = ccom_us / n;
  state.counters["bare_us"] = bare_us / n;
  state.counters["ratio"] = bare_us > 0 ? ccom_us / bare_us : 0;
}
BENCHMARK(BM_OwnStatus)->UseRealTime();

void BM_Deliveries(benchmark::State& state) {
  Card card;
  cardlink::DeliveryQueues queues;
  if (queues.ccom_open_queues() != 0) {
    state.SkipWithError("queues");
    return;
  }
  Peer reader("/tmp/.todd", {});
  std::vector<std::uint8_t> record(64, 0x5A);
  constexpr int kBatch = 50;
  double path_us = 0;
  double bare_us = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      (void)queues.ccom_local_enqueue("/tmp/.todd", record);
      (void)queues.deliver_one(cardlink::QueueId::kOthers, 0);
    }
    path_us += us_since(t0);
    t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      plat::UniqueFd fd = plat::unix_connect("/tmp/.todd", 200);
      benchmark::DoNotOptimize(::send(fd.get(), record.data(), record.size(), MSG_NOSIGNAL));
    }
    bare_us += us_since(t0);
  }
  const double records = static_cast<double>(state.iterations()) * kBatch;
  state.counters["deliveries_per_s"] = path_us > 0 ? records * 1e6 / path_us : 0;
  state.counters["bare_per_s"] = bare_us > 0 ? records * 1e6 / bare_us : 0;
  state.counters["ratio"] = path_us > 0 ? bare_us / path_us : 0;
}
BENCHMARK(BM_Deliveries)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
