// The NTP daemon's programming of the packet engine of its port: the engine classifies arriving
// frames with its filters, finds the client record of a request through its hash table, sends
// from the reply templates (templates.h) on a schedule or in answer to a request, and counts its
// answers against the response limit.
//
// The daemon programs one client, its own. In server mode it is an inbound client: a hash record
// keyed by the port's own address, so that requests to that address are answered from the
// templates. In probe mode it is an outbound client: a client record with the NTP server's
// address, the next-hop MAC and UDP port 123, and a scheduler entry that has the engine send the
// probe's request every 2^probeInterval seconds.
//
// The program's IP version picks the tables: the filters and protocol entries name the frame
// half-words of a UDP/IPv6 or a UDP/IPv4 frame, and the client RAM holds records of the IP
// version's addresses, described by a header of field descriptors:
//                         IPv6                            IPv4
//   client record         25 half-words (50 bytes)        13 half-words (26 bytes)
//   field descriptors     21 (11 words)                   9 (5 words)
//   hash keys             16: frame bytes 30 to 45        4: frame bytes 30 to 33
//   hash record address   words 2-5, each byte-reversed   word 2, byte-reversed
//   protocol entries      1 server, 2 probe               1 server, 2 probe, 3 broadcast
//
// Engine memory, from the engine base (0 for engine 0, 0x80000 for engine 1; ends exclusive):
//   0x00000          command register
//   0x0002C          response limit register (the count register follows at 0x30)
//   0x08000-0x08400  filters: NTP 1, 2, 3 at +0x000/+0x080/+0x100 (server mode only), UDP blocker
//                    at +0x180 and UDP VLAN blocker at +0x200, 32 words each
//   0x10000-0x11000  template page 0; 0x18000-0x19000 template page 1 (version 4 at +0, 3 at +0x100)
//   0x20000-0x20800  protocol entries, 16 words at entry x 64
//   0x30000-0x34000  scheduler, 8-byte entries
//   0x38000-0x38080  transaction-capture RAM (zero for NTP)
//   0x40000-0x41000  client RAM: the field descriptors, records from +64
//   0x60000-0x60040  hash keys; 0x62000-0x64000 hash table; 0x68000-0x70000 hash records
//
// Engine words carry half-word 2k in bits 0-15 and half-word 2k+1 in bits 16-31; a half-word of
// two bytes has the first in bits 8-15; an odd last half-word leaves the upper half 0, except in
// client RAM, where the upper half of a record's last word is the next record's first half-word
// and is written back as read.
//
// Every operation returns 0 or -1; a failure logs one line at error level. A template update
// writes the inactive page and only then switches pages, so the engine never sends from a half
// written template; a failed write leaves the page unswitched. Template updates and client
// programming come from the timer and the management threads, each holding the service state's
// lock; the template writes and the page switch run together under the packet-engine driver's
// command-register lock, as every change of the command word does (pause, release, stop), so a
// pause from one thread never interleaves with a page switch from the other and no bit is lost.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "ntp/env.h"
#include "ntp/service_state.h"
#include "ntpengine/templates.h"
#include "probeengine/build.h"
#include "probeengine/engine_control.h"

