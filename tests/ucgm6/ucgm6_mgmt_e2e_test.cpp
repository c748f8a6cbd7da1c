// ucgm6's management socket driven through libkorv_ptp, the client library every program of the
// card uses: every request id with its status, reply length and effect, the requests that get no
// reply, clients that misbehave, and the client list a negotiating client shows up in.
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "kit/log_capture.h"
#include "kit/netns.h"
#include "korv_istate.h"
#include "korv_ptp.h"
#include "korv_ptp_records_codec.h"
#include "paramdb/callbacks.h"
#include "platform/codec.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"
#include "ucgm6_fixture.h"

namespace {

using namespace ucgm6_test;

constexpr std::uint16_t kPort = 2;  // eth2
constexpr int kAny = -1;

// The last reply the library received: status and payload length.
std::uint16_t replyField(std::size_t offset) {
  return static_cast<std::uint16_t>((pPacket[offset] << 8) | pPacket[offset + 1]);
}

PortAddress ipv6(const char* text) {
  PortAddress a{};
  a.networkProtocol = 2;
  a.addressLength = 16;
  ::inet_pton(AF_INET6, text, a.address);
  return a;
}

// One raw request on a connection of its own: the bytes of the reply (empty when the daemon
// closed without one within waitMs).
std::vector<std::uint8_t> rawRequest(const std::vector<std::uint8_t>& bytes, int waitMs = 5000) {
  plat::UniqueFd fd = plat::unix_connect("/tmp/.gmbase2", 1);
  if (!fd || !plat::send_all(fd.get(), bytes)) {
    return {0xEE};
  }
  std::vector<std::uint8_t> reply(418);
  const ssize_t n = plat::recv_exact(fd.get(), reply, waitMs);
  reply.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return reply;
}

// An override record's fields as the wire carries them (the struct's padding byte holds nothing
// either side wrote).
std::array<std::uint8_t, ptp_records::kClockOverrideSize> overrideBytes(const ClockOverrideParams& p) {
  std::array<std::uint8_t, ptp_records::kClockOverrideSize> b{};
  plat::BeWriter w(b);
  ptp_records::encode_clock_override(p, w);
  return b;
}

std::vector<std::uint8_t> header(std::uint16_t id, std::uint16_t action, std::size_t size = 8) {
  std::vector<std::uint8_t> b(size, 0);
  b[0] = static_cast<std::uint8_t>(id >> 8);
  b[1] = static_cast<std::uint8_t>(id);
  b[3] = static_cast<std::uint8_t>(action);
  const std::size_t payload = size - 8;
  b[6] = static_cast<std::uint8_t>(payload >> 8);
  b[7] = static_cast<std::uint8_t>(payload);
  return b;
}

class Ucgm6MgmtTest : public Ucgm6Test {
 protected:
  void TearDown() override {
    if (console_ >= 0) {
      ::close(console_);
    }
    Ucgm6Test::TearDown();
  }
  // ucgm6 -d serving its management socket, its console on a FIFO (through which clients are
  // configured without an address lookup).
  void startServing() {
    configure("");
    const std::string fifo = root_.path() + "/console";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    start("ucgm6", {"-d"}, {"/bin/sh", "-c", "exec \"$0\" \"$@\" < " + fifo});
    kit::wait_until([&] { return (console_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 30000);
    ASSERT_GE(console_, 0);
    ASSERT_TRUE(kit::wait_until([] { return PTP_getPtpDaemonStatus(kPort) == 0; }, 30000)) << log();
  }
  void type(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(console_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // A client configured through the console, once the daemon lists it.
  void configureClient(const std::string& id, const char* address) {
    type("s " + id + " a " + address + " v 0 y");
    const PortAddress a = ipv6(address);
    PtpClientRecord r{};
    ASSERT_TRUE(kit::wait_until([&] { return PTP_getClientNodeInfo(kPort, &a, &r) == 0; }, 10000)) << log();
  }

  int console_ = -1;
};

// How often the daemon said that the neighbour table was busy.
std::size_t tableBusyCount(const std::string& log) {
  std::size_t n = 0;
  for (std::size_t at = log.find("PTP: ARP access is locked"); at != std::string::npos;
       at = log.find("PTP: ARP access is locked", at + 1)) {
    ++n;
  }
  return n;
}

// A request whose address lookup meets the client-MAC thread's reading of the neighbour table is
// refused by the table's busy flag instead of waiting: that is the daemon's rule, and a loaded
// machine makes the reading last long enough to meet. The daemon says so (its output is line
// buffered, so before its reply), and the request is made again; any other refusal stands.
int unlessTableBusy(const std::function<int()>& call, const std::function<std::string()>& log) {
  int rc = -1;
  kit::wait_until(
      [&] {
        const std::size_t busy = tableBusyCount(log());
        rc = call();
        return rc == 0 || tableBusyCount(log()) == busy;
      },
      10000);
  return rc;
}

struct Case {
  const char* what;
  std::function<int()> call;
  int rc;                        // the library's result
  int status;                    // the reply's status (kAny: not looked at)
  int length;                    // the reply's payload length (kAny: not looked at)
  std::function<bool()> effect;  // what the request changed, read back (nullptr: nothing to read)
};

void runCases(const std::vector<Case>& cases, const std::function<std::string()>& log) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int rc = c.call();
    if (c.rc != kAny) {
      EXPECT_EQ(rc, c.rc) << log();
    }
    if (c.status != kAny) {
      EXPECT_EQ(replyField(4), c.status);
    }
    if (c.length != kAny) {
      EXPECT_EQ(replyField(6), c.length);
    }
    if (c.effect) {
      EXPECT_TRUE(c.effect());
    }
  }
}

// A value read back: settings reach the engine through its event queue, so a value shows once
// the dispatcher applied it (bounded wait).
template <class T, class Get>
std::function<bool()> reads(Get get, T expected) {
  return [get, expected] {
    T v{};
    const bool ok = kit::wait_until([&] { return get(&v) == 0 && v == expected; }, 5000);
    if (!ok) {
      std::cerr << "read back " << +v << ", expected " << +expected << "\n";
    }
    return ok;
  };
}

TEST_F(Ucgm6MgmtTest, EveryRequestIdThroughTheClientLibrary) {
  // The far end of the port's link answers at fd00::222 (the client request 15 adds).
  ASSERT_FALSE(farClient().empty());
  startServing();
  const PortAddress added = ipv6("fd00::222");
  const std::uint8_t addedId[8] = {3};
  const PortAddress client = ipv6("fd00::10");
  const PortAddress stranger = ipv6("fd00::99");
  const std::uint8_t clientId[8] = {0x00, 0x15, 0x12, 0xFF, 0xFF, 0x15, 0x88, 0x01};
  configureClient("0:15:12:ff:ff:15:88:1", "fd00::10");
  std::uint32_t profileBefore = 0;
  ASSERT_EQ(PTP_getPtpPortProfile(kPort, &profileBefore), 0);
  const ClockOverrideParams override = {6, 0x21, 0x4E5D, 0xA0, 1, 1, 1, 0};
  const std::uint8_t states[6] = {1, 0, 1, 0, 1, 0};
  const CustomAccuracyTable accuracy = {{1, 2, 3, 4, 5, 6, 7, 8, 9}};
  PtpClientRecord rec{};
  std::uint32_t count = 0;
  const auto info = [&](const PortAddress& a) { return PTP_getClientNodeInfo(kPort, &a, &rec); };
  const std::string memFile = root_.path() + "/tmp/fpga_mem.txt";

  const std::vector<Case> cases = {
      {"1 set", [] { return PTP_enablePTPPort(kPort, 1); }, 0, 1, 0, reads<std::uint8_t>([](std::uint8_t* v) { return PTP_isPTPPortEnabled(kPort, v); }, 1)},
      {"1 get", [] { std::uint8_t v; return PTP_isPTPPortEnabled(kPort, &v); }, 0, 1, 2, nullptr},
      {"2 get: master", [] { std::uint32_t v; return PTP_getPortState(kPort, &v); }, 0, 1, 2, reads<std::uint32_t>([](std::uint32_t* v) { return PTP_getPortState(kPort, v); }, 6)},
      {"3 set", [] { return PTP_AutoNegotiationEnable(kPort, 1); }, 0, 1, 0, reads<std::uint8_t>([](std::uint8_t* v) { return PTP_isAutoNegotiationEnabled(kPort, v); }, 1)},
      {"4 set", [] { return PTP_setDiffServCodePoint(kPort, 46); }, 0, 1, 0, reads<std::uint8_t>([](std::uint8_t* v) { return PTP_getDiffServCodePoint(kPort, v); }, 46)},
      {"5 set of an unknown profile", [] { return PTP_setPtpPortProfile(kPort, 1); }, -1, 2, 0, reads<std::uint32_t>([](std::uint32_t* v) { return PTP_getPtpPortProfile(kPort, v); }, profileBefore)},
      {"5 set 99", [] { return PTP_setPtpPortProfile(kPort, 99); }, 0, 1, 0, reads<std::uint32_t>([](std::uint32_t* v) { return PTP_getPtpPortProfile(kPort, v); }, 99)},
      {"5 set back", [&] { return PTP_setPtpPortProfile(kPort, profileBefore); }, 0, 1, 0, nullptr},
      {"6 get", [] { std::uint8_t id[8]; return PTP_getGrandmasterClockId(kPort, id); }, 0, 1, 8, nullptr},
      {"7 set", [] { return PTP_setPriority1(kPort, 100); }, 0, 1, 0, reads<std::uint8_t>([](std::uint8_t* v) { return PTP_getPriority1(kPort, v); }, 100)},
      {"8 set", [] { return PTP_setPriority2(kPort, 200); }, 0, 1, 0, reads<std::uint8_t>([](std::uint8_t* v) { return PTP_getPriority2(kPort, v); }, 200)},
      {"9 get", [] { std::uint8_t v; return PTP_getDomainNumber(kPort, &v); }, 0, 1, 2, nullptr},
      {"10 set", [] { return PTP_setTTLValue(kPort, 64); }, 0, 1, 0, reads<std::uint8_t>([](std::uint8_t* v) { return PTP_getTTLValue(kPort, v); }, 64)},
      {"11 get", [] { std::uint8_t c; std::uint32_t a; std::uint16_t v; return PTP_getClockQuality(kPort, &c, &a, &v); }, 0, 1, 4, nullptr},
      {"12 set ARB", [] { return PTP_setClockTimeScale(kPort, 1); }, 0, 1, 0, reads<std::uint32_t>([](std::uint32_t* v) { return PTP_getClockTimeScale(kPort, v); }, 1)},
      // The announced timescale follows the configured one when the system mode is applied.
      {"12 set PTP", [] { return PTP_setClockTimeScale(kPort, 0); }, 0, 1, 0, nullptr},
      {"14 set", [] { return PTP_setMessageLimits(kPort, 11, -3, 300); }, 0, 1, 0,
       [] { return kit::wait_until([] { std::int8_t i = 0; std::uint32_t d = 0; return PTP_getMessageLimits(kPort, 11, &i, &d) == 0 && i == -3 && d == 300 && replyField(6) == 6; }, 5000); }},
      {"14 set of an unknown type", [] { return PTP_setMessageLimits(kPort, 5, 0, 300); }, -1, 2, 0, nullptr},
      // A client that answers on the port's subnet: a static node of its own.
      {"15 set", [&] { return unlessTableBusy([&] { return PTP_addClientNode(kPort, addedId, &added, 0); }, [this] { return log(); }); }, 0, 1, 0,
       [&] { return kit::wait_until([&] { return info(added) == 0 && rec.isStatic == 1 && std::memcmp(rec.clockIdentity, addedId, 8) == 0; }, 10000); }},
      {"17 get", [&] { return info(client); }, 0, 1, 76,
       [&] { return rec.isStatic == 1 && std::memcmp(rec.clockIdentity, clientId, 8) == 0; }},
      {"15 set of the multicast group", [] { const PortAddress g = ipv6("ff02::181"); const std::uint8_t id[8] = {1}; return PTP_addClientNode(kPort, id, &g, 0); }, -1, 2, 0, nullptr},
      {"15 set on a VLAN without an interface", [] { const PortAddress a = ipv6("fd00::11"); const std::uint8_t id[8] = {2}; return PTP_addClientNode(kPort, id, &a, 77); }, -1, 2, 0, nullptr},
      {"17 get of an unknown client", [&] { return info(stranger); }, -1, 2, 76, nullptr},
      {"13 set", [&] { return PTP_setMessageInterval(kPort, 0, &client, -3, 300); }, 0, 1, 0,
       [&] { return info(client) == 0 && rec.syncLogInterval == -3 && rec.syncDuration == 300; }},
      {"13 set below the interval limit", [&] { return PTP_setMessageInterval(kPort, 0, &client, -8, 300); }, -1, 2, 0, nullptr},
      {"13 set of an unknown client", [&] { return PTP_setMessageInterval(kPort, 0, &stranger, -3, 300); }, -1, 2, 0, nullptr},
      {"18 set of an unknown client", [&] { return PTP_cancelClientMessage(kPort, &stranger, 0); }, 0, 1, 0, nullptr},
      {"16 set of an unknown client", [&] { return PTP_removeClientNode(kPort, &stranger); }, 0, 1, 0, nullptr},
      {"19 get", [] { std::uint32_t v; return PTP_getPacketsPerSecNum(kPort, &v); }, 0, 1, 4, nullptr},
      {"20 get: the live count", [] { std::uint32_t v; return PTP_getCurrentAssocClientsNum(kPort, &v); }, 0, 1, 4, nullptr},
      {"21 set", [] { return PTP_setMaxClientsLimits(kPort, 500, 2000); }, 0, 1, 0,
       [] { return kit::wait_until([] { std::uint32_t c = 0, p = 0; return PTP_getMaxClientsLimits(kPort, &c, &p) == 0 && c == 500 && p == 2000 && replyField(6) == 8; }, 5000); }},
      {"21 set of 0 clients", [] { return PTP_setMaxClientsLimits(kPort, 0, 3000); }, -1, 2, 0,
       [] { std::uint32_t c = 0, p = 0; return PTP_getMaxClientsLimits(kPort, &c, &p) == 0 && c == 500 && p == 2000; }},
      {"21 set of 1006 clients", [] { return PTP_setMaxClientsLimits(kPort, 1006, 3000); }, -1, 2, 0,
       [] { std::uint32_t c = 0, p = 0; return PTP_getMaxClientsLimits(kPort, &c, &p) == 0 && c == 500 && p == 2000; }},
      {"22 get", [] { std::uint8_t v; return PTP_getPercentageLoad(kPort, &v); }, kAny, kAny, 2, nullptr},
      {"23 set", [] { return PTP_setAnnounceExtraDuration(kPort, 5); }, 0, 1, 0, reads<std::uint32_t>([](std::uint32_t* v) { return PTP_getAnnounceExtraDuration(kPort, v); }, 5)},
      {"24 set", [] { return PTP_armLeapEvent(kPort, 1); }, 0, 1, 0, nullptr},
      {"25 set", [] { return PTP_armLeapSecondEvent(kPort, 37, 1, 0); }, 0, 1, 0, nullptr},
      {"26 set", [] { return PTP_armTimesourceEvent(kPort, 0x20); }, 0, 1, 0, reads<std::uint32_t>([](std::uint32_t* v) { return PTP_getTimesource(kPort, v); }, 0x20)},
      {"27 set", [] { return PTP_armTimeValidEvent(kPort, 1); }, 0, 1, 0, reads<std::uint8_t>([](std::uint8_t* v) { return PTP_getTimeValid(kPort, v); }, 1)},
      {"28 set", [] { return PTP_armTimeQuestionableEvent(kPort, 1); }, 0, 1, 0, reads<std::uint8_t>([](std::uint8_t* v) { return PTP_getTimeQuestionable(kPort, v); }, 1)},
      {"29 set", [] { return PTP_armRefModeEvent(kPort, 1); }, 0, 1, 0, nullptr},
      {"30 set", [] { return PTP_armSystemModeEvent(kPort, 3); }, 0, 1, 0, reads<std::uint32_t>([](std::uint32_t* v) { return PTP_getClockTimeScale(kPort, v); }, 0)},
      {"31 set", [] { return PTP_armPortRedundancyEvent(kPort, 0); }, 0, 1, 0, nullptr},
      // The client list (lock, count, walk): the configured client, then the client of request 15.
      {"35 lock", [] { return PTP_lockClientList(kPort); }, 0, 1, 0, nullptr},
      {"17 get while the rebuild is pending", [&] { return info(stranger); }, -1, 2, 76, nullptr},
      {"20 get: the snapshot's count", [&] { return PTP_getCurrentAssocClientsNum(kPort, &count); }, 0, 1, 4, [&] { return count == 2; }},
      {"36 get 1", [&] { return PTP_getClientListByIndex(kPort, 1, &rec); }, 0, 1, 60,
       [&] { return std::memcmp(rec.address.address, client.address, 16) == 0; }},
      {"36 get 2", [&] { return PTP_getClientListByIndex(kPort, 2, &rec); }, 0, 1, 60,
       [&] { return std::memcmp(rec.address.address, added.address, 16) == 0 && rec.isStatic == 1; }},
      {"36 get 0", [&] { return PTP_getClientListByIndex(kPort, 0, &rec); }, -1, 2, 60, nullptr},
      {"36 get 1006", [&] { return PTP_getClientListByIndex(kPort, 1006, &rec); }, -1, 2, 60, nullptr},
      {"35 unlock", [] { return PTP_unlockClientList(kPort); }, 0, 1, 0, nullptr},
      // Card redundancy and the state-transfer files: only the two known names, each on its side.
      {"34 set on the active card", [] { return PTP_activeCardRedundancyEvent(kPort, "/tmp/.ptp0_state_xfer"); }, 0, 1, 0, nullptr},
      {"34 set of another file", [] { return PTP_activeCardRedundancyEvent(kPort, "/etc/passwd"); }, -1, 2, 0, nullptr},
      {"34 set of a path around a known name", [] { return PTP_activeCardRedundancyEvent(kPort, "/tmp/../tmp/.ptp0_state_xfer"); }, -1, 2, 0, nullptr},
      {"33 set on the active card", [] { return PTP_standbyCardRedundancyEvent(kPort, "/tmp/.ptp0_state_xfer"); }, -1, 2, 0, nullptr},
      {"32 set standby", [] { return PTP_setCardRedundancyEvent(kPort, 1); }, 0, 1, 0, nullptr},
      {"34 set on the standby card", [] { return PTP_activeCardRedundancyEvent(kPort, "/tmp/.ptp1_state_xfer"); }, -1, 2, 0, nullptr},
      {"33 set of another file", [] { return PTP_standbyCardRedundancyEvent(kPort, "/tmp/x"); }, -1, 2, 0, nullptr},
      {"33 set on the standby card", [] { return PTP_standbyCardRedundancyEvent(kPort, "/tmp/.ptp1_state_xfer"); }, 0, 1, 0, nullptr},
      {"32 set active", [] { return PTP_setCardRedundancyEvent(kPort, 0); }, 0, 1, 0, nullptr},
      // Management messages to a client that never answers.
      {"37 set", [&] { AcceptableMasterTable t{}; t.maxTableSize = 2; return PTP_setAccMasterManagementMessage(kPort, &client, 0, &t); }, -1, 2, 410, nullptr},
      {"38 set", [&] { return PTP_resetClientManagementMessage(kPort, &client, 0); }, -1, 2, 410, nullptr},
      {"39 set", [&] { return PTP_upgradeClientManagementMessage(kPort, &client, 0, "upgrade now"); }, -1, 2, 410, nullptr},
      {"40 get", [&] { std::uint8_t d[383]; std::uint16_t n = 1; return PTP_getManagementMessage(kPort, &client, 0, 0x2000, d, &n); }, -1, 2, 410, nullptr},
      {"40 get on a VLAN without an interface", [&] { std::uint8_t d[383]; std::uint16_t n = 1; return PTP_getManagementMessage(kPort, &client, 77, 0x2000, d, &n); }, -1, 2, 410, nullptr},
      {"41 set", [] { return PTP_DitheingEnable(kPort, 1); }, 0, 1, 0, reads<std::uint8_t>([](std::uint8_t* v) { return PTP_isDitheringEnabled(kPort, v); }, 1)},
      {"42 get", [] { std::uint8_t info[12]; return PTP_getThreadsInfo(kPort, info); }, 0, 1, 12, [] { return (pPacket[10] | pPacket[11]) != 0; }},
      {"43 set", [] { return PTP_setCorrectionValues(kPort, 10, -20); }, 0, 1, 0, nullptr},
      {"44 get", [] { std::uint8_t v; return PTP_isTwoStepClockEnabled(kPort, &v); }, 0, 1, 2, nullptr},
      {"45 get", [] { std::uint8_t v; return PTP_isAlternateMasterEnabled(kPort, &v); }, 0, 1, 2, nullptr},
      {"46 set", [] { return PTP_setMulticastMsgInt(kPort, 0, static_cast<std::uint8_t>(-3)); }, 0, 1, 0, nullptr},
      {"46 set above the upper bound", [] { return PTP_setMulticastMsgInt(kPort, 11, 5); }, -1, 2, 0, nullptr},
      {"48 set", [] { return PTP_setMulticastAnnounceTimeout(kPort, 5); }, 0, 1, 0, reads<std::uint8_t>([](std::uint8_t* v) { return PTP_getMulticastAnnounceTimeout(kPort, v); }, 5)},
      {"48 set of 11", [] { return PTP_setMulticastAnnounceTimeout(kPort, 11); }, -1, 2, 0, reads<std::uint8_t>([](std::uint8_t* v) { return PTP_getMulticastAnnounceTimeout(kPort, v); }, 5)},
      {"49 set", [] { return PTP_setPtpMgmtAddrMode(kPort, 1); }, 0, 1, 0, reads<std::uint32_t>([](std::uint32_t* v) { return PTP_getPtpMgmtAddrMode(kPort, v); }, 1)},
      {"50 set", [] { return PTP_setMcastClientListTimeout(kPort, 77); }, 0, 1, 0, reads<std::uint32_t>([](std::uint32_t* v) { return PTP_getMcastClientListTimeout(kPort, v); }, 77)},
      {"51 set", [] { const std::uint8_t id[8] = {9, 9, 9, 9, 9, 9, 9, 9}; return PTP_deactivateClient(kPort, id); }, 0, 1, 0, nullptr},
      {"52 set", [] { return PTP_armPQLValueEvent(kPort, 3); }, 0, 1, 0, reads<std::uint8_t>([](std::uint8_t* v) { return PTP_getPQLValue(kPort, v); }, 3)},
      {"53 set", [] { return PTP_armSSMOptionEvent(kPort, 1); }, 0, 1, 0, nullptr},
      {"54 set", [] { return PTP_gen_fpga_mem_file(kPort); }, 0, 1, 0,
       [&] { return kit::wait_until([&] { return std::filesystem::exists(memFile); }, 20000); }},
      {"55 get", [] { PtpEngineCounters c; return PTP_getDebugData(kPort, &c); }, 0, 1, 80,
       [] { PtpEngineCounters c{}; return PTP_getDebugData(kPort, &c) == 0 && c.checkWord == 1234; }},
      {"56 set", [] { return PTP_setClientAlarmThreashold(kPort, 50); }, 0, 1, 0, reads<std::uint8_t>([](std::uint8_t* v) { return PTP_getClientAlarmThreashold(kPort, v); }, 50)},
      {"56 set of 5 percent", [] { return PTP_setClientAlarmThreashold(kPort, 5); }, -1, 2, 0, reads<std::uint8_t>([](std::uint8_t* v) { return PTP_getClientAlarmThreashold(kPort, v); }, 50)},
      {"57 set", [] { return PTP_setClockAccOption(kPort, 7); }, 0, 1, 0, reads<std::uint8_t>([](std::uint8_t* v) { return PTP_getClockAccOption(kPort, v); }, 1)},
      {"58 set", [&] { return PTP_setClockAccTable(kPort, &accuracy); }, 0, 1, 0, nullptr},
      {"59 set", [&] { return PTP_setClockOverrideParam(kPort, 2, &override); }, 0, 1, 0,
       [&] { ClockOverrideParams o{}; return PTP_getClockOverrideParam(kPort, 2, &o) == 0 && overrideBytes(o) == overrideBytes(override) && replyField(6) == 10; }},
      {"59 get of slot 6", [] { ClockOverrideParams o; return PTP_getClockOverrideParam(kPort, 6, &o); }, -1, 2, 10, nullptr},
      {"60 set", [&] { return PTP_setClockOverrideState(kPort, states); }, 0, 1, 0,
       [&] { std::uint8_t s[6] = {}; return PTP_getClockOverrideState(kPort, s) == 0 && std::memcmp(s, states, 6) == 0; }},
      {"61 set", [] { return PTP_setEthLinkSpeed(kPort, 3); }, 0, 1, 0, reads<std::uint32_t>([](std::uint32_t* v) { return PTP_getEthLinkSpeed(kPort, v); }, 3)},
      {"62 set", [] { return PTP_setIfaceRateTLVEnable(kPort, 1); }, 0, 1, 0, reads<std::uint8_t>([](std::uint8_t* v) { return PTP_getIfaceRateTLVEnable(kPort, v); }, 1)},
      {"63 set", [] { return PTP_setJumboPktEnable(kPort, 1); }, 0, 1, 0, reads<std::uint8_t>([](std::uint8_t* v) { return PTP_getJumboPktEnable(kPort, v); }, 1)},
      {"64 set", [] { return PTP_setReflectorTimeout(kPort, 5); }, 0, 1, 0, reads<std::uint16_t>([](std::uint16_t* v) { return PTP_getReflectorTimeout(kPort, v); }, 0)},
      {"65 set", [] { return PTP_setLeaseExtension(kPort, 20); }, 0, 1, 0, reads<std::uint32_t>([](std::uint32_t* v) { return PTP_getLeaseExtension(kPort, v); }, 20)},
      {"65 set above 1000", [] { return PTP_setLeaseExtension(kPort, 5000); }, 0, 1, 0, reads<std::uint32_t>([](std::uint32_t* v) { return PTP_getLeaseExtension(kPort, v); }, 20)},
      {"66 get", [] { std::uint8_t v; return PTP_getExtendedMode(kPort, &v); }, 0, 1, 1, reads<std::uint8_t>([](std::uint8_t* v) { return PTP_getExtendedMode(kPort, v); }, 0)},
      // Last: the client's Sync cancelled (it then holds no lease and is dropped at the next
      // lease tick, which may come before the read), and the client removed.
      {"18 set", [&] { return PTP_cancelClientMessage(kPort, &client, 0); }, 0, 1, 0,
       [&] {
         const int listed = info(client);
         return (listed == 0 && rec.syncGranted == 0) || listed == -1;
       }},
      // (When the lease tick dropped it already, the removal finds no client.)
      {"16 set", [&] { return PTP_removeClientNode(kPort, &client); }, kAny, kAny, kAny,
       [&] { return info(client) == -1; }},
  };
  runCases(cases, [this] { return log(); });
  EXPECT_EQ(stop_after_handler(), 0) << log();
}

// Request 15 of a client that nobody answers (no neighbour entry on the port's link however often
// the table is read again): status 2, and no node. Before it refuses, the daemon reads its
// neighbour table 301 times with growing pauses (about 15 minutes of its clock, plus one "ip" run
// per reading), longer than the client library waits: its clock runs 100 times faster here and
// the request goes on a connection of the test's own that waits for the answer.
TEST_F(Ucgm6MgmtTest, AddClientNodeRefusesAClientThatDoesNotAnswer) {
  timeScale_ = "100";
  startServing();
  const PortAddress silent = ipv6("fd00::12");
  // SET of request 15: clock identity at 8, the client's PortAddress at 16, VLAN tag at 36.
  std::vector<std::uint8_t> request = header(15, 1, 38);
  plat::BeWriter w(std::span<std::uint8_t>(request).subspan(8));
  w.bytes(std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 3});
  ptp_records::encode_port_address(silent, w);
  w.u16(0);
  ASSERT_TRUE(w.ok());
  const std::vector<std::uint8_t> reply = rawRequest(request, 180000);
  ASSERT_EQ(reply.size(), 8u) << log();
  EXPECT_EQ(reply[5], 2);
  // A setting read back after the refusal has passed the dispatcher's queue: a node the refusal
  // had queued would be there by then.
  EXPECT_EQ(PTP_setPriority1(kPort, 100), 0);
  EXPECT_TRUE(reads<std::uint8_t>([](std::uint8_t* v) { return PTP_getPriority1(kPort, v); }, 100)());
  PtpClientRecord r{};
  EXPECT_EQ(PTP_getClientNodeInfo(kPort, &silent, &r), -1);
  EXPECT_EQ(stop_after_handler(), 0) << log();
}

// Requests the daemon closes without a reply, requests that carry less than their id reads, and
// clients that send nothing: each costs only its own connection.
TEST_F(Ucgm6MgmtTest, RequestsWithoutReplyAndMisbehavingClients) {
  startServing();
  struct stat st {};
  ASSERT_EQ(::stat((root_.path() + "/tmp/.gmbase2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const struct {
    const char* what;
    std::vector<std::uint8_t> request;
  } closed[] = {
      {"id 0 (the shutdown wake-up)", header(0, 0)},
      {"id 47", header(47, 0)},
      {"id 67", header(67, 0)},
      {"7 bytes", std::vector<std::uint8_t>{0, 5, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : closed) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(rawRequest(c.request).empty());
    std::uint32_t profile = 0;
    EXPECT_EQ(PTP_getPtpPortProfile(kPort, &profile), 0);
  }

  // A set of priority 2 whose value byte never came: it reads 0, not the 150 an earlier
  // request left in the daemon's buffer.
  std::vector<std::uint8_t> full = header(7, 1, 10);
  full[8] = 150;
  EXPECT_EQ(rawRequest(full).size(), 8u);
  EXPECT_EQ(rawRequest(header(8, 1)).size(), 8u);
  EXPECT_TRUE(reads<std::uint8_t>([](std::uint8_t* v) { return PTP_getPriority2(kPort, v); }, 0)());

  // A state-transfer path without its terminator, up to the end of the packet.
  std::vector<std::uint8_t> endless = header(34, 1, 418);
  std::fill(endless.begin() + 10, endless.end(), 'A');
  const std::vector<std::uint8_t> reply = rawRequest(endless);
  ASSERT_EQ(reply.size(), 8u);
  EXPECT_EQ(reply[5], 2);

  // Silent clients hold their connections; the others are served meanwhile.
  std::vector<plat::UniqueFd> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(plat::unix_connect("/tmp/.gmbase2", 1));
    ASSERT_TRUE(silent.back());
  }
  std::uint8_t p1 = 0;
  EXPECT_EQ(PTP_getPriority1(kPort, &p1), 0);
  // Their deadline passes: the daemon closes them.
  for (const plat::UniqueFd& fd : silent) {
    std::uint8_t b = 0;
    EXPECT_EQ(plat::recv_some(fd.get(), std::span<std::uint8_t>(&b, 1), 10000), 0);
  }
  EXPECT_EQ(stop_after_handler(), 0) << log();
}

// A client that negotiates its leases shows in the client list with what it was granted, after
// the configured client that holds no lease, in node-list order.
TEST_F(Ucgm6MgmtTest, ClientListWalkReturnsTheNegotiatedClient) {
  const std::string far = ns_ + "c";
  ASSERT_EQ(run({"ip", "netns", "add", far}), 0);
  struct FarNetns {
    std::string name;
    ~FarNetns() { (void)run({"ip", "netns", "del", name}); }
  } farGuard{far};
  ASSERT_EQ(run({"ip", "-n", ns_, "link", "set", "peer2", "netns", far}), 0);
  ASSERT_EQ(run({"ip", "-n", far, "addr", "add", "fd00::222/64", "dev", "peer2", "nodad"}), 0);
  for (const char* dev : {"lo", "peer2"}) {
    ASSERT_EQ(run({"ip", "-n", far, "link", "set", dev, "up"}), 0);
  }
  startServing();

  const PortAddress negotiating = ipv6("fd00::222");
  const std::uint8_t configuredId[8] = {0x00, 0x15, 0x12, 0xFF, 0xFF, 0x15, 0x88, 0x01};
  const std::uint8_t negotiatingId[8] = {0x00, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
  configureClient("0:15:12:ff:ff:15:88:1", "fd00::10");
  configureClient("0:11:22:ff:fe:33:44:55", "fd00::222");

  const plat::UniqueFd sock = kit::bound_udp6_socket_in(far, "fd00::222", 320);
  ASSERT_TRUE(sock);
  ptpgm::testing::ClientSignaling m;
  std::memcpy(m.identity.data(), negotiatingId, 8);
  m.sequenceId = 1;
  m.tlvs = {ptpgm::testing::requestTlv(11, 1, 60), ptpgm::testing::requestTlv(0, -3, 120)};
  const std::vector<std::uint8_t> b = m.bytes();

  // The request is sent again until its grant shows (the far end's link may still be coming up).
  std::vector<PtpClientRecord> walked;
  ASSERT_TRUE(kit::wait_until(
      [&] {
        send_to_grandmaster(sock.get(), b);
        walked.clear();
        std::uint32_t n = 0;
        if (PTP_lockClientList(kPort) != 0 || PTP_getCurrentAssocClientsNum(kPort, &n) != 0) {
          return false;
        }
        for (std::uint32_t i = 1; i <= n; ++i) {
          PtpClientRecord r{};
          if (PTP_getClientListByIndex(kPort, i, &r) != 0) {
            return false;
          }
          walked.push_back(r);
        }
        (void)PTP_unlockClientList(kPort);
        return walked.size() == 2 && walked[1].syncDuration != 0;
      },
      20000))
      << log();
  EXPECT_EQ(std::memcmp(walked[0].clockIdentity, configuredId, 8), 0);
  EXPECT_EQ(walked[0].announceDuration, 0u);
  EXPECT_EQ(std::memcmp(walked[1].address.address, negotiating.address, 16), 0);
  EXPECT_EQ(std::memcmp(walked[1].clockIdentity, negotiatingId, 8), 0);
  EXPECT_EQ(walked[1].announceGranted, 1);
  EXPECT_EQ(walked[1].announceLogInterval, 1);
  EXPECT_EQ(walked[1].announceDuration, 60u);
  EXPECT_EQ(walked[1].syncGranted, 1);
  EXPECT_EQ(walked[1].syncLogInterval, -3);
  EXPECT_EQ(walked[1].syncDuration, 120u);
  PtpClientRecord r{};
  EXPECT_EQ(PTP_getClientListByIndex(kPort, 3, &r), 0) << "an index past the count reads the record left there";
  EXPECT_EQ(stop_after_handler(), 0) << log();
}

// Requests that make the management thread read from the parameter daemon (a role change to
// active re-reads the static clients; request 66 reads the extended mode) while its dispatcher
// runs an action that calls this daemon (here the time-valid action): the daemon still answers
// that call, and the read completes after it or gives up.
TEST_F(Ucgm6MgmtTest, ReadsOfTheManagementThreadDoNotHoldAParameterActionCallingTheDaemon) {
  startServing();
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool acting = false;
    bool go = false;
    int answered = -2;  // the daemon's answer to the action's call; -2 while none came
  };
  const struct {
    const char* what;
    const char* timeValid;  // a changed value, so that the action runs
    int reads;              // the parameter the request makes the daemon read
    std::function<void()> request;
  } cases[] = {
      {"role change to active", "1", 1040,  // the static clients' rows
       [this] { EXPECT_EQ(PTP_setCardRedundancyEvent(kPort, 0), 0) << log(); }},
      {"request 66", "0", 1151,
       [] {
         std::uint8_t extended = 0xAA;
         (void)PTP_getExtendedMode(kPort, &extended);
       }},
  };
  // The parameter daemon's debug lines name each request it takes up.
  std::ofstream(plat::card_path(paramdb::kIstateDebugFile)) << "";
  kit::LogCapture paramdLog;
  const auto readTaken = [&paramdLog](int id) {
    const std::string tail = " id= " + std::to_string(id);
    for (const std::string& text : paramdLog.texts()) {
      if (text.starts_with("Processing IOC packet ") && text.ends_with(tail)) {
        return true;
      }
    }
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    paramdLog.clear();
    auto shared = std::make_shared<Shared>();
    ASSERT_GT(paramdb::register_param_action(paramd_->db(), "istate_act_time_valid",
                                             [shared](std::uint16_t, std::uint16_t, std::uint16_t, const void*) {
                                               std::unique_lock<std::mutex> lock(shared->mutex);
                                               shared->acting = true;
                                               shared->cv.notify_all();
                                               shared->cv.wait(lock, [&] { return shared->go; });
                                               lock.unlock();
                                               // The call blocks until the daemon answers: made on a thread of its own,
                                               // so a daemon that never answers fails the case instead of holding the
                                               // dispatcher.
                                               std::thread([shared] {
                                                 const int rc = PTP_armTimeValidEvent(kPort, 1);
                                                 std::lock_guard<std::mutex> l(shared->mutex);
                                                 shared->answered = rc;
                                                 shared->cv.notify_all();
                                               }).detach();
                                               std::unique_lock<std::mutex> wait(shared->mutex);
                                               shared->cv.wait_for(wait, std::chrono::seconds(20),
                                                                   [&] { return shared->answered != -2; });
                                               return shared->answered == 0 ? 0 : -1;
                                             }),
              0);
    std::thread setter([value = c.timeValid] {
      std::uint8_t status = 0;
      (void)istate_set_param(1119, 0, 0, 0, value, &status);
    });
    {
      std::unique_lock<std::mutex> lock(shared->mutex);
      ASSERT_TRUE(shared->cv.wait_for(lock, std::chrono::seconds(20), [&] { return shared->acting; }));
    }
    // The request makes the daemon read from the parameter daemon while the action runs; once
    // that read has been taken up, the action calls the daemon.
    std::thread request(c.request);
    EXPECT_TRUE(kit::wait_until([&] { return readTaken(c.reads); }, 30000))
        << "the daemon's read of " << c.reads << " never reached the parameter daemon\n"
        << log();
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->go = true;
    }
    shared->cv.notify_all();
    {
      std::unique_lock<std::mutex> lock(shared->mutex);
      EXPECT_TRUE(shared->cv.wait_for(lock, std::chrono::seconds(20), [&] { return shared->answered != -2; }))
          << "the daemon did not answer the action's call\n"
          << log();
      EXPECT_EQ(shared->answered, 0);
    }
    request.join();
    setter.join();
    // And the daemon serves its socket afterwards.
    EXPECT_TRUE(kit::wait_until([&] { return PTP_getPtpDaemonStatus(kPort) == 0; }, 10000)) << log();
  }
}

}  // namespace
