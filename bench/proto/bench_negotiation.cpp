// Unicast negotiation in the process: a REQUEST from one of 1000 clients handed to the unicast
// port's negotiation, decided against the node list and answered with a GRANT. The packet engine
// is not started, so the figures are the software's own (the node list, the lease accounting,
// the decision and the wire work). "floor" is the wire work alone, measured in the same run:
// reading the REQUEST and encoding its GRANT.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ptpgm/negotiation.h"
#include "ptpgm/stack_build.h"
#include "ptpgm/testing/client_signaling.h"
#include "ptpgm/unicast_port.h"
#include "ptpgm/unicast_proto_link.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"

namespace {

constexpr unsigned kClients = 1000;

class BenchLink : public ptpgm::UnicastProtoLink {
 public:
  std::size_t bytesSent = 0;
  void send(const PTP2_Message& msg, std::uint16_t) override { bytesSent += msg.dataLength; }
  void injectCommandLine(const char*) override {}
  int reportedPortState() override { return 6; }
  void setReportedPortState(int) override {}
  bool standby() override { return false; }
  bool interfaceRateTlv() override { return false; }
  std::uint8_t linkSpeedCode() override { return 2; }
};

class BenchEnv : public ptpgm::UnicastEnv {
 public:
  BenchEnv() {
    PTP2_DefaultDS_T_init(&ds);
    ds.unicastNegotiation = 1;
    PTP2_CurrentDS_T_init(&current);
    PTP2_ParentDS_T_init(&parent, &ds);
  }
  PTP2_DefaultDS_T ds{};
  PTP2_CurrentDS_T current{};
  PTP2_ParentDS_T parent{};
  PTP2_TimePropertiesDS_T timeProperties{};
  BenchLink link;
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
  int isOwnIpAddress(const PortAddress&) override { return 0; }
};

// The REQUEST of client n for a message type, as it arrives.
std::vector<std::uint8_t> request(unsigned n, std::uint8_t type) {
  ptpgm::testing::ClientSignaling m;
  m.identity = {0x02, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  m.sequenceId = static_cast<std::uint16_t>(n);
  m.tlvs = {ptpgm::testing::requestTlv(type, -4, 300)};
  return m.bytes();
}

PortAddress address(unsigned n) {
  PortAddress a{};
  a.networkProtocol = 2;
  a.addressLength = 16;
  a.address[0] = 0xFD;
  a.address[14] = static_cast<std::uint8_t>(n >> 8);
  a.address[15] = static_cast<std::uint8_t>(n);
  return a;
}

// One received frame through the negotiation (a fresh allocation each, as the receive path has).
void deliver(PTP2_UnicastPort_T* port, const std::vector<std::uint8_t>& frame, unsigned n) {
  auto* buf = static_cast<std::uint8_t*>(std::malloc(frame.size()));
  std::memcpy(buf, frame.data(), frame.size());
  PTP2_Message msg;
  PTP2_Message_init(&msg);
  PTP2_Message_set(&msg, buf, static_cast<std::uint32_t>(frame.size()), 12, 2, 0);
  msg.address = address(n);
  PTP2_UnicastPort_T_rxSignaling(&port->frameAnalyser.negotiation, &msg, 1);
}

struct Setup {
  ptp2::ClockItf clockItf{ptpgm::kClockItfBuild};
  ptp2::StackBinding clockBound{{.clock = &clockItf}};
  BenchEnv env;
  PTP2_UnicastPort_T* port = nullptr;
  std::vector<std::vector<std::uint8_t>> frames;
  Setup() {
    PTP2_Debug_setMask(0);
    port = PTP2_UnicastPort_T_new(&env, 1);
    env.link.setPort(port);
    const std::uint8_t types[3] = {11, 0, 9};
    for (unsigned n = 1; n <= kClients; ++n) {
      frames.push_back(request(n, types[n % 3]));
    }
  }
  ~Setup() { PTP2_UnicastPort_T_free(port); }
};

// Renewals: every client already holds its lease.
void BM_RenewalFrom1000Clients(benchmark::State& state) {
  Setup s;
  for (unsigned n = 1; n <= kClients; ++n) {
    deliver(s.port, s.frames[n - 1], n);
  }
  unsigned n = 0;
  for (auto _ : state) {
    deliver(s.port, s.frames[n], n + 1);
    n = (n + 1) % kClients;
  }
  state.counters["clients"] = static_cast<double>(s.env.ds.clientCount);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenewalFrom1000Clients);

// First contact: each REQUEST creates the client's node; the table is emptied between rounds.
void BM_FirstContactOf1000Clients(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    for (unsigned n = 1; n <= kClients; ++n) {
      deliver(s.port, s.frames[n - 1], n);
    }
    state.PauseTiming();
    PTP2_UnicastPort_T_freeNodes(s.port);
    PTP2_List_T_init(&s.port->nodes);
    s.env.ds.clientCount = 0;
    s.env.ds.messageRate = 0.0;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kClients);
}
BENCHMARK(BM_FirstContactOf1000Clients);

// The floor: the REQUEST read and its GRANT encoded, nothing decided or stored.
void BM_Floor_WireOnly(benchmark::State& state) {
  Setup s;
  unsigned n = 0;
  std::uint8_t out[ptpgm::wire::kGrantLength];
  for (auto _ : state) {
    const std::vector<std::uint8_t>& f = s.frames[n];
    auto* buf = static_cast<std::uint8_t*>(std::malloc(f.size()));
    std::memcpy(buf, f.data(), f.size());
    const std::span<const std::uint8_t> in(buf, f.size());
    ptpgm::wire::SignalingHeader rx;
    ptpgm::wire::RequestTlv req;
    ptpgm::wire::decode_signaling_header(in, rx);
    ptpgm::wire::decode_request_value(in.subspan(ptpgm::wire::kSignalingHeaderLength + ptpgm::wire::kTlvHeadLength),
                                      req);
    ptpgm::wire::SignalingHeader h;
    h.target = rx.common.source;
    h.common.sequenceId = rx.common.sequenceId;
    benchmark::DoNotOptimize(
        ptpgm::wire::encode_grant(h, {req.messageTypeOctet, req.logInterMessagePeriod, req.durationField, 1}, nullptr,
                                  out));
    std::free(buf);
    n = (n + 1) % kClients;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Floor_WireOnly);

}  // namespace

BENCHMARK_MAIN();
