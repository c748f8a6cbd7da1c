#include "ntpengine/engine.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/log.h"
#include "probeengine/driver.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/fpga_access.h"
#include "ptpengine/hash.h"
#include "ptpengine/templates.h"

namespace ntpengine {
namespace {

void logError(const char* text) { plat::log_msg(LOG_ERR, "%s", text); }

constexpr std::uint32_t pack(std::uint16_t even, std::uint16_t odd) { return (std::uint32_t{odd} << 16) | even; }
constexpr std::uint16_t unitOf(std::uint8_t first, std::uint8_t second) {
  return static_cast<std::uint16_t>((first << 8) | second);
}

// ---- Filters: rule words (match control, frame half-word, value), then from word 16 on the
// frame half-words the engine picks out of a matching request.
constexpr std::uint32_t kFrameFieldsWord = 16;

struct FilterTable {
  std::uint32_t control;
  std::array<std::uint32_t, 3> rules;  // 0 = none
  std::array<std::uint32_t, 15> fields;
};

// clang-format off
// Picked out of a request: its source address, UDP source port, poll and precision, and
// transmit timestamp (the VLAN variant its tag first).
constexpr std::array<std::uint32_t, 15> kRequestFields = {
    0x000B0000, 0x000C0000, 0x000D0000, 0x000E0000, 0x000F0000, 0x00100000, 0x00110000, 0x00120000,
    0x001B0000, 0x00200000, 0x00330000, 0x00340000, 0x00350000, 0x00360000, 0};
constexpr std::array<std::uint32_t, 15> kRequestFieldsVlan = {
    0x00070000, 0x000D0000, 0x000E0000, 0x000F0000, 0x00100000, 0x00110000, 0x00120000, 0x00130000,
    0x00140000, 0x001D0000, 0x00220000, 0x00350000, 0x00360000, 0x00370000, 0x00380000};

// [filter][vlan]: NTP 1 (version 3 requests), NTP 2 (other versions), NTP 3 (the rest of port
// 123), the UDP blocker and the UDP VLAN blocker.
constexpr FilterTable kFilters[5][2] = {
    {{0x80400010, {0x0F1C007B, 0x0F1D0038, 0xB41F0B00}, kRequestFields},
     {0x80400010, {0x0F1E007B, 0x0F1F0038, 0xB4210B00}, kRequestFieldsVlan}},
    {{0x80000010, {0x0F1C007B, 0x0F1D0038, 0xB41F0300}, kRequestFields},
     {0x80000010, {0x0F1E007B, 0x0F1F0038, 0xB4210300}, kRequestFieldsVlan}},
    {{0x80000010, {0xAF1C007B, 0, 0}, {}},
     {0x80000010, {0xAF1E007B, 0, 0}, {}}},
    {{0, {0x0F0686DD, 0xAC0A1100, 0}, {}},
     {0, {0x0F0686DD, 0xAC0A1100, 0}, {}}},
    {{0, {0x0F068100, 0x0F0886DD, 0xAC0C1100}, {}},
     {0, {0x0F068100, 0x0F0886DD, 0xAC0C1100}, {}}},
};

// Protocol entries: frame half-words of the template that take the engine's values (the
// request's MAC, address, port, poll, transmit time; the receive time; after C800 the transmit
// time); FFFF ends the list.
constexpr std::uint16_t kServerEntry[] = {
    0x9B00, 0x9F01, 0xA302, 0x4713, 0x4B14, 0x4F15, 0x5316, 0x5717, 0x5B18, 0x5F19, 0x631A, 0x671C, 0x6A20,
    0x6F2B, 0x732C, 0x772D, 0x7B2E, 0x2F2F, 0x3330, 0x3731, 0x3B32, 0xC800, 0x0733, 0x0B34, 0x0F35, 0x1336};
constexpr std::uint16_t kServerEntryVlan[] = {
    0x9B00, 0x9F01, 0xA302, 0x4707, 0x4B15, 0x4F16, 0x5317, 0x5718, 0x5B19, 0x5F1A, 0x631B, 0x671C, 0x6B1E,
    0x6E22, 0x732D, 0x772E, 0x7B2F, 0x7F30, 0x2F31, 0x3332, 0x3733, 0x3B34, 0xC800, 0x0735, 0x0B36, 0x0F37,
    0x1338};
constexpr std::uint16_t kProbeEntry[] = {0xC800, 0x0733, 0x0B34, 0x0F35, 0x1336};
constexpr std::uint16_t kProbeEntryVlan[] = {0xC800, 0x0735, 0x0B36, 0x0F37, 0x1338};

// clang-format on

constexpr std::uint32_t kHashKeyFirst = 30;
constexpr std::uint32_t kHashKeyEnd = 0x8000;
constexpr std::uint32_t kHashRecordFixed = 0x00C00000;
constexpr int kSequenceTries = 10;

// Four address bytes from `first` on as one word, the first byte lowest.
std::uint32_t reversedGroup(const std::array<std::uint8_t, 16>& a, std::size_t first) {
  return (std::uint32_t{a[first + 3]} << 24) | (std::uint32_t{a[first + 2]} << 16) |
         (std::uint32_t{a[first + 1]} << 8) | a[first];
}

std::size_t filterIndex(std::uint32_t filter) { return filter / (kFilterWords * 4); }

std::string ipv6Text(const std::array<std::uint8_t, 16>& a) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, a.data(), text, sizeof text);
  return text;
}

}  // namespace

