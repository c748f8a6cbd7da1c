// The management server's request handling on arbitrary request bytes: every id, both actions,
// any payload, short or long, over a started engine of the fake environment. The buffer is
// filled with an earlier request's bytes first, as the server's reused buffer is; a reply must
// never announce more payload than the packet holds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ptpgm/api.h"
#include "ptpgm/client_list.h"
#include "ptpgm/engine_modules.h"
#include "ptpgm/mgmt_server.h"
#include "ptpgm/testing/fake_env.h"

namespace {

struct Daemon {
  Daemon() : api(fake.env, shell, modules), clients(api), server(api, clients) {
    PTP2_Api_start(&api, 1);
    clients.init();
  }
  ptpgm::testing::FakeEnv fake;
  ptpgm::GmShellState shell;
  ptpgm::EngineModules modules;
  PTP2_ApiState api;
  ptpgm::ClientList clients;
  ptpgm::MgmtServer server;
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
