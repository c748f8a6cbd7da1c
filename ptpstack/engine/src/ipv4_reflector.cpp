// The IPv4 reflector's build: its two field-descriptor sets and reserved record, its 20-byte
// records, and the build object over them, the IPv4 grandmaster's operations and the reflector
// layout's tables and templates (ipv4_tables.cpp, ipv4_templates.cpp).
#include "ptpengine/ipv4_reflector.h"

#include <syslog.h>

#include <algorithm>
#include <array>

#include "platform/log.h"
#include "ptpengine/build.h"
#include "ptpengine/client_layout.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/client_record20.h"
#include "ptpengine/fpga_access.h"
#include "ptpengine/packing.h"
#include "ptpengine/reflector_layout.h"

namespace ptpengine {
namespace ipv4refl {
namespace {

// Field-descriptor entries: the frame half-word (bits 0-6), both bytes enabled (0x0300), the
// last entry (0x0400) and the only message the entry applies to (messageType + 1 in bits 11-15).
constexpr std::uint16_t kBothBytes = 0x0300;
constexpr std::uint16_t kLastEntry = 0x0400;
constexpr std::uint16_t kAnnounceOnly = (kMsgAnnounce + 1) << 11;

// Untagged frame half-words of the fields the record fills: destination MAC, destination
// address, and the Announce's controlField and logMessageInterval.
constexpr std::uint16_t kFrameDestinationMac = 0x00;
constexpr std::uint16_t kFrameDestinationAddress = 0x0F;
constexpr std::uint16_t kFrameControl = 0x25;

// Set 1 places the MAC and the address in every message the engine sends from a record and the
// control word in the Announce; set 2 places all six in the Announce only.
std::array<std::uint16_t, 6> descriptorSet(std::uint8_t vlan, std::uint16_t addressing) {
  const std::uint16_t s = vlan != 0 ? 2 : 0;
  std::array<std::uint16_t, 6> e{};
  for (std::uint16_t i = 0; i < 3; ++i) {
    e[i] = static_cast<std::uint16_t>(addressing | (kFrameDestinationMac + i));
  }
  for (std::uint16_t i = 0; i < 2; ++i) {
    e[3 + i] = static_cast<std::uint16_t>(addressing | (kFrameDestinationAddress + s + i));
  }
  e[5] = static_cast<std::uint16_t>(kAnnounceOnly | kLastEntry | kBothBytes | (kFrameControl + s));
  return e;
}

std::int32_t writeSet(std::uint32_t offset, const std::array<std::uint16_t, 6>& entries) {
  std::array<std::uint32_t, 3> words{};
  packUnits(entries, words);
  const std::uint32_t start = fpgaMap().clientRam.start + offset;
  for (std::uint32_t i = 0; i < words.size(); ++i) {
    if (writeReg(start + 4 * i, words[i]) != 0) {
      plat::log_msg(LOG_ERR, "reg write failed on programming client header");
      return -1;
    }
  }
  return 0;
}

}  // namespace

std::array<std::uint16_t, 6> descriptorSet1(std::uint8_t vlan) { return descriptorSet(vlan, kBothBytes); }
std::array<std::uint16_t, 6> descriptorSet2(std::uint8_t vlan) {
  return descriptorSet(vlan, kAnnounceOnly | kBothBytes);
}

std::int32_t programClientHeader(std::uint8_t vlan) {
  if (writeSet(kDescriptorSet1Offset, descriptorSet1(vlan)) != 0 ||
      writeSet(kDescriptorSet2Offset, descriptorSet2(vlan)) != 0) {
    return -1;
  }
  writeReservedClientRecord(kClientRecord20Bytes);  // logs its own failure
  return 0;
}

}  // namespace ipv4refl

// ---- The build ---------------------------------------------------------------------------------

std::uint32_t Ipv4ReflectorBuild::clientRecordSize() const { return kClientRecord20Bytes; }
std::uint32_t Ipv4ReflectorBuild::clientRamSlots() const { return ipv4refl::kClientRamSlots; }
std::uint32_t Ipv4ReflectorBuild::clientRecordsStart() const { return kReflectorRecordsStart; }
std::uint32_t Ipv4ReflectorBuild::hashRecordFixed() const { return kReflectorHashRecordFixed; }

// Announce refreshes its control word; Sync and Delay_Resp write the record back as it is.
std::int32_t Ipv4ReflectorBuild::refreshClientRecord(const PacketEngineClient& client, std::int32_t msgType) const {
  if (msgType != kMsgSync && msgType != kMsgAnnounce && msgType != kMsgDelayResp) {
    return -1;
  }
  ClientRecord20 record{};
  if (readClientRecord20(client.clientRamOffset, record) != 0) {
    return -1;
  }
  if (msgType == kMsgAnnounce) {
    record[kRecord20AnnounceControl] = getMsgControlWord(client, kMsgAnnounce);
  }
  return writeClientRecord20(client.clientRamOffset, record);
}

void Ipv4ReflectorBuild::putControlWords(const PacketEngineClient& client, ClientRecordImage& image) const {
  image[kRecord20AnnounceControl] = getMsgControlWord(client, kMsgAnnounce);
}

std::int32_t Ipv4ReflectorBuild::buildClientRecord(const PacketEngineClient& client, ClientRecordImage& image) const {
  ClientRecord20 record{};
  buildClientRecord20(client, record);
  image.fill(0);
  std::copy(record.begin(), record.end(), image.begin());
  return 0;
}

std::int32_t Ipv4ReflectorBuild::programClientHeader(std::uint8_t vlan) const {
  return ipv4refl::programClientHeader(vlan);
}
std::int32_t Ipv4ReflectorBuild::loadFilters() const { return ipv4refl::loadFilters(); }
std::int32_t Ipv4ReflectorBuild::loadProtocolRam() const { return ipv4refl::loadProtocolRam(); }
std::int32_t Ipv4ReflectorBuild::protocolSetDelayRespCorrection(std::int32_t value) const {
  return ipv4refl::protocolSetDelayRespCorrection(value);
}

std::array<std::uint32_t, 2> Ipv4ReflectorBuild::udpBlockerOffsets() const {
  return {ipv4refl::kUdpBlockerOffset, ipv4refl::kUdpVlanBlockerOffset};
}

TemplateSource Ipv4ReflectorBuild::templateSource() const { return TemplateSource::kPtpInterface; }
std::int32_t Ipv4ReflectorBuild::initTemplates(const TemplateValues& values) const {
  return ipv4refl::templatesRamInit(values);
}
std::int32_t Ipv4ReflectorBuild::loadTemplates(const TemplateValues& values) const {
  return ipv4refl::loadTemplates(values);
}
std::int32_t Ipv4ReflectorBuild::updateTemplate(std::int32_t switchMode, const TemplateValues& values) const {
  return ipv4refl::updateTemplate(switchMode, values);
}

const Ipv4ReflectorBuild& ipv4ReflectorBuild() {
  static const Ipv4ReflectorBuild build;
  return build;
}

}  // namespace ptpengine