// ---- Engine words -------------------------------------------------------------------------

std::array<std::uint32_t, kClientHeaderWords> clientHeaderWords(std::uint8_t vlan) {
  const std::uint16_t d = vlan != 0 ? 2 : 0;
  std::array<std::uint16_t, 2 * kClientHeaderWords> desc{};
  desc[0] = 0x0300;
  desc[1] = 0x0301;
  desc[2] = 0x0302;
  desc[3] = vlan != 0 ? 0x0307 : 0x0007;
  for (std::uint16_t k = 0; k < 8; ++k) {
    desc[4 + k] = static_cast<std::uint16_t>(0x030B + d + k);
    desc[12 + k] = static_cast<std::uint16_t>(0x0313 + d + k);
  }
  desc[20] = static_cast<std::uint16_t>(0x171C + d);
  std::array<std::uint32_t, kClientHeaderWords> words{};
  for (std::size_t w = 0; w < words.size(); ++w) {
    words[w] = pack(desc[2 * w], desc[2 * w + 1]);
  }
  return words;
}

std::array<std::uint32_t, kFilterWords> filterWords(std::uint32_t filter, std::uint8_t vlan) {
  std::array<std::uint32_t, kFilterWords> words{};
  const std::size_t index = filterIndex(filter);
  if (index >= std::size(kFilters)) {
    return words;
  }
  const FilterTable& t = kFilters[index][vlan != 0 ? 1 : 0];
  words[0] = t.control;
  std::copy(t.rules.begin(), t.rules.end(), words.begin() + 1);
  std::copy(t.fields.begin(), t.fields.end(), words.begin() + kFrameFieldsWord);
  return words;
}

std::array<std::uint32_t, kProtocolEntryWords> protocolEntryWords(std::int32_t entry, std::uint8_t vlan) {
  std::array<std::uint16_t, 2 * kProtocolEntryWords> units;
  units.fill(0xFFFF);
  std::span<const std::uint16_t> list;
  if (entry == kProtocolServer) {
    list = vlan != 0 ? std::span<const std::uint16_t>(kServerEntryVlan) : std::span<const std::uint16_t>(kServerEntry);
  } else {
    list = vlan != 0 ? std::span<const std::uint16_t>(kProbeEntryVlan) : std::span<const std::uint16_t>(kProbeEntry);
  }
  std::copy(list.begin(), list.end(), units.begin());
  std::array<std::uint32_t, kProtocolEntryWords> words{};
  for (std::size_t w = 0; w < words.size(); ++w) {
    words[w] = pack(units[2 * w], units[2 * w + 1]);
  }
  return words;
}

std::array<std::uint32_t, kHashKeyWords> hashKeyWords() {
  std::array<std::uint32_t, kHashKeyWords> words{};
  for (std::uint32_t i = 0; i < kHashKeyWords; ++i) {
    words[i] = kHashKeyFirst + i;
  }
  words.back() |= kHashKeyEnd;
  return words;
}

