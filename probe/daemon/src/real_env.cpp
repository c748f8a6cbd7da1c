/*
 * Connects the probe to the real system: it looks up interface names and addresses, opens the PTP
 * port, drives the packet engine and passes alarms and report lines on. Each received message goes
 * from the port to deliver, which files its receive time in a locked list and posts a copy to the
 * engine's event queue; popTimestamp later takes times back out of that list. The accessors give
 * zeros or an empty text while no state is attached. getPtpIfaceMac has to succeed before the port
 * opens, because openPort uses the hardware address it stored.
 */
#include "probe/real_env.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "korv_ccom.h"
#include "korv_hsbd.h"
#include "platform/daemon.h"
#include "platform/fd.h"
#include "probe/rx_timestamps.h"
#include "probe_build_traits.h"
#include "ptpnet/timestamp_itf.h"

namespace probe {

namespace {

// deliver puts this number on both the stored receive time and the posted frame event, so the two
// must not be changed apart.
constexpr std::uint16_t kProbePort = 1;
// An exit status keeps eight bits, so this is the highest value a parent process can see.
constexpr int kPortFailureStatus = 255;

// The table's active address as text (empty: none).
template <typename Table>
std::string activeAddressText(const Table& table) {
  // Only the branch for the table type at hand is instantiated, so neither table needs the other's
  // methods.
  if constexpr (std::is_same_v<Table, ProbeIfaceTable6>) {
    Ipv6Bytes address{};
    return table.getActiveIfaceIpv6Addr(address) == 0 ? ipv6Text(address) : std::string();
  } else {
    // Fifteen characters for the longest dotted IPv4 address and one for the NUL.
    char address[16] = {};
    return table.getActiveIfaceIpAddr(address) == 0 ? std::string(address) : std::string();
  }
}

// The interface whose hardware address is the probe's: the VLAN sub-interface's row or the base
// one; the IPv6 probe's addressing, VLAN or not, sits on row 0 with the base interface's name.
template <typename Table>
int macIfaceName(const Table& table, bool vlanMode, char (&name)[16]) {
  if constexpr (std::is_same_v<Table, ProbeIfaceTable6>) {
    table.getBaseIfaceName(name);
    return 0;
  } else {
    return table.getIfaceName(vlanMode ? 1 : 0, name);
  }
}

// The port's interface name and address text, and the row in use: 0, or -1 when there is none.
// The IPv6 port's sockets take the scope of row 0's name.
template <typename Table>
int portAddressing(const Table& table, ProbePortSetup& setup, std::uint16_t& row) {
  // Starts as an empty text because the IPv4 branch ignores the result of getIfaceName; a failed
  // lookup there does not end the set-up.
  char name[16] = {};
  if (table.getIfaceIndex(&row) != 0) {
    return -1;
  }
  if constexpr (std::is_same_v<Table, ProbeIfaceTable6>) {
    if (table.getIfaceName(0, name) != 0) {
      return -1;
    }
  } else {
    (void)table.getIfaceName(row, name);
  }
  setup.ifAddress = activeAddressText(table);
  setup.ifName = name;
  // An interface without an address counts as failure. The setup is partly filled by then, so a
  // caller must not use it after -1.
  return setup.ifAddress.empty() ? -1 : 0;
}

}  // namespace

// Members are built in the order of their declaration, and build_ must come before control_ and
// ops_, which take its engine build. makeBuild receives this object while those two are not yet
// constructed, so it may keep the reference but must not use them through it.
RealProbeParts::RealProbeParts(const MakeProbeBuild& makeBuild)
    : build_(makeBuild(*this)), control_(build_->engineBuild()), ops_(control_, build_->engineBuild(), cache_) {
  PTP2_TimestampItf_T_initList(&times_);
}

// The port is closed first because its callback runs deliver, which adds to times_; the list has
// to outlive the last delivery.
RealProbeParts::~RealProbeParts() {
  build_->port().close();
  PTP2_TimestampItf_T_freeList(&times_);
}

std::array<std::uint8_t, 6> RealProbeParts::macAddress() const {
  std::array<std::uint8_t, 6> m{};
  std::memcpy(m.data(), mac_, m.size());
  return m;
}

std::array<std::uint8_t, 8> RealProbeParts::clockIdentity() const {
  std::array<std::uint8_t, 8> id{};
  if (state_ != nullptr) {
    std::memcpy(id.data(), state_->clock.clockIdentity, id.size());
  }
  return id;
}

// PreParam hands the domain to the API and does not write it to the clock data itself, so it is
// asked for here, unlike dscp and profile.
std::uint8_t RealProbeParts::domainNumber() const {
  std::uint8_t domain = 0;
  if (state_ != nullptr) {
    (void)PTP2_Api_getDomain(&state_->api, &domain);
  }
  return domain;
}

std::uint8_t RealProbeParts::dscp() const { return state_ != nullptr ? state_->clock.dscp : 0; }

std::uint8_t RealProbeParts::profile() const { return state_ != nullptr ? state_->clock.profile : 0; }

std::string RealProbeParts::ownAddress() const {
  return state_ != nullptr ? activeAddressText(state_->table) : std::string();
}

int RealProbeParts::getPtpIfaceMac(const BuildIfaceTable& table, bool vlanMode, std::uint8_t* mac) {
  char name[16] = {};
  if (macIfaceName(table, vlanMode, name) != 0) {
    return -1;
  }
  // The socket sends nothing; the ioctl merely needs some descriptor to go through.
  plat::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  if (!fd.valid()) {
    return -1;
  }
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
  if (::ioctl(fd.get(), SIOCGIFHWADDR, &ifr) != 0) {
    return -1;
  }
  // The address is kept in mac_ as well as handed out, since openPort later takes it from there.
  // On the failing paths above both stay as they were.
  std::memcpy(mac_, ifr.ifr_hwaddr.sa_data, sizeof mac_);
  std::memcpy(mac, mac_, sizeof mac_);
  return 0;
}

// Clearing an alarm means sending its event with state 0 and value 0.
void RealProbeParts::clearAlarm(int id, int instance) {
  (void)sendEvent(static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(instance), 0, 0);
}

int RealProbeParts::sendEvent(std::uint32_t id, std::uint32_t instance, std::uint32_t state, std::uint32_t value) {
  return svc::libraryAlarmSink().sendEvent(id, instance, state, value);
}

int RealProbeParts::ptpStateDataReady(int instance) { return hsbd_ptp_state_data_ready(instance); }

void RealProbeParts::sendReportLine(std::string_view line) {
  // Without the state there is no instance number to address the line with.
  if (state_ == nullptr) {
    return;
  }
  // The card link carries at most CCOM_MAX_PAYLOAD bytes: the text, then its NUL.
  char text[CCOM_MAX_PAYLOAD];
  // A longer line is cut, not split, and loses its end including the newline. The length sent
  // counts the NUL, so a 10-character line goes out as 11 bytes; instance 0 is addressed as 1.
  const std::size_t length = std::min(line.size(), sizeof text - 1);
  std::memcpy(text, line.data(), length);
  text[length] = '\0';
  (void)ccom_forward_probe(CCOM_DAEMON_PROBE, static_cast<std::uint8_t>(state_->ctx.instance + 1), text,
                           static_cast<int>(length + 1));
}

// The control's various error codes are folded into -1, here and in packetEngineStart.
int RealProbeParts::packetEngineInit(std::uint16_t instance) {
  return control_.packetEngineInit(instance) == 0 ? 0 : -1;
}

int RealProbeParts::packetEngineStart(bool ptpEnabled, bool vlanMode) {
  return control_.packetEngineStart(ptpEnabled ? 1 : 0, vlanMode ? 1 : 0, 0, 0) == 0 ? 0 : -1;
}

int RealProbeParts::openPort() {
  if (state_ == nullptr) {
    return -1;
  }
  ProbePortSetup setup;
  std::uint16_t row = 0;
  if (portAddressing(state_->table, setup, row) != 0) {
    std::fputs("PORTITF: Cannot get iface ip\n", stderr);
    return -1;
  }
  (void)state_->table.getIfaceVlan(row, &setup.vlanId, &setup.vlanPriority);
  setup.mcastAddrIndex = state_->clock.mcastAddrIndex;
  setup.vlanMode = vlanMode_;
  setup.dscp = state_->clock.dscp;
  setup.profile = state_->clock.profile;
  setup.ownMac = macAddress();
  // The callback holds a bare pointer to this object, so the port must be closed before the object
  // goes away, as the destructor does.
  return build_->port().open(setup, [this](std::span<const std::uint8_t> message, const PTP2_Time_T* rxTime,
                                           const PortAddress& sender) { deliver(message, rxTime, sender); });
}

// A failure ends the whole process, so callers have no result to check. The port is closed even
// when openPort gave up before opening it, so close() has to accept a port that was never opened.
void RealProbeParts::portItfInit() {
  if (openPort() != 0) {
    build_->port().close();
    plat::exit_process(kPortFailureStatus);
  }
}

// On the receiver thread: the receive time goes to the list, the message to the dispatcher (the
// next tick wakes it).
void RealProbeParts::deliver(std::span<const std::uint8_t> message, const PTP2_Time_T* rxTime,
                             const PortAddress& sender) {
  // The time is stored before the message is posted, so it is already in the list when the
  // dispatcher handles the message. The lock covers the list alone and is released before the
  // post.
  if (rxTime != nullptr) {
    std::lock_guard<std::mutex> lock(timesLock_);
    (void)probe::PTP2_TimestampItf_T_addRxTimestamp(&times_, message, kProbePort, rxTime);
  }
  // The received bytes belong to the port and are only lent for this call, while the event is
  // handled later on another thread; hence a copy of its own.
  auto* copy = static_cast<std::uint8_t*>(std::malloc(message.size()));
  if (copy == nullptr || state_ == nullptr) {
    std::free(copy);
    return;
  }
  std::memcpy(copy, message.data(), message.size());
  PTP2_EnvEvent_T event;
  PTP2_EnvEvent_T_init(&event, kEnvFrame);
  event.id = kProbePort;
  PTP2_Message_set(&event.message, copy, static_cast<std::uint32_t>(message.size()), 0, 0, 0);
  event.message.dataLength = static_cast<std::uint32_t>(message.size());
  event.message.address = sender;
  // Zero means that the event was not queued, so the copy still belongs to this function.
  // Otherwise the queue owns it and it must not be touched here again.
  if (PTP2_Api_postEvent(&state_->api, &event) == 0) {
    std::free(copy);
  }
}

// Drops times left from an earlier run. The constructor has already set the list up, so freeing it
// first is valid even on the first call.
void RealProbeParts::timestampItfInit() {
  std::lock_guard<std::mutex> lock(timesLock_);
  PTP2_TimestampItf_T_freeList(&times_);
  PTP2_TimestampItf_T_initList(&times_);
}

// The list is set up again after freeing, so a late deliver or the destructor still finds a valid,
// empty one.
void RealProbeParts::timestampItfDestroy() {
  std::lock_guard<std::mutex> lock(timesLock_);
  PTP2_TimestampItf_T_freeList(&times_);
  PTP2_TimestampItf_T_initList(&times_);
}

// Runs on the consumer's side, while deliver adds on the receiver thread; the lock keeps the list
// whole while an entry is unlinked.
int RealProbeParts::popTimestamp(PTP2_Timestamp_T* request) {
  std::lock_guard<std::mutex> lock(timesLock_);
  return PTP2_TimestampItf_T_takeMatching(&times_, request);
}

}  // namespace probe
