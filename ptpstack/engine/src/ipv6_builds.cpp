// The builds of the IPv6 programs: the grandmaster's 56-byte client records and the reflector's
// 32-byte ones, with the field-descriptor header each of them needs, over the IPv6 filters, hash
// keys, protocol entries and templates.
#include <arpa/inet.h>

#include <array>
#include <span>

#include "driver.h"
#include "ptpengine/build.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/engine_map.h"
#include "ptpengine/filters.h"
#include "ptpengine/hash.h"
#include "ptpengine/templates.h"
#include "ptpstack/daemon_api.h"

namespace ptpengine {
namespace {

// Header units of both layouts: the destination MAC, the VLAN tag (off without VLAN), the IPv6
// source and destination addresses and the controlField with logMessageInterval; `s` moves the
// frame positions past a VLAN tag.
constexpr std::uint16_t kHeaderDestinationMac = 0x0300;
// The low octet counts 16-bit units from the start of the frame, so 0x07 is byte 14, where a
// tagged frame holds its tag control. The off variant names the same position with the upper bits
// clear.
constexpr std::uint16_t kHeaderVlanTag = 0x0307;
constexpr std::uint16_t kHeaderVlanOff = 0x0007;
// Untagged position: 0x0B is unit 11, byte 22, which is the 14-byte Ethernet header plus 8 bytes
// into the IPv6 header. The destination address follows 8 units later, at 0x13.
constexpr std::uint16_t kHeaderSourceAddress = 0x030B;
constexpr std::uint16_t kHeaderDestinationAddress = 0x0313;
constexpr std::uint16_t kHeaderControl = 0x672F;

// The result is in 16-bit units, so the 4-byte tag counts as 2. It applies only to fields behind
// the tag; the MAC and the tag itself keep their positions.
std::uint16_t vlanShift(std::uint8_t vlan) { return vlan != 0 ? 2 : 0; }

// Appends at `n` and advances it, so the order of the put calls is the order of the descriptors.
void putDestinationMac(std::array<std::uint16_t, 24>& units, std::size_t& n) {
  for (std::uint16_t i = 0; i < 3; ++i) {
    units[n++] = static_cast<std::uint16_t>(kHeaderDestinationMac + i);
  }
}

// A 16-byte address takes eight consecutive descriptors. The caller has already added the VLAN
// shift to `first`.
void putAddressUnits(std::array<std::uint16_t, 24>& units, std::size_t& n, std::uint16_t first) {
  for (std::uint16_t i = 0; i < 8; ++i) {
    units[n++] = static_cast<std::uint16_t>(first + i);
  }
}

// Both IPv6 records carry one control word, the Announce's: programming Sync or Announce for a
// client that has a record rewrites the record with a fresh one; its Delay_Resp grant lives in
// the hash table alone.
std::int32_t refreshAnnounceControl(const PacketEngineClient& client, std::int32_t msgType, std::size_t unit) {
  // Success without touching the client RAM, as the record holds nothing for this message.
  if (msgType == kMsgDelayResp) {
    return 0;
  }
  ClientRecordImage image{};
  // A failed read ends here, so an image that was not fully read never replaces the stored record.
  if (readClientRecord(client, image) != 0) {
    return -1;
  }
  // Only an Announce replaces the control word; for a Sync the record goes back exactly as it was
  // read.
  if (msgType == kMsgAnnounce) {
    image[unit] = getMsgControlWord(client, kMsgAnnounce);
  }
  return writeClientRecord(client, image);
}

// Indexes in 16-bit units: 24 is byte 48 of the 56-byte record, 15 is byte 30, the last unit of
// the 32-byte one. Building, refreshing and the header's descriptor order all depend on them.
constexpr std::size_t kGmAnnounceControlUnit = 24;
constexpr std::size_t kReflectorAnnounceControlUnit = 15;

}  // namespace

// ---- Every build ---------------------------------------------------------------------------

std::uint32_t EngineBuild::clientRecordsStart() const { return kClientHeaderBytes; }
std::uint32_t EngineBuild::hashRecordFixed() const { return kHashRecordFixed; }
std::array<std::uint32_t, 2> EngineBuild::udpBlockerOffsets() const {
  // Byte offsets into the filter area: slot number times words per filter times 4 bytes per word,
  // the untagged blocker first, then the VLAN one.
  return {kFilterSlotUdpBlocker * kFilterWords * 4, kFilterSlotUdpVlanBlocker * kFilterWords * 4};
}

// ---- The IPv6 grandmaster ------------------------------------------------------------------

std::uint32_t Ipv6GmBuild::clientRecordSize() const { return kRecordBytes; }
// The slot counts belong to the 56-byte record; a change of record size has to change them too.
std::uint32_t Ipv6GmBuild::clientRamSlots() const { return kClientRamSlots56; }
std::uint32_t Ipv6GmBuild::extClientRamSlots() const { return kExtClientRamSlots56; }

std::int32_t Ipv6GmBuild::refreshClientRecord(const PacketEngineClient& client, std::int32_t msgType) const {
  return refreshAnnounceControl(client, msgType, kGmAnnounceControlUnit);
}

// Changes the caller's image only; nothing is written to the engine here.
void Ipv6GmBuild::putControlWords(const PacketEngineClient& client, ClientRecordImage& image) const {
  image[kGmAnnounceControlUnit] = getMsgControlWord(client, kMsgAnnounce);
}

const char* Ipv6GmBuild::noClientSpaceMessage() const { return "No client space available for a new client"; }

std::int32_t Ipv6GmBuild::buildClientRecord(const PacketEngineClient& client, ClientRecordImage& image) const {
  // Comes first, so that the fields set below are laid over what it prepares.
  detail::startClientRecord(client, image);
  // Stored with or without VLAN mode; the header descriptor decides whether the engine uses it.
  image[7] = client.vlanTag;
  std::array<std::uint8_t, 16> own{};  // stays 0 when the interface has no address
  getIfaceIpAddr(client.ifIndex, own);
  // The interface's address fills units 8-15 and the client's units 16-23, which leaves unit 24
  // for the control word.
  detail::putRecordBytes(image, 8, own);
  detail::putRecordBytes(image, 16, client.address);
  image[kGmAnnounceControlUnit] = getMsgControlWord(client, kMsgAnnounce);
  return 0;
}

// The descriptors follow the order of the record's fields: MAC, tag, own address, client address,
// control word. A field moved in buildClientRecord has to move here as well.
std::int32_t Ipv6GmBuild::programClientHeader(std::uint8_t vlan) const {
  const std::uint16_t s = vlanShift(vlan);
  std::array<std::uint16_t, 24> units{};
  std::size_t n = 0;
  putDestinationMac(units, n);
  // Without VLAN the descriptor is switched off rather than dropped, because the record keeps its
  // tag unit and the later descriptors must stay aligned with it.
  units[n++] = vlan != 0 ? kHeaderVlanTag : kHeaderVlanOff;
  // With a tag, 0x030B becomes 0x030D, byte 26 of the frame.
  putAddressUnits(units, n, static_cast<std::uint16_t>(kHeaderSourceAddress + s));
  putAddressUnits(units, n, static_cast<std::uint16_t>(kHeaderDestinationAddress + s));
  units[n++] = static_cast<std::uint16_t>(kHeaderControl + s);
  // Hands over all 24 units: 3 + 1 + 8 + 8 + 1 = 21 are filled and the last three stay 0.
  return detail::writeClientHeader(units);
}

void Ipv6GmBuild::formatClientAddress(const ClientAddress& address, char* text, std::size_t size) const {
  // inet_ntop returns null when the buffer is too short, for instance; the text then becomes an
  // empty string. With size 0 nothing is written.
  if (inet_ntop(AF_INET6, address.data(), text, static_cast<socklen_t>(size)) == nullptr && size > 0) {
    text[0] = '\0';
  }
}

// The ptpengine:: qualifier is needed here and in the forwarders below: the member hides the free
// function of the same name, and an unqualified call would recurse.
std::int32_t Ipv6GmBuild::loadFilters() const { return ptpengine::loadFilters(); }
std::int32_t Ipv6GmBuild::loadHashKeys() const { return ptpengine::loadHashKeys(); }
std::int32_t Ipv6GmBuild::loadProtocolRam() const { return ptpengine::loadProtocolRam(); }
std::int32_t Ipv6GmBuild::protocolSetDelayRespCorrection(std::int32_t value) const {
  return ptpengine::protocolSetDelayRespCorrection(value);
}
// The IPv6 programs watch no transmitted frame.
std::int32_t Ipv6GmBuild::loadTransCapture() const { return 0; }

// Matches the record, which brings the source address and the tag for each client.
TemplateSource Ipv6GmBuild::templateSource() const { return TemplateSource::kPerClient; }
std::int32_t Ipv6GmBuild::initTemplates(const TemplateValues& values) const { return templatesRamInit(*this, values); }
std::int32_t Ipv6GmBuild::loadTemplates(const TemplateValues& values) const { return ptpengine::loadTemplates(values); }
std::int32_t Ipv6GmBuild::updateTemplate(std::int32_t switchMode, const TemplateValues& values) const {
  return ptpengine::updateTemplate(switchMode, values);
}

// ---- The IPv6 reflector --------------------------------------------------------------------

std::uint32_t Ipv6ReflectorBuild::clientRecordSize() const { return kReflectorRecordBytes; }
std::uint32_t Ipv6ReflectorBuild::clientRamSlots() const { return kClientRamSlots32; }
std::uint32_t Ipv6ReflectorBuild::extClientRamSlots() const { return kExtClientRamSlots32; }

std::int32_t Ipv6ReflectorBuild::refreshClientRecord(const PacketEngineClient& client, std::int32_t msgType) const {
  return refreshAnnounceControl(client, msgType, kReflectorAnnounceControlUnit);
}

void Ipv6ReflectorBuild::putControlWords(const PacketEngineClient& client, ClientRecordImage& image) const {
  image[kReflectorAnnounceControlUnit] = getMsgControlWord(client, kMsgAnnounce);
}

std::int32_t Ipv6ReflectorBuild::buildClientRecord(const PacketEngineClient& client, ClientRecordImage& image) const {
  detail::startClientRecord(client, image);
  // The address starts at unit 7, where the grandmaster's record has its tag, and ends at unit 14,
  // right before the control word.
  detail::putRecordBytes(image, 7, client.address);
  image[kReflectorAnnounceControlUnit] = getMsgControlWord(client, kMsgAnnounce);
  return 0;
}

// This record has neither tag nor source address, so neither gets a descriptor; VLAN mode only
// shifts the positions of the client address and the control field.
std::int32_t Ipv6ReflectorBuild::programClientHeader(std::uint8_t vlan) const {
  const std::uint16_t s = vlanShift(vlan);
  std::array<std::uint16_t, 24> units{};
  std::size_t n = 0;
  putDestinationMac(units, n);
  putAddressUnits(units, n, static_cast<std::uint16_t>(kHeaderDestinationAddress + s));
  units[n++] = static_cast<std::uint16_t>(kHeaderControl + s);
  // Only the 3 + 8 + 1 = 12 filled units are passed on, unlike the grandmaster's full array.
  return detail::writeClientHeader(std::span<const std::uint16_t>(units.data(), n));
}

// The records hold no source address or tag, so these cannot come per client as they do for the
// grandmaster.
TemplateSource Ipv6ReflectorBuild::templateSource() const { return TemplateSource::kInterfaceZero; }

// ---- The builds ----------------------------------------------------------------------------

const Ipv6GmBuild& ipv6GmBuild() {
  // Constructed on the first call and kept until the program ends, so callers may hold the
  // reference.
  static const Ipv6GmBuild build;
  return build;
}

const Ipv6ReflectorBuild& ipv6ReflectorBuild() {
  static const Ipv6ReflectorBuild build;
  return build;
}

const EngineBuild& ipv6EngineBuild(std::uint8_t reflector) {
  // Any nonzero value selects the reflector.
  if (reflector != 0) {
    return ipv6ReflectorBuild();
  }
  return ipv6GmBuild();
}

}  // namespace ptpengine
