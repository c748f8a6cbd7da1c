// The engine control interface (PTP2_Api_*): how every thread outside the protocol engine
// controls it. While the port runs, a setter queues an ENV event that the dispatcher applies;
// while it does not, the setter writes the value straight into the environment, which the
// dispatcher then does not use. Getters read the environment directly. Results are 1 for
// success and 0 for refusal unless an operation says otherwise.
//
// PTP2_ApiState is created by main, once per process, with the daemon's dependencies, its shell
// state and its engine modules; every operation takes it first.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "ptpgm/address.h"
#include "ptpgm/alarms.h"
#include "ptpgm/engine_env.h"
#include "ptpgm/engine_share.h"
#include "ptpgm/env.h"
#include "ptpgm/gm_shell_state.h"
#include "ptpstack/counting_semaphore.h"
#include "ptpstack/daemon_api.h"

namespace ptpgm {
class EngineModules;
}

// Management-response mailbox sizes.
inline constexpr std::uint16_t PTP2_MGMT_HEADER_LENGTH = 10;
inline constexpr std::uint16_t PTP2_MGMT_PAYLOAD_MAX = 373;
inline constexpr std::uint16_t PTP2_MGMT_RESPONSE_MAX = PTP2_MGMT_HEADER_LENGTH + PTP2_MGMT_PAYLOAD_MAX;  // 383
inline constexpr unsigned PTP2_MGMT_WAIT_SECONDS = 3;
inline constexpr std::size_t PTP2_ACC_MASTER_TABLE_LENGTH = 46;

struct PTP2_MgmtMailbox {
  std::uint8_t ready = 1;  // 1: filled or closed; 0: armed
  ptpgm::AddressValue expectedAddress = {};
  std::uint32_t expectedId = 0;
  std::uint16_t length = 0;  // header plus payload
  std::uint8_t header[PTP2_MGMT_HEADER_LENGTH] = {};
  std::uint8_t payload[PTP2_MGMT_PAYLOAD_MAX] = {};
};

struct PTP2_ApiState {
  PTP2_ApiState(ptpgm::GmEnv& deps, ptpgm::GmShellState& shell, ptpgm::EngineModules& modules);
  ~PTP2_ApiState();
  PTP2_ApiState(const PTP2_ApiState&) = delete;
  PTP2_ApiState& operator=(const PTP2_ApiState&) = delete;

  ptpgm::GmEnv& deps;
  ptpgm::GmShellState& shell;
  ptpgm::EngineModules& modules;

  // Whether the environment exists, the tick gate and the corrections (with the environment).
  ptpgm::EngineShare share;
  std::atomic<std::uint8_t> running{0};
  std::atomic<std::uint32_t> durationExtension{0};
  std::atomic<std::uint32_t> leaseMargin{0};
  std::atomic<std::uint8_t> portState{PTP2_PORT_LISTENING};

  // Guards the mailbox fields; the semaphore is posted when a response was stored.
  std::mutex mailboxLock;
  PTP2_MgmtMailbox mailbox;
  Semaphore mgmtSemaphore{};
  bool mgmtSemaphoreCreated = false;

  PTP2_Env_T env;  // the engine environment, valid while initialised
};

// Lifecycle and state.
void PTP2_Api_start(PTP2_ApiState* api, std::uint16_t portNumber);
void PTP2_Api_stop(PTP2_ApiState* api);
int PTP2_Api_processEvents(PTP2_ApiState* api);
int PTP2_Api_enablePort(PTP2_ApiState* api, std::uint8_t enable);
int PTP2_Api_isRunning(PTP2_ApiState* api);
std::uint8_t PTP2_Api_getPortState(PTP2_ApiState* api);
void PTP2_Api_setPortState(PTP2_ApiState* api, std::uint8_t state);
int PTP2_Api_setTickEnable(PTP2_ApiState* api, std::uint8_t flag);
int PTP2_Api_isTickEnabled(PTP2_ApiState* api);
int PTP2_Api_postEvent(PTP2_ApiState* api, const PTP2_EnvEvent_T* event, std::uint8_t droppable);

// Setters: running -> event queued (1 even when the queue refused it); not running -> stored.
int PTP2_Api_setAutoNegotiation(PTP2_ApiState* api, std::uint8_t flag);
int PTP2_Api_setPriority1(PTP2_ApiState* api, std::uint8_t value);  // profile 6: only 128
int PTP2_Api_setPriority2(PTP2_ApiState* api, std::uint8_t value);
int PTP2_Api_setTwoStep(PTP2_ApiState* api, std::uint8_t flag);
int PTP2_Api_setMgmtAddrMode(PTP2_ApiState* api, std::uint8_t mode);
// messageType 0 Sync, 9 Delay_Resp (-7..7), 11 Announce (-4..4).
int PTP2_Api_setIntervalLimit(PTP2_ApiState* api, std::uint8_t messageType, std::int8_t logInterval);
int PTP2_Api_setDurationLimit(PTP2_ApiState* api, std::uint8_t messageType, std::uint32_t seconds);  // 10..1000
int PTP2_Api_setAnnounceTimeout(PTP2_ApiState* api, std::uint8_t count);                             // 2..10
int PTP2_Api_setMaxClients(PTP2_ApiState* api, std::uint32_t count);  // 1..BuildTraits::kClientBound
int PTP2_Api_setMaxPackets(PTP2_ApiState* api, std::uint32_t rate);   // non-zero
int PTP2_Api_setTransportMode(PTP2_ApiState* api, std::uint16_t number, std::int16_t mode);
int PTP2_Api_resetNvm(PTP2_ApiState* api);
int PTP2_Api_saveNvm(PTP2_ApiState* api);
int PTP2_Api_refreshDscp(PTP2_ApiState* api);
int PTP2_Api_refreshTemplates(PTP2_ApiState* api);