namespace ntpengine {

// Filters, by offset from the filter area's start.
inline constexpr std::uint32_t kFilterWords = 32;
inline constexpr std::uint32_t kFilterNtp1 = 0x000;
inline constexpr std::uint32_t kFilterNtp2 = 0x080;
inline constexpr std::uint32_t kFilterNtp3 = 0x100;
inline constexpr std::uint32_t kFilterUdpBlocker = 0x180;
inline constexpr std::uint32_t kFilterUdpVlanBlocker = 0x200;
// Protocol entries.
inline constexpr std::int32_t kProtocolServer = 1;
inline constexpr std::int32_t kProtocolProbe = 2;
inline constexpr std::int32_t kProtocolBroadcast = 3;
inline constexpr std::uint32_t kProtocolEntryBytes = 64;
inline constexpr std::uint32_t kProtocolEntryWords = 16;
// Client RAM.
inline constexpr std::uint32_t kFirstClientRecord = 64;
// Hash records, scheduler entries.
inline constexpr std::uint32_t kHashRecordWords = 8;
inline constexpr std::uint32_t kHashRecordValid = 0x80000000;
inline constexpr std::uint32_t kSchedulerWords = 2;
inline constexpr std::uint32_t kRecordLinkMask = 0x3FFF;

// The sizes of the client RAM's contents and the hash keys of an IP version (see above).
struct ClientLayout {
  std::uint32_t headerWords;
  std::uint32_t recordBytes;
  std::uint32_t recordWords;  // the words a record's writes and reads cover
  std::uint32_t hashKeyWords;
};
constexpr ClientLayout clientLayout(IpVersion ip) {
  return ip == IpVersion::kIpv4 ? ClientLayout{5, 26, 7, 4} : ClientLayout{11, 50, 13, 16};
}

// Address types of the client entry.
inline constexpr std::uint16_t kAddressUdpIpv4 = 1;
inline constexpr std::uint16_t kAddressUdpIpv6 = 2;

// The daemon's own client. An IPv6 client holds its address as 16 bytes; an IPv4 client as
// dotted text with its terminating zero, addressLength the text's length.
struct NtpClient {
  std::uint16_t addressType = kAddressUdpIpv6;
  std::uint16_t addressLength = 16;
  std::array<std::uint8_t, 16> address{};  // own address (server), the probe server's (probe)
  std::array<std::uint8_t, 6> mac{};       // 0 (server), the next hop's (probe)
  std::uint16_t portIndex = 0;
  std::uint16_t vlanTag = 0;          // priority << 13 | VLAN id
  std::uint32_t ramOffset = 0;        // client record, from the client RAM base; 0 = none
  std::uint32_t hashOffset = 0;       // hash record; 0 = none
  std::uint32_t schedulerOffset = 0;  // scheduler entry; 0 = none
  std::int8_t pollInterval = 0;
  std::uint8_t enabled = 0;
  std::uint8_t inbound = 0;
};

// The dotted text of an IPv4 client's address (empty for an IPv6 client).
std::string clientAddressText(const NtpClient& client);
// The IPv4 client's address in host order (first byte most significant), 0 when its text does
// not parse.
std::uint32_t clientIpv4Address(const NtpClient& client);

// ---- Engine words -------------------------------------------------------------------------

std::vector<std::uint32_t> clientHeaderWords(IpVersion ip, std::uint8_t vlan);
// The filter at a filter offset (kFilterNtp1 ...) for a VLAN mode.
std::array<std::uint32_t, kFilterWords> filterWords(IpVersion ip, std::uint32_t filter, std::uint8_t vlan);
// The entry's words, or nothing for an entry number the IP version has no table for.
std::vector<std::uint32_t> protocolEntryWords(IpVersion ip, std::int32_t entry, std::uint8_t vlan);
std::vector<std::uint32_t> hashKeyWords(IpVersion ip);
// The record of a client on a port whose own address is `ownAddress` (valid bit set), in the
// layout of the client's address type: 16 bytes, or 4 in its first bytes for IPv4. The upper
// half of an IPv4 record's last word is `nextRecordHead`, the first half-word of the record
// after it.
std::vector<std::uint32_t> clientRecordWords(const NtpClient& client, const std::array<std::uint8_t, 16>& ownAddress,
                                             std::uint16_t nextRecordHead = 0);
std::array<std::uint32_t, kHashRecordWords> hashRecordWords(const NtpClient& client, std::uint32_t ramOffset);
std::array<std::uint32_t, kSchedulerWords> schedulerWords(std::int8_t pollInterval, std::int32_t phase,
                                                          std::uint32_t ramOffset);
// What the response limit register receives for a limit of requests per second (104 %).
std::uint32_t responseLimitValue(std::uint32_t limit);
// The engine's 11-bit hash of the client's address (the driver's hash of its address type).
std::uint16_t calcHash(const NtpClient& client);

// ---- The NTP build of the engine -----------------------------------------------------------

// The daemon's tables, templates and own client over the probe family's driver. Reads the
// service state directly: its callers hold the state's lock.
class NtpEngineBuild final : public probeengine::EngineBuild {
 public:
  NtpEngineBuild(ntp::NtpServiceState& state, IpVersion ip);

  // The engine control the client operations run through (its started flag guards them).
  void setControl(probeengine::EngineControl* control) { control_ = control; }
  // The probe's network path: next-hop MACs and report lines.
  void setProbePath(ntp::ProbePath* probe) { probe_ = probe; }

  // probeengine::EngineBuild
  probeengine::ControlVariant controlVariant() const override { return probeengine::ControlVariant::kNtp; }
  std::uint32_t getClientRecordSize() const override { return layout_.recordBytes; }
  std::int32_t programClientHeader(std::uint8_t vlanMode) override;
  std::int32_t loadFilters() override;
  std::int32_t loadHashKeys() override;
  std::int32_t loadProtocolRam() override;
  std::int32_t initTemplates() override;
  std::int32_t loadTemplates() override;
  std::int32_t updateTemplate(std::int32_t kind) override;
  std::int32_t loadTransCapture(std::uint8_t flag) override;
  std::int32_t fpgaProgramResponseLimitCommand(std::uint32_t limit) override;

  // Templates: version 4 or 3 of the build's IP version (buildNtpV4Ipv6Template ...).
  void buildNtpTemplate(std::uint8_t version);
  void updateNtpTemplate(std::uint8_t version);
  std::int32_t writeNtpTemplate(std::uint8_t version);
  // The image a version's template has now, as writeNtpTemplate writes it.
  TemplateImage templateImage(std::uint8_t version) const;
  TemplateFields templateFields() const;