std::array<std::uint32_t, kClientRecordWords> clientRecordWords(const NtpClient& client,
                                                                const std::array<std::uint8_t, 16>& ownAddress) {
  const bool outbound = client.inbound == 0;
  std::array<std::uint16_t, 2 * kClientRecordWords> hw{};
  hw[1] = 0x8000;
  for (std::size_t k = 0; k < 3; ++k) {
    hw[4 + k] = unitOf(client.mac[2 * k], client.mac[2 * k + 1]);
  }
  hw[7] = client.vlanTag;
  for (std::size_t k = 0; k < 8; ++k) {
    hw[8 + k] = unitOf(ownAddress[2 * k], ownAddress[2 * k + 1]);
    hw[16 + k] = outbound ? unitOf(client.address[2 * k], client.address[2 * k + 1]) : 0;
  }
  hw[24] = outbound ? kNtpPort : 0;
  std::array<std::uint32_t, kClientRecordWords> words{};
  for (std::size_t w = 0; w < words.size(); ++w) {
    words[w] = pack(hw[2 * w], hw[2 * w + 1]);
  }
  return words;
}

std::array<std::uint32_t, kHashRecordWords> hashRecordWords(const NtpClient& client, std::uint32_t ramOffset) {
  return {kHashRecordFixed,
          (ramOffset >> 2) & kRecordLinkMask,
          reversedGroup(client.address, 0),
          reversedGroup(client.address, 4),
          reversedGroup(client.address, 8),
          reversedGroup(client.address, 12),
          0,
          0};
}

std::array<std::uint32_t, kSchedulerWords> schedulerWords(std::int8_t pollInterval, std::int32_t phase,
                                                          std::uint32_t ramOffset) {
  const std::uint32_t phaseBit = phase >= 1 && phase <= 8 ? 1u << (phase - 1) : 0;
  return {static_cast<std::uint8_t>(pollInterval) | (phaseBit << 8), (ramOffset >> 2) & kRecordLinkMask};
}

std::uint32_t responseLimitValue(std::uint32_t limit) { return limit + limit / 25; }

std::uint16_t calcHash(const NtpClient& client) { return probeengine::calcHash(client.address); }

// ---- The NTP build -------------------------------------------------------------------------

namespace {

std::int32_t writeWords(std::uint32_t address, std::span<const std::uint32_t> words, const char* failure) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (ptpengine::writeReg(address + 4 * static_cast<std::uint32_t>(i), words[i]) != 0) {
      logError(failure);
      return -1;
    }
  }
  return 0;
}

probeengine::ProbeEngineMap engineMap() { return probeengine::fpgaMap(); }

}  // namespace

NtpEngineBuild::NtpEngineBuild(ntp::NtpServiceState& state, IpVersion ip)
    : state_(state), ip_(ip), v4_(ip, 4), v3_(ip, 3) {}

bool NtpEngineBuild::started() const { return control_ != nullptr && control_->started(); }

std::int32_t NtpEngineBuild::runClientOperation(const char* failure, const std::function<std::int32_t()>& operation) {
  return control_ != nullptr ? control_->runClientOperation(failure, operation) : 0;
}

std::uint8_t NtpEngineBuild::getVlanMode() const { return state_.vlanMode == 1 ? 1 : 0; }

TemplateFields NtpEngineBuild::templateFields() const {
  TemplateFields f;
  f.mac = state_.ports[0].mac;
  f.leapStatus = ntp::getLeapStatus(state_);
  f.ntpMode = state_.ntpMode;
  f.stratum = state_.stratum;
  f.probeInterval = state_.probeInterval;
  f.rootDispersion = state_.rootDispersion;
  f.refId = state_.refId;
  f.referenceTime = state_.referenceTime;
  f.trafficClass = state_.trafficClass;
  f.ttl = state_.ttl;
  return f;
}

// ---- Templates -----------------------------------------------------------------------------

void NtpEngineBuild::buildNtpTemplate(std::uint8_t version) { templateOf(version).build(templateFields()); }

void NtpEngineBuild::updateNtpTemplate(std::uint8_t version) { templateOf(version).update(templateFields()); }

