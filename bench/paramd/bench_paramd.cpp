// Parameter requests through paramd's socket.
//
//   GetRoundTrip: a GET through libkorv_istate against the running server, beside a bare AF_UNIX
//     connect, send, receive and close of the same bytes with an echoing peer (the floor); the
//     queue threads' pacing is made negligible here (fast card clock) so that the figure is the
//     server's own work. Counters: istate_us, bare_us, ratio.
//   Dispatcher: the dispatcher's own cost per GET (process_ioc_packet on a socket pair).
//   PacedGets: back-to-back GETs at real card time: each waits for the 10 ms that the queue thread
//     sleeps after every request. Counter pacing_ms: the time per GET above the unpaced one.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "korv_istate.h"
#include "paramdb/database.h"
#include "paramdb/descriptor.h"
#include "paramdb/packet.h"
#include "paramdb/server.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"
#include "smoke.h"

namespace {

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// A card below a private root: its database and the request server over it.
struct Card {
  std::string root;
  paramdb::Database db;
  paramdb::ParamServer server{db};
  Card() {
    char tmpl[] = "/tmp/pdbXXXXXX";
    root = mkdtemp(tmpl);
    plat::set_card_root(root);
    std::filesystem::create_directories(root + "/tmp");
  }
  ~Card() {
    server.stop();
    plat::set_card_root("");
    std::filesystem::remove_all(root);
  }
  bool start_server() {
    paramdb::ParamServerOptions opt;
    opt.fifo_priority = 0;
    return server.start(opt) == paramdb::ServerStart::kStarted;
  }
};

// Peer that answers every request with the 20 bytes of a GET reply of "128".
class EchoPeer {
 public:
  explicit EchoPeer(const char* card_path) : listen_(plat::unix_listen(card_path, 5, 0600)) {
    thread_ = std::thread([this] {
      const std::array<std::uint8_t, 20> reply = {3, 2, 0, 14, 0, 0, 4, 2, 0, 0, 0, 0, 0, 0, 0, 0, '1', '2', '8', 0};
      while (!stop_) {
        plat::UniqueFd c(::accept(listen_.get(), nullptr, nullptr));
        if (!c) {
          continue;
        }
        std::array<std::uint8_t, 512> buf{};
        if (plat::recv_some(c.get(), buf, 1000) > 0) {
          plat::send_all(c.get(), reply);
        }
      }
    });
  }
  ~EchoPeer() {
    stop_ = true;
    ::shutdown(listen_.get(), SHUT_RDWR);
    thread_.join();
  }

 private:
  plat::UniqueFd listen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void bare_round_trip(const char* path) {
  plat::UniqueFd fd = plat::unix_connect(path, 100);
  const std::array<std::uint8_t, 16> req = {2, 0, 0, 10, 0, 0, 4, 2, 0, 0, 0, 0, 0, 0, 0, 0};
  plat::send_all(fd.get(), req);
  std::array<std::uint8_t, 20> reply{};
  benchmark::DoNotOptimize(plat::recv_exact(fd.get(), reply, -1));
}

void BM_GetRoundTrip(benchmark::State& state) {
  Card card;
  plat::RealClock fast(1e6);  // the 10 ms pacing becomes 10 ns
  plat::ScopedClock scoped(fast);
  if (!card.start_server()) {
    state.SkipWithError("server did not start");
    return;
  }
  EchoPeer echo("/tmp/.bench_echo");
  double istate_us = 0;
  double bare_us = 0;
  char value[ISTATE_VALUE_MAX + 1];
  std::uint8_t status = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(istate_get_param(1026, 0, 0, 0, value, &status));
    istate_us += us_since(t0);
    t0 = Clock::now();
    bare_round_trip("/tmp/.bench_echo");
    bare_us += us_since(t0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["istate_us"] = istate_us / n;
  state.counters["bare_us"] = bare_us / n;
  state.counters["ratio"] = bare_us > 0 ? istate_us / bare_us : 0;
}
BENCHMARK(BM_GetRoundTrip)->UseRealTime();

void BM_Dispatcher(benchmark::State& state) {
  Card card;
  paramdb::ParamPacket get;
  paramdb::make_param_request(get, paramdb::GET_PARAM, 1026, 1, 1, 0);
  std::array<std::uint8_t, 512> buf{};
  for (auto _ : state) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
      state.SkipWithError("socketpair");
      return;
    }
    paramdb::process_ioc_packet(card.db, sv[0], get, paramdb::ServerEnv{});  // answers on sv[0] and closes it
    benchmark::DoNotOptimize(::recv(sv[1], buf.data(), buf.size(), 0));
    ::close(sv[1]);
  }
}
BENCHMARK(BM_Dispatcher);

void BM_PacedGets(benchmark::State& state) {
  Card card;
  if (!card.start_server()) {
    state.SkipWithError("server did not start");
    return;
  }
  char value[ISTATE_VALUE_MAX + 1];
  std::uint8_t status = 0;
  // Unpaced reference: one GET after the queue thread's pause is surely over.
  double unpaced_us = 0;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    const auto t0 = Clock::now();
    istate_get_param(1026, 0, 0, 0, value, &status);
    unpaced_us += us_since(t0);
  }
  unpaced_us /= 20;
  double paced_us = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(istate_get_param(1026, 0, 0, 0, value, &status));
    paced_us += us_since(t0);
  }
  paced_us /= static_cast<double>(state.iterations());
  state.counters["paced_us"] = paced_us;
  state.counters["unpaced_us"] = unpaced_us;
  state.counters["pacing_ms"] = (paced_us - unpaced_us) / 1000.0;
}
BENCHMARK(BM_PacedGets)->UseRealTime()->Iterations(card_bench::reps(100));

}  // namespace

BENCHMARK_MAIN();