// Only while running (0 otherwise, nothing stored).
int PTP2_Api_setDithering(PTP2_ApiState* api, std::uint8_t flag);
int PTP2_Api_refreshTimeProperties(PTP2_ApiState* api, std::int16_t flag);
int PTP2_Api_refreshDataSets(PTP2_ApiState* api);
int PTP2_Api_setActiveEngine(PTP2_ApiState* api, std::uint16_t engine);
int PTP2_Api_sendAccMasterTable(PTP2_ApiState* api, const PortAddress* client, std::uint32_t ifIndex,
                                const std::uint8_t* table);  // 46 bytes
int PTP2_Api_sendManagementRequest(PTP2_ApiState* api, const PortAddress* client, std::uint32_t ifIndex,
                                   std::uint16_t managementId);
int PTP2_Api_sendSlaveReset(PTP2_ApiState* api, const PortAddress* client, std::uint32_t ifIndex);
int PTP2_Api_sendSlaveUpgrade(PTP2_ApiState* api, const PortAddress* client, std::uint32_t ifIndex,
                              const char* command);

// Command lines and texts.
int PTP2_Api_removeNode(PTP2_ApiState* api, const std::uint8_t* clockIdentity);  // 8 bytes
int PTP2_Api_restoreState(PTP2_ApiState* api, const char* file);
int PTP2_Api_saveState(PTP2_ApiState* api, std::uint16_t number, const char* file);

// At once, from any thread.
int PTP2_Api_setDomain(PTP2_ApiState* api, std::uint8_t domain);               // profile 6: 44..63
int PTP2_Api_setDurationExtension(PTP2_ApiState* api, std::uint32_t seconds);  // 0..1000
int PTP2_Api_setLeaseMargin(PTP2_ApiState* api, std::uint32_t seconds);
int PTP2_Api_setCorrections(PTP2_ApiState* api, std::int32_t delayResp, std::int32_t sync);

// Getters: 0 when not initialised or out is null; else 1 with the value written.
int PTP2_Api_getAutoNegotiation(PTP2_ApiState* api, std::uint8_t* out);
int PTP2_Api_getPriority1(PTP2_ApiState* api, std::uint8_t* out);
int PTP2_Api_getPriority2(PTP2_ApiState* api, std::uint8_t* out);
int PTP2_Api_getDomain(PTP2_ApiState* api, std::uint8_t* out);
int PTP2_Api_getMgmtAddrMode(PTP2_ApiState* api, std::uint8_t* out);
int PTP2_Api_getAnnounceTimeout(PTP2_ApiState* api, std::uint8_t* out);
int PTP2_Api_getTransportMode(PTP2_ApiState* api, std::uint8_t* out);
int PTP2_Api_getIntervalLimit(PTP2_ApiState* api, std::uint8_t messageType, std::int8_t* out);
int PTP2_Api_getDurationLimit(PTP2_ApiState* api, std::uint8_t messageType, std::uint32_t* out);
int PTP2_Api_getDurationExtension(PTP2_ApiState* api, std::uint32_t* out);
int PTP2_Api_getLeaseMargin(PTP2_ApiState* api, std::uint32_t* out);
int PTP2_Api_getMaxClients(PTP2_ApiState* api, std::uint32_t* out);
int PTP2_Api_getMaxPackets(PTP2_ApiState* api, std::uint32_t* out);
int PTP2_Api_getClientCount(PTP2_ApiState* api, std::uint32_t* out);  // 0 clients while not running
int PTP2_Api_getPacketRate(PTP2_ApiState* api, std::uint32_t* out);
// Load percentage (1..100 with any client) and the over-limit flag; 0 with a maximum of 0.
int PTP2_Api_getServiceLoad(PTP2_ApiState* api, std::uint8_t* load, std::uint8_t* overLimit);
std::int32_t PTP2_Api_getDelayRespCorrection(PTP2_ApiState* api);
std::int32_t PTP2_Api_getSyncCorrection(PTP2_ApiState* api);
int PTP2_Api_getDithering(PTP2_ApiState* api, std::uint8_t* out);

// Management-response mailbox: one outstanding management-message request at a time. Answers
// are matched by the client's binary IPv6 address (a PortAddress of protocol 2 carries it in
// its 16 address bytes; one of protocol 1 carries the address as text) or come from the PTP
// multicast group address of the build.
int PTP2_Api_expectMgmtResponse(PTP2_ApiState* api, const PortAddress* target, std::uint32_t ifIndex,
                                std::uint16_t managementId);