TemplateImage NtpEngineBuild::templateImage(std::uint8_t version) const {
  return templateOf(version).finish(templateFields(), getVlanMode() != 0);
}

std::int32_t NtpEngineBuild::writeNtpTemplate(std::uint8_t version) {
  const TemplateImage img = templateImage(version);
  const char* failure = ip_ == IpVersion::kIpv4 ? "Writing NTP template to Addr: 0x%X failed"
                        : version == 3          ? "Writing NTPv3 IPv6 template to Addr: 0x%X failed"
                                                : "Writing NTPv4 IPv6 template to Addr: 0x%X failed";
  std::uint32_t page = 0;
  std::uint32_t address = 0;
  bool done = probeengine::inactiveTemplatePage(&page) == 0;
  if (done) {
    address = page + (version == 3 ? kV3TemplateSlot : kV4TemplateSlot);
    std::array<std::uint16_t, kMaxTemplateBytes / 2> units{};
    for (std::size_t i = 0; i < img.halfWords(); ++i) {
      units[i] = img.halfWord(i);
    }
    done = ptpengine::writeTemplate(address, img.metadata,
                                    std::span<const std::uint16_t>(units.data(), img.halfWords())) == 0;
  }
  if (!done) {
    plat::log_msg(LOG_ERR, failure, address);
    return -1;
  }
  return 0;
}

std::int32_t NtpEngineBuild::initTemplates() {
  buildNtpTemplate(4);
  buildNtpTemplate(3);
  return 0;
}

std::int32_t NtpEngineBuild::loadTemplates() {
  ptpengine::CommandRegisterLock lock;  // the active page must not move under the writes
  if (writeNtpTemplate(4) != 0 || writeNtpTemplate(3) != 0) {
    logError("loading templates failed");
    return -1;
  }
  return 0;
}

std::int32_t NtpEngineBuild::updateTemplate(std::int32_t kind) {
  // From the first word written into the inactive page to the switch, no other change of the
  // command word (a pause, a release, another update) comes in between.
  ptpengine::CommandRegisterLock lock;
  updateNtpTemplate(4);
  updateNtpTemplate(3);
  if (loadTemplates() != 0 || ptpengine::fpgaSwitchActivePageCommand(kind) != 0) {
    logError("updating template failed");
    return -1;
  }
  return 0;
}

// ---- Tables --------------------------------------------------------------------------------

std::int32_t NtpEngineBuild::loadTransCapture(std::uint8_t) { return 0; }

std::int32_t NtpEngineBuild::programClientHeader(std::uint8_t vlanMode) {
  return writeWords(engineMap().clientRam.start, clientHeaderWords(vlanMode),
                    "reg write failed on programming client header");
}

std::int32_t NtpEngineBuild::loadFilters() {
  const std::uint8_t vlan = getVlanMode();
  const std::uint32_t base = engineMap().filters.start;
  if (state_.ntpMode == ntp::kNtpModeServer) {
    for (std::uint32_t f : {kFilterNtp1, kFilterNtp2, kFilterNtp3}) {
      if (writeWords(base + f, filterWords(f, vlan), "NTP: loading filter failed") != 0) {
        return -1;
      }
    }
  }
  if (writeWords(base + kFilterUdpBlocker, filterWords(kFilterUdpBlocker, vlan),
                 "NTP: loading UDP blocker filter failed") != 0) {
    return -1;
  }
  return writeWords(base + kFilterUdpVlanBlocker, filterWords(kFilterUdpVlanBlocker, vlan),
                    "NTP: loading UDP vlan blocker filter failed");
}

std::int32_t NtpEngineBuild::loadHashKeys() {
  return writeWords(engineMap().hashKeys.start, hashKeyWords(), "hash keys load init error");
}

std::int32_t NtpEngineBuild::loadProtocolRam() {
  switch (state_.ntpMode) {
    case ntp::kNtpModeServer:
      return protocolAddEntry(kProtocolServer);
    case ntp::kNtpModeClient:
      return protocolAddEntry(kProtocolProbe);
    case 5:  // broadcast: no entry of its own
      return protocolAddEntry(3);
    default:
      return -1;
  }
}