  std::int32_t protocolAddEntry(std::int32_t entry);
  std::uint8_t getVlanMode() const;

  // The own client.
  NtpClient& ownClient() { return client_; }
  std::int32_t enableOwnClient(std::uint8_t enable);
  std::int32_t packetEngineClientProgram(NtpClient& client);
  std::int32_t packetEngineClientRemove(NtpClient& client);
  std::int32_t programClient(NtpClient& client);
  std::int32_t addClient(NtpClient& client);
  std::int32_t addOutboundClient(NtpClient& client);
  std::int32_t addInboundClient(NtpClient& client);
  std::int32_t checkClient(NtpClient& client);
  std::int32_t updateOutboundClient(std::uint32_t entryOffset, std::int8_t interval);
  std::int32_t updateClientMac(const NtpClient& client);
  std::int32_t removeClient(NtpClient& client);
  std::int32_t programHashRecord(const NtpClient& client, std::uint32_t hashOffset, std::uint32_t ramOffset);
  std::int32_t removeHashRecordEntry(const NtpClient& client);
  std::int32_t schedulerAddEntry(const NtpClient& client, std::uint32_t entryOffset, std::uint32_t ramOffset);
  std::int32_t packetEngineReadClientSequences(std::uint32_t recordOffset, std::uint32_t* out);
  // The words of a record (and, in its last word, what follows it).
  std::int32_t readClientRecord(std::uint32_t recordOffset, std::vector<std::uint32_t>& words);
  // Words 2 on: the MAC, the tag, the addresses and the port.
  std::int32_t writeClientRecordFields(std::uint32_t recordOffset, const std::vector<std::uint32_t>& words);

 private:
  bool started() const;
  std::int32_t runClientOperation(const char* failure, const std::function<std::int32_t()>& operation);
  std::int32_t takeClientRecord(NtpClient& client, const char* writeFailure);
  // The own client's address from a port record's address field.
  void setClientAddress(NtpClient& client, const std::array<std::uint8_t, 16>& field) const;
  NtpTemplate& templateOf(std::uint8_t version) { return version == 3 ? v3_ : v4_; }
  const NtpTemplate& templateOf(std::uint8_t version) const { return version == 3 ? v3_ : v4_; }

  ntp::NtpServiceState& state_;
  IpVersion ip_;
  ClientLayout layout_;
  NtpTemplate v4_;
  NtpTemplate v3_;
  NtpClient client_;
  probeengine::EngineControl* control_ = nullptr;
  ntp::ProbePath* probe_ = nullptr;
};

// What the daemon holds: the NTP build, the engine control over it, and the two faces the
// daemon's environment asks for (the engine's control and the own client's operations).
class NtpPacketEngine final : public ntp::PacketEngine, public ntp::NtpClientOps {
 public:
  NtpPacketEngine(ntp::NtpServiceState& state, IpVersion ip);
  NtpPacketEngine(const NtpPacketEngine&) = delete;
  NtpPacketEngine& operator=(const NtpPacketEngine&) = delete;

  void setProbePath(ntp::ProbePath* probe) { build_.setProbePath(probe); }
  NtpEngineBuild& build() { return build_; }
  probeengine::EngineControl& control() { return control_; }

  // ntp::PacketEngine
  std::int32_t init(std::uint16_t engine, std::uint8_t extended) override;
  std::int32_t start(std::uint8_t transmit, std::uint8_t vlan, std::uint8_t ntpTimebase,
                     std::uint8_t extAddress) override;
  std::int32_t stop() override { return control_.packetEngineStop(); }
  std::int32_t pause() override { return control_.packetEnginePause(); }
  std::int32_t releasePause() override { return control_.packetEngineReleasePause(); }
  std::int32_t setActiveEngine(std::uint16_t engine) override { return control_.packetEngineSetActiveEngine(engine); }
  std::int32_t setResponseLimit(std::uint32_t limit) override { return control_.packetEngineSetResponseLimit(limit); }
  std::int32_t getResponseCount(std::uint32_t* count) override { return control_.packetEngineGetResponseCount(count); }
  std::int32_t updateTemplate(std::int32_t kind) override { return control_.packetEngineUpdateTemplate(kind); }
  std::int32_t dumpMemory() override { return control_.packetEngineDumpMemory(); }

  // ntp::NtpClientOps
  std::int32_t enableOwnClient(std::uint8_t enable) override { return build_.enableOwnClient(enable); }
  void resetOwnClient() override { build_.ownClient().enabled = 0; }
  bool ownClientProgrammed() override { return build_.ownClient().ramOffset != 0; }
  void ownClientMac(std::span<std::uint8_t, 6> mac) override;
  std::int32_t updateOwnClientMac(std::span<const std::uint8_t, 6> mac) override;

 private:
  ntp::NtpServiceState& state_;
  NtpEngineBuild build_;
  probeengine::EngineControl control_;
};

}  // namespace ntpengine