// out holds at least PTP2_MGMT_RESPONSE_MAX bytes: header then payload.
int PTP2_Api_waitMgmtResponse(PTP2_ApiState* api, std::uint8_t* out, std::uint16_t* length);
int PTP2_Api_deliverMgmtResponse(PTP2_ApiState* api, const std::uint8_t* header, const PortAddress* source,
                                 std::uint16_t managementId, const std::uint8_t* payload, std::uint16_t payloadLength);

namespace ptpgm {

// The address a management target or response source names: a PortAddress of protocol 2
// carries its bytes; any other carries the address as text of the build's family. False when the
// address is null or its text does not parse.
bool mgmtAddressBytes(const PortAddress* address, AddressSpan out);

// Queues a command line (event 2) as a heap copy of the text, NUL-terminated, with the
// message length the text's length; 1 queued, 0 refused (the copy is then freed). It does not
// wake the dispatcher.
int queueCommandLine(PTP2_ApiState* api, std::string_view text);
// Posts the dispatcher semaphore (once it exists).
void wakeDispatcher(GmShellState& shell);

// What the daemon reports through the stack's hooks besides the engine: its interface table,
// its PTP interface name, reflector and debug modes. The interface-table owner implements it;
// the defaults answer as the stack's own defaults do.
class DaemonFacts {
 public:
  virtual ~DaemonFacts() = default;
  virtual int getIfaceCount(std::uint16_t* count) {
    *count = 0;
    return 0;
  }
  virtual int getIfaceName(std::uint16_t /*index*/, std::span<char> /*name*/) { return -1; }
  virtual int getIfaceIpAddr(std::uint16_t /*index*/, AddressSpan /*addr*/) { return -1; }
  virtual int getIfaceNetmask(std::uint16_t /*index*/, AddressSpan /*mask*/) { return -1; }
  virtual int getIfaceVlan(std::uint16_t /*index*/, std::uint16_t* /*vlanId*/, std::uint16_t* /*priority*/) {
    return -1;
  }
  // The gateway of a row (client address learning).
  virtual int getIfaceGateway(std::uint16_t /*index*/, AddressSpan /*gateway*/) { return -1; }
  // A table that holds its addresses as dotted IPv4 texts (the IPv4 builds'): the NUL-terminated
  // text of a row in use, else -1.
  virtual int getIfaceIpv4Addr(std::uint16_t /*index*/, std::span<char> /*text*/) { return -1; }
  virtual const char* ptpIfaceName() { return ""; }
  // The first enabled interface row 1..17 with this VLAN id: 0, or -1 when none.
  virtual int findIfaceByVlan(std::uint16_t /*vlanId*/, std::uint16_t* /*row*/) { return -1; }
  // The start-up's interface-rate TLV switch and link-speed code (1 100 Mbit/s, 2 1 Gbit/s,
  // 3 10 Gbit/s).
  virtual bool interfaceRateTlv() { return false; }
  virtual std::uint8_t linkSpeedCode() { return 0; }
};

// The stack's daemon hooks over this daemon's control interface: install with
// ptp2::StackBinding before the stack's threads start.
class StackHooks : public ptp2::DaemonApi {
 public:
  StackHooks(PTP2_ApiState& api, DaemonFacts& facts) : api_(api), facts_(facts) {}
  int isRunning() override;
  int isTickEnabled() override;
  int postEvent(const PTP2_EnvEvent_T* event, std::uint8_t droppable) override;
  int refreshTimeProperties(std::int16_t flag) override;
  int getPriority1(std::uint8_t* out) override;
  int getPriority2(std::uint8_t* out) override;
  int getDomain(std::uint8_t* out) override;
  std::int32_t getSyncCorrectionValue() override;
  std::int32_t getDelayCorrectionValue() override;
  int getIfaceCount(std::uint16_t* count) override { return facts_.getIfaceCount(count); }
  int getIfaceName(std::uint16_t index, std::span<char> name) override { return facts_.getIfaceName(index, name); }
  // The stack's hook carries 16 bytes, room for either family's address.
  int getIfaceIpAddr(std::uint16_t index, std::span<std::uint8_t, 16> addr) override {
    static_assert(Address::kBytes <= 16);
    return facts_.getIfaceIpAddr(index, addr.first<Address::kBytes>());
  }
  int getIfaceVlan(std::uint16_t index, std::uint16_t* vlanId, std::uint16_t* priority) override {
    return facts_.getIfaceVlan(index, vlanId, priority);
  }
  int getIfaceIpv4Addr(std::uint16_t index, std::span<char> text) override {
    return facts_.getIfaceIpv4Addr(index, text);
  }
  const char* ptpIfaceName() override { return facts_.ptpIfaceName(); }
  int reflectorMode() override;
  int debugMode() override;

 private:
  PTP2_ApiState& api_;
  DaemonFacts& facts_;
};

}  // namespace ptpgm