std::int32_t NtpEngineBuild::protocolAddEntry(std::int32_t entry) {
  if (entry != kProtocolServer && entry != kProtocolProbe) {
    return -1;
  }
  const std::uint32_t address = engineMap().protocol.start + static_cast<std::uint32_t>(entry) * kProtocolEntryBytes;
  const auto words = protocolEntryWords(entry, getVlanMode());
  for (std::uint32_t i = 0; i < words.size(); ++i) {
    if (ptpengine::writeReg(address + 4 * i, words[i]) != 0) {
      plat::log_msg(LOG_ERR, "failed writing protocol to Addr: 0x%X", address + 4 * i);
      return -1;
    }
  }
  return 0;
}

std::int32_t NtpEngineBuild::fpgaProgramResponseLimitCommand(std::uint32_t limit) {
  if (ptpengine::writeReg(engineMap().responseLimit.start, responseLimitValue(limit)) != 0) {
    logError("fpga program response limit command failed");
    return -1;
  }
  return 0;
}

// ---- The own client ------------------------------------------------------------------------

std::int32_t NtpEngineBuild::enableOwnClient(std::uint8_t enable) {
  NtpClient& c = client_;
  // Compared as on and off: a second "on" with another non-zero value (the enable request's
  // byte is stored as sent) must not program the client afresh over the records it holds.
  if ((enable != 0) == (c.enabled != 0)) {
    return 0;
  }
  if (enable == 0) {
    c.enabled = 0;
    return packetEngineClientRemove(c);
  }
  const ntp::NtpPortRecord& port = state_.ports[0];
  if (state_.ntpMode != ntp::kNtpModeClient) {
    c.pollInterval = 0;
    c.inbound = 1;
    c.address = port.ipv6Address;
    c.mac = {};
  } else {
    if (state_.probeFlowControl == 0) {
      return 0;
    }
    c.pollInterval = state_.probeInterval;
    c.inbound = 0;
    c.address = port.probeServer;
    std::array<std::uint8_t, 6> mac{};
    if (probe_ == nullptr || probe_->getNextHopMac(c.address, mac) != 0) {
      const std::string line = "M,,,,,,,INFO: Can't connect to server " + ipv6Text(c.address) + ",\n";
      if (probe_ != nullptr) {
        probe_->sendReportLine(line);
      }
      return 0;
    }
    c.mac = mac;
  }
  c.enabled = 1;
  c.portIndex = 0;
  std::uint16_t tag = 0;
  ntp::getPortVlanTag(state_.ports, 0, &tag);
  c.vlanTag = tag;
  c.ramOffset = 0;
  c.hashOffset = 0;
  c.schedulerOffset = 0;
  return packetEngineClientProgram(c);
}

std::int32_t NtpEngineBuild::packetEngineClientProgram(NtpClient& client) {
  return runClientOperation("Packet engine client program failed", [&] { return programClient(client); });
}

std::int32_t NtpEngineBuild::packetEngineClientRemove(NtpClient& client) {
  return runClientOperation("Packet engine client remove failed", [&] { return removeClient(client); });
}

std::int32_t NtpEngineBuild::programClient(NtpClient& client) {
  return client.ramOffset == 0 ? addClient(client) : checkClient(client);
}

std::int32_t NtpEngineBuild::addClient(NtpClient& client) {
  return client.inbound == 0 ? addOutboundClient(client) : addInboundClient(client);
}

std::int32_t NtpEngineBuild::takeClientRecord(NtpClient& client, const char* writeFailure) {
  const std::int32_t offset = probeengine::getAvailableClientAddress(kClientRecordBytes);
  if (offset < 0) {
    logError("client address failure");
    return -1;
  }
  const auto words = clientRecordWords(client, state_.ports[0].ipv6Address);
  if (writeWords(engineMap().clientRam.start + static_cast<std::uint32_t>(offset), words, writeFailure) != 0) {
    return -1;
  }
  return offset;
}

