// The management server's request handling on arbitrary request bytes: every id, both actions,
// any payload, short or long, over a started engine of the fake environment. The buffer is
// filled with an earlier request's bytes first, as the server's reused buffer is; a reply must
// never announce more payload than the packet holds. A dispatcher thread runs the engine's events
// as the daemon's does, so that a request waiting for the client-list snapshot gets it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "ptpgm/api.h"
#include "ptpgm/client_list.h"
#include "ptpgm/engine_modules.h"
#include "ptpgm/mgmt_server.h"
#include "ptpgm/testing/fake_env.h"
#include "ptpstack/daemon_api.h"

namespace {

// The client-list snapshot is the one module a request waits for.
class ListModules : public ptpgm::EngineModules {
 public:
  void buildClientListSnapshot(PTP2_Env_T* env, std::uint32_t request) override {
    if (list != nullptr) {
      list->build(env, request);
    }
  }
  ptpgm::ClientList* list = nullptr;
};

struct Daemon {
  // The stack's hooks and a clock interface of its own, bound for the target's life.
  ptp2::DaemonApi hooks;
  ptp2::ScopedDaemonApi stack{hooks};
  Daemon() : api(fake.env, shell, modules), clients(api), server(api, clients) {
    modules.list = &clients;
    PTP2_Api_start(&api, 1);
    clients.init();
    dispatcher = std::thread([this] {
      for (;;) {
        (void)PTP2_Api_processEvents(&api);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    dispatcher.detach();
  }
  ptpgm::testing::FakeEnv fake;
  ptpgm::GmShellState shell;
  ListModules modules;
  PTP2_ApiState api;
  ptpgm::ClientList clients;
  ptpgm::MgmtServer server;
  std::thread dispatcher;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) {
    return 0;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Daemon* daemon = new Daemon();
  std::uint8_t buffer[ptpgm::kMgmtPacketMax];
  std::memset(buffer, 0xA5, sizeof buffer);
  const std::size_t n = size < sizeof buffer ? size : sizeof buffer;
  std::memcpy(buffer, data, n);
  if (n < ptpgm::kMgmtHeader) {
    return 0;
  }
  const int result = daemon->server.handle(std::span<std::uint8_t, ptpgm::kMgmtPacketMax>(buffer), n);
  const unsigned length = (buffer[6] << 8) | buffer[7];
  if (result > 0 && length > ptpgm::kMgmtPayloadMax) {
    std::abort();
  }
  return 0;
}
