// The IPv4 grandmaster's build: its 40-byte client records, the field-descriptor header that
// places them in a frame and the IPv4 hash keys, and the build object over them and the UDP/IPv4
// tables and templates (ipv4_tables.cpp, ipv4_templates.cpp).
#include <arpa/inet.h>
#include <syslog.h>

#include <algorithm>
#include <array>

#include "platform/log.h"
#include "ptpengine/build.h"
#include "ptpengine/client_layout.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/client_record40.h"
#include "ptpengine/environment.h"
#include "ptpengine/fpga_access.h"
#include "ptpengine/ipv4_build.h"
#include "ptpengine/packing.h"
#include "ptpstack/daemon_api.h"

namespace ptpengine {
namespace ipv4 {
namespace {

// flagField bits: unicastFlag, and the masks that keep the twoStepFlag in the Sync alone.
constexpr std::uint16_t kUnicastFlag = 0x0400;
// Sync keeps the whole high byte, the other messages lose 0x0200: a clock flagField of 0x0608
// becomes 0x0600 in the Sync and 0x0400 elsewhere. Both masks drop the low byte, because the
// client header enables only the first byte of the flagField half-word.
constexpr std::uint16_t kFlagsOfSync = 0xFF00;
constexpr std::uint16_t kFlagsOfOthers = 0xFD00;
// A hybrid client's Delay_Resp: neither twoStepFlag nor the alternate-master bit, unicastFlag set.
constexpr std::uint16_t kFlagsOfHybridDelayResp = 0xF900;

// The clock's flagField as a client's messages carry it: unicastFlag off for group clients (the
// Delay_Resp's off for multicast clients only).
std::uint16_t clientFlags(const PacketEngineClient& client, bool delayResp) {
  // Reads the clock's flags at the time of the call, so a record keeps these values until it is
  // refreshed. A hybrid client counts as a group client except for its Delay_Resp, which keeps the
  // clock's bit.
  std::uint16_t flags = engineClockValues().flagField;
  const bool group = delayResp ? client.multicast != 0 : client.multicast != 0 || client.hybrid != 0;
  if (group) {
    flags = static_cast<std::uint16_t>(flags & ~kUnicastFlag);
  }
  return flags;
}

std::uint16_t masked(std::uint16_t flags, std::uint16_t mask) { return static_cast<std::uint16_t>(flags & mask); }

// An IPv4 address (first four bytes) as a high and a low half-word.
void putAddress(ClientRecord40& record, std::size_t first, std::span<const std::uint8_t> address) {
  record[first] = unitOfBytes(address[0], address[1]);
  record[first + 1] = unitOfBytes(address[2], address[3]);
}

// Field-descriptor entries: the frame half-word (bits 0-6), the bytes enabled (0x0300 both, none
// for the VLAN tag of an untagged frame), the last entry (0x0400) and the only message the entry
// applies to (messageType + 1 in bits 11-15).
constexpr std::uint16_t kBothBytes = 0x0300;
constexpr std::uint16_t kFirstByte = 0x0200;
constexpr std::uint16_t kLastEntry = 0x0400;
// The + 1 keeps Sync, messageType 0, apart from an entry with no message set, which applies to all
// of them: Sync gives 0x0800, Follow_Up 0x4800, Delay_Resp 0x5000 and Announce 0x6000.
constexpr std::uint16_t onlyFor(std::int32_t msgType) { return static_cast<std::uint16_t>((msgType + 1) << 11); }

// Untagged frame half-words of the fields the record fills.
constexpr std::uint16_t kFrameDestinationMac = 0x00;
constexpr std::uint16_t kFrameVlanTag = 0x07;
constexpr std::uint16_t kFrameSourceAddress = 0x0D;
constexpr std::uint16_t kFrameDestinationAddress = 0x0F;
constexpr std::uint16_t kFrameFlagField = 0x18;
constexpr std::uint16_t kFrameControl = 0x25;

// Key byte positions: the IPv4 source address of an untagged frame, or its destination address;
// the last carries the end-of-key bit.
constexpr std::uint32_t kKeySourceAddress = 26;
constexpr std::uint32_t kKeyDestinationAddress = 30;
constexpr std::uint32_t kKeyBytes = 4;
constexpr std::uint32_t kKeyEnd = 0x8000;

// The order of the four messages in the record's flag and control half-words. The record builder
// and the header builder both index by it, so it can only change together with the record layout.
constexpr std::int32_t kRecordTypes[4] = {kMsgAnnounce, kMsgSync, kMsgFollowUp, kMsgDelayResp};

}  // namespace

// Fills a complete record whichever message is being programmed: all four messages get their flags
// and control words here, and putMessageFields later renews single ones.
void buildClientRecord40(const PacketEngineClient& client, ClientRecord40& record) {
  record.fill(0);
  record[kRecord40Valid] = 0x8000;
  record[kRecord40AnnounceSequence] = client.announceSequenceId;
  record[kRecord40SyncSequence] = client.syncSequenceId;
  const bool hybrid = client.hybrid != 0;
  // A hybrid client's MAC and address stay 0 from the fill, although the header still has entries
  // for them.
  if (!hybrid) {
    for (std::size_t u = 0; u < 3; ++u) {
      record[kRecord40Mac + u] = unitOfBytes(client.macAddress[2 * u], client.macAddress[2 * u + 1]);
    }
    putAddress(record, kRecord40ClientAddress, client.address);
  }
  record[kRecord40VlanTag] = client.vlanTag;
  std::array<std::uint8_t, 16> own{};
  if (getIfaceIpAddr(client.ifIndex, own) != 0) {
    own.fill(0);  // an interface without an address gives 0
  }
  putAddress(record, kRecord40OwnAddress, own);
  const std::uint16_t flags = clientFlags(client, false);
  record[kRecord40AnnounceFlags] = masked(flags, kFlagsOfOthers);
  record[kRecord40SyncFlags] = masked(flags, kFlagsOfSync);
  record[kRecord40FollowUpFlags] = masked(flags, kFlagsOfOthers);
  // For a hybrid client clientFlags has already removed unicastFlag, so it is put back after the
  // mask: 0x0608 becomes 0x0208, then 0x0000, then 0x0400.
  record[kRecord40DelayRespFlags] =
      hybrid ? static_cast<std::uint16_t>(masked(flags, kFlagsOfHybridDelayResp) | kUnicastFlag)
             : masked(flags, kFlagsOfOthers);
  for (std::size_t k = 0; k < 4; ++k) {
    record[kRecord40AnnounceControl + k] = getMsgControlWord(client, kRecordTypes[k]);
  }
}

void putMessageFields(const PacketEngineClient& client, std::int32_t msgType, ClientRecord40& record) {
  switch (msgType) {
    case kMsgAnnounce:
      record[kRecord40AnnounceFlags] = masked(clientFlags(client, false), kFlagsOfOthers);
      record[kRecord40AnnounceControl] = getMsgControlWord(client, kMsgAnnounce);
      break;
    // Follow_Up goes with Sync: refreshClientRecord refuses kMsgFollowUp, so this case is where a
    // refresh renews its flags and control word.
    case kMsgSync: {
      const std::uint16_t flags = clientFlags(client, false);
      record[kRecord40SyncFlags] = masked(flags, kFlagsOfSync);
      record[kRecord40SyncControl] = getMsgControlWord(client, kMsgSync);
      record[kRecord40FollowUpFlags] = masked(flags, kFlagsOfOthers);
      record[kRecord40FollowUpControl] = getMsgControlWord(client, kMsgFollowUp);
      break;
    }
    case kMsgDelayResp:
      record[kRecord40DelayRespFlags] = masked(clientFlags(client, true), kFlagsOfOthers);
      record[kRecord40DelayRespControl] = getMsgControlWord(client, kMsgDelayResp);
      break;
    default:
      break;
  }
}

// Entry i places record half-word 4 + i, so the entries must follow the record's order from the
// MAC to the Delay_Resp control word. A VLAN tag adds four bytes after the source MAC, so the
// fields behind it move by two half-words: the source address goes from 0x0D to 0x0F.
std::array<std::uint16_t, 16> clientHeaderEntries(std::uint8_t vlan) {
  const std::uint16_t s = vlan != 0 ? 2 : 0;
  auto at = [s](std::uint16_t frameHalfWord) { return static_cast<std::uint16_t>(frameHalfWord + s); };
  std::array<std::uint16_t, 16> e{};
  for (std::uint16_t i = 0; i < 3; ++i) {
    e[i] = kBothBytes | static_cast<std::uint16_t>(kFrameDestinationMac + i);
  }
  // An untagged frame keeps this entry with no byte enabled, so the record's tag is passed over
  // and the later entries stay in step with their fields.
  e[3] = vlan != 0 ? (kBothBytes | kFrameVlanTag) : kFrameVlanTag;
  for (std::uint16_t i = 0; i < 2; ++i) {
    e[4 + i] = kBothBytes | at(kFrameSourceAddress + i);
    e[6 + i] = kBothBytes | at(kFrameDestinationAddress + i);
  }
  for (std::size_t k = 0; k < 4; ++k) {
    e[8 + k] = onlyFor(kRecordTypes[k]) | kFirstByte | at(kFrameFlagField);
    e[12 + k] = onlyFor(kRecordTypes[k]) | kBothBytes | at(kFrameControl);
  }
  e[15] |= kLastEntry;
  return e;
}

std::int32_t programClientHeader(std::uint8_t vlan) {
  const std::array<std::uint16_t, 16> entries = clientHeaderEntries(vlan);
  return detail::writeClientHeader(entries);
}

std::int32_t loadHashKeys() {
  // The keys depend on the addressing mode at the time of the call, so a change of mode needs
  // another load. Modes other than multicast and hybrid use the source address.
  const std::uint8_t mode = engineAddressingMode();
  const bool destination = mode == kAddressingMulticast || mode == kAddressingHybrid;
  const std::uint32_t first = destination ? kKeyDestinationAddress : kKeySourceAddress;
  const std::uint32_t keys = fpgaMap().hashKeys.start;
  for (std::uint32_t i = 0; i < kKeyBytes; ++i) {
    // The keys are four consecutive bytes, the last with the end bit: 26, 27, 28 and 0x801D (29 +
    // 0x8000) for the source address. A failed write ends the loop with the earlier keys already
    // changed.
    const std::uint32_t value = first + i + (i == kKeyBytes - 1 ? kKeyEnd : 0);
    if (writeReg(keys + 4 * i, value) != 0) {
      plat::log_msg(LOG_ERR, "hash keys load init error");
      return -1;
    }
  }
  return 0;
}

}  // namespace ipv4

// ---- The build ---------------------------------------------------------------------------------

std::uint32_t Ipv4GmBuild::clientRecordSize() const { return kClientRecord40Bytes; }
std::uint32_t Ipv4GmBuild::clientRamSlots() const { return ipv4::kClientRamSlots40; }
std::uint32_t Ipv4GmBuild::extClientRamSlots() const { return 0; }

// Reads, changes and writes back, so the other messages' fields keep what the RAM holds. The type
// is checked first, so a wrong one causes no register access.
std::int32_t Ipv4GmBuild::refreshClientRecord(const PacketEngineClient& client, std::int32_t msgType) const {
  if (msgType != kMsgSync && msgType != kMsgAnnounce && msgType != kMsgDelayResp) {
    return -1;
  }
  ClientRecord40 record{};
  if (readClientRecord40(client.clientRamOffset, record) != 0) {
    return -1;
  }
  ipv4::putMessageFields(client, msgType, record);
  return writeClientRecord40(client.clientRamOffset, record);
}

void Ipv4GmBuild::putControlWords(const PacketEngineClient& client, ClientRecordImage& image) const {
  image[kRecord40AnnounceControl] = getMsgControlWord(client, kMsgAnnounce);
  image[kRecord40SyncControl] = getMsgControlWord(client, kMsgSync);
  image[kRecord40FollowUpControl] = getMsgControlWord(client, kMsgFollowUp);
  image[kRecord40DelayRespControl] = getMsgControlWord(client, kMsgDelayResp);
}

const char* Ipv4GmBuild::noClientSpaceMessage() const { return "client address failure"; }

// The image is cleared before the copy, so whatever lies beyond the 40-byte record is 0. The
// result is 0 even when the interface has no address.
std::int32_t Ipv4GmBuild::buildClientRecord(const PacketEngineClient& client, ClientRecordImage& image) const {
  ClientRecord40 record{};
  ipv4::buildClientRecord40(client, record);
  image.fill(0);
  std::copy(record.begin(), record.end(), image.begin());
  return 0;
}

std::int32_t Ipv4GmBuild::programClientHeader(std::uint8_t vlan) const { return ipv4::programClientHeader(vlan); }

// When the text does not fit, inet_ntop fails and the caller gets an empty string; 16 bytes hold
// the longest IPv4 text. With size 0 nothing is written.
void Ipv4GmBuild::formatClientAddress(const ClientAddress& address, char* text, std::size_t size) const {
  if (inet_ntop(AF_INET, address.data(), text, static_cast<socklen_t>(size)) == nullptr && size > 0) {
    text[0] = '\0';
  }
}

std::int32_t Ipv4GmBuild::loadFilters() const { return ipv4::loadFilters(); }
std::int32_t Ipv4GmBuild::loadHashKeys() const { return ipv4::loadHashKeys(); }
std::int32_t Ipv4GmBuild::loadProtocolRam() const { return ipv4::loadProtocolRam(); }
std::int32_t Ipv4GmBuild::protocolSetDelayRespCorrection(std::int32_t value) const {
  return ipv4::protocolSetDelayRespCorrection(value);
}
std::int32_t Ipv4GmBuild::loadTransCapture() const { return ipv4::loadTransCapture(0); }

TemplateSource Ipv4GmBuild::templateSource() const { return TemplateSource::kPerClient; }
std::int32_t Ipv4GmBuild::initTemplates(const TemplateValues& values) const { return ipv4::templatesRamInit(values); }
std::int32_t Ipv4GmBuild::loadTemplates(const TemplateValues& values) const { return ipv4::loadTemplates(values); }
std::int32_t Ipv4GmBuild::updateTemplate(std::int32_t switchMode, const TemplateValues& values) const {
  return ipv4::updateTemplate(switchMode, values);
}

// The object is made on the first call and lives until the program ends, so callers may keep the
// reference.
const Ipv4GmBuild& ipv4GmBuild() {
  static const Ipv4GmBuild build;
  return build;
}

}  // namespace ptpengine