std::int32_t NtpEngineBuild::addOutboundClient(NtpClient& client) {
  const std::int32_t record = takeClientRecord(client, "reg write failed on outbound client write");
  if (record < 0) {
    return -1;
  }
  const std::int32_t entry = ptpengine::getSchAvailableAddr();
  if (entry < 0) {
    logError("scheduler address failure");
    return -1;
  }
  client.ramOffset = static_cast<std::uint32_t>(record);
  client.schedulerOffset = static_cast<std::uint32_t>(entry);
  ptpengine::schMarkEntry(client.schedulerOffset, true);
  if (schedulerAddEntry(client, client.schedulerOffset, client.ramOffset) != 0) {
    logError("creating new scheduler entry failed");
    return -1;
  }
  if (ptpengine::schUpdateValidBit(client.schedulerOffset, 1) != 0) {
    logError("enabling new scheduler entry failed");
    return -1;
  }
  return 0;
}

std::int32_t NtpEngineBuild::addInboundClient(NtpClient& client) {
  std::uint32_t record = client.ramOffset;
  if (record == 0) {
    const std::int32_t taken = takeClientRecord(client, "reg write failed on inbound client write");
    if (taken < 0) {
      return -1;
    }
    record = static_cast<std::uint32_t>(taken);
  }
  const std::int32_t hash = ptpengine::getAvailableHashAddress();
  if (hash < 0) {
    logError("hash address failure");
    return -1;
  }
  client.ramOffset = record;
  client.hashOffset = static_cast<std::uint32_t>(hash);
  ptpengine::hashMarkRecord(client.hashOffset, true);
  if (programHashRecord(client, client.hashOffset, client.ramOffset) != 0) {
    logError("creating a hash table entry failed");
    return -1;
  }
  if (ptpengine::updateHashRecordValidBit(client.hashOffset, 1) != 0) {
    logError("enable hash record on inbound client failed");
    return -1;
  }
  return 0;
}

std::int32_t NtpEngineBuild::checkClient(NtpClient& client) {
  if (client.inbound != 0) {
    return 0;
  }
  if (probeengine::updateClientValidBit(client.ramOffset, 0) != 0 || updateClientMac(client) != 0 ||
      probeengine::updateClientValidBit(client.ramOffset, 1) != 0) {
    return -1;
  }
  std::int8_t interval = 0;
  if (probeengine::schGetInterval(client.schedulerOffset, &interval) != 0 || interval != client.pollInterval) {
    return updateOutboundClient(client.schedulerOffset, client.pollInterval);
  }
  return 0;
}

std::int32_t NtpEngineBuild::updateOutboundClient(std::uint32_t entryOffset, std::int8_t interval) {
  if (ptpengine::schUpdateValidBit(entryOffset, 0) != 0 || ptpengine::schUpdateInterval(entryOffset, interval) != 0 ||
      ptpengine::schUpdateValidBit(entryOffset, 1) != 0) {
    logError("update outbound client failed");
    return -1;
  }
  return 0;
}

std::int32_t NtpEngineBuild::updateClientMac(const NtpClient& client) {
  std::array<std::uint32_t, kClientRecordWords> words{};
  if (readClientRecord50(client.ramOffset, words) != 0) {
    logError("update client mac failed");
    return -1;
  }
  // Half-words 4 to 6: both halves of word 2 and the low half of word 3.
  const auto& m = client.mac;
  words[2] = pack(unitOf(m[0], m[1]), unitOf(m[2], m[3]));
  words[3] = (words[3] & 0xFFFF0000) | unitOf(m[4], m[5]);
  if (writeClientRecord50(client.ramOffset, words) != 0) {
    logError("update client mac failed");
    return -1;
  }
  return 0;
}

std::int32_t NtpEngineBuild::removeClient(NtpClient& client) {
  if (client.ramOffset != 0 && client.hashOffset != 0) {
    if (removeHashRecordEntry(client) != 0) {
      logError("remove inbound client failed");
    }
    client.hashOffset = 0;
  }
  if (client.ramOffset != 0 && client.schedulerOffset != 0) {
    if (ptpengine::removeOutboundClient(client.schedulerOffset) == 0) {
      ptpengine::schMarkEntry(client.schedulerOffset, false);
    }
    client.schedulerOffset = 0;
  }
  if (client.ramOffset != 0) {
    probeengine::updateClientValidBit(client.ramOffset, 0);
    client.ramOffset = 0;
  }
  return 0;
}

std::int32_t NtpEngineBuild::programHashRecord(const NtpClient& client, std::uint32_t hashOffset,
                                               std::uint32_t ramOffset) {
  if (writeWords(engineMap().hashRecords.start + hashOffset, hashRecordWords(client, ramOffset),
                 "reg write failed on programming hash record ") != 0) {
    return -1;
  }
  const std::uint16_t hash = calcHash(client);
  const std::int32_t used = ptpengine::checkHashCollision(hash);
  if (used == 0) {
    return probeengine::addTableIndexEntry(hash, hashOffset, 1);
  }
  if (used > 0) {
    return probeengine::resolveHashCollision(hash, hashOffset);
  }
  logError("collision function error");
  return -1;
}

std::int32_t NtpEngineBuild::removeHashRecordEntry(const NtpClient& client) {
  if (probeengine::removeHash(calcHash(client), client.hashOffset) != 0) {
    logError("remove hash record entry failed");
    return -1;
  }
  return 0;
}

std::int32_t NtpEngineBuild::schedulerAddEntry(const NtpClient& client, std::uint32_t entryOffset,
                                               std::uint32_t ramOffset) {
  const std::int32_t phase = ptpengine::getSchedulerPhase(client.pollInterval);
  ptpengine::updateSchedulerPhase(client.pollInterval, phase, 0);
  return writeWords(engineMap().scheduler.start + entryOffset, schedulerWords(client.pollInterval, phase, ramOffset),
                    "scheduler adding entry failure");
}

std::int32_t NtpEngineBuild::packetEngineReadClientSequences(std::uint32_t recordOffset, std::uint32_t* out) {
  if (!started()) {
    return 0;
  }
  const std::uint32_t address = engineMap().clientRam.start + recordOffset + 4;
  for (int i = 0; i < kSequenceTries; ++i) {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    if (ptpengine::readReg(address, &a) == 0 && ptpengine::readReg(address, &b) == 0 && a == b) {
      *out = a;
      return 0;
    }
  }
  return -1;
}

std::int32_t NtpEngineBuild::readClientRecord50(std::uint32_t recordOffset,
                                                std::array<std::uint32_t, kClientRecordWords>& words) {
  const std::uint32_t address = engineMap().clientRam.start + recordOffset;
  for (std::uint32_t i = 0; i < kClientRecordWords; ++i) {
    if (ptpengine::readReg(address + 4 * i, &words[i]) != 0) {
      logError("read client record failed");
      return -1;
    }
  }
  return 0;
}

std::int32_t NtpEngineBuild::writeClientRecord50(std::uint32_t recordOffset,
                                                 const std::array<std::uint32_t, kClientRecordWords>& words) {
  return writeWords(engineMap().clientRam.start + recordOffset + 8, std::span<const std::uint32_t>(words).subspan(2),
                    "reg write failed on outbound client write");
}

// ---- What the daemon holds -----------------------------------------------------------------

NtpPacketEngine::NtpPacketEngine(ntp::NtpServiceState& state, IpVersion ip)
    : state_(state), build_(state, ip), control_(build_) {
  build_.setControl(&control_);
}

std::int32_t NtpPacketEngine::init(std::uint16_t engine, std::uint8_t extended) {
  control_.setDebugMode(state_.debugMode != 0);
  return control_.packetEngineInit(engine, extended);
}

std::int32_t NtpPacketEngine::start(std::uint8_t transmit, std::uint8_t vlan, std::uint8_t ntpTimebase,
                                    std::uint8_t extAddress) {
  return control_.packetEngineStart(transmit, vlan, ntpTimebase, extAddress);
}

void NtpPacketEngine::ownClientMac(std::span<std::uint8_t, 6> mac) {
  const auto& m = build_.ownClient().mac;
  std::copy(m.begin(), m.end(), mac.begin());
}

std::int32_t NtpPacketEngine::updateOwnClientMac(std::span<const std::uint8_t, 6> mac) {
  NtpClient& c = build_.ownClient();
  std::copy(mac.begin(), mac.end(), c.mac.begin());
  return build_.packetEngineClientProgram(c);
}

}  // namespace ntpengine
