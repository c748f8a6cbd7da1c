/*
 * Builds the packet engine's words as pure functions of IP version, VLAN mode and client, and
 * writes them through the register driver. NtpEngineBuild supplies the control with header,
 * filters, hash keys, protocol entry and templates, all derived from the service state at the time
 * of the call. Its own client then moves from enableOwnClient through runClientOperation to
 * programClient, which adds a new client or refreshes a programmed one; removeClient undoes this.
 * The three offsets in client_ record what the client holds in the engine, and 0 means nothing
 * held. Entries are written first and made valid last. NtpPacketEngine ties the build and the
 * control together and forwards the daemon's calls to them.
 */
#include "ntpengine/engine.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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

// The even half-word goes into the low half: pack(0x0102, 0x0304) gives 0x03040102.
constexpr std::uint32_t pack(std::uint16_t even, std::uint16_t odd) { return (std::uint32_t{odd} << 16) | even; }
constexpr std::uint16_t unitOf(std::uint8_t first, std::uint8_t second) {
  return static_cast<std::uint16_t>((first << 8) | second);
}

// ---- Filters: rule words (match control, frame half-word, value), then from word 16 on the
// frame half-words the engine picks out of a matching request.
constexpr std::uint32_t kFrameFieldsWord = 16;

// A rule word holds the value in bits 0-15 and the frame half-word in bits 16-23. In 0x0F1C007B
// the half-word is 0x1C = 28, so byte 56 of an untagged IPv6 frame, the UDP destination port, and
// the value 0x7B is 123. A change of the frame layout therefore has to be carried into these
// tables by hand.
struct FilterTable {
  std::uint32_t control;
  std::array<std::uint32_t, 3> rules;  // 0 = none
  std::array<std::uint32_t, 15> fields;
};

// clang-format off
// UDP/IPv6. Picked out of a request: its source address, UDP source port, poll and precision, and
// transmit timestamp (the VLAN variant its tag first).
constexpr std::array<std::uint32_t, 15> kRequestFields = {
    0x000B0000, 0x000C0000, 0x000D0000, 0x000E0000, 0x000F0000, 0x00100000, 0x00110000, 0x00120000,
    0x001B0000, 0x00200000, 0x00330000, 0x00340000, 0x00350000, 0x00360000, 0};
// The frame half-word stands in the upper half of a word: 0x000D is half-word 13, byte 26, the
// source address at 22 moved on by the 4 tag bytes. With the tag itself added, all 15 places are
// taken, where the untagged list ends in a zero word.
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
// The low byte is the frame half-word, so 0x4B15 means half-word 21, byte 42: the destination
// address at 38 plus the 4 tag bytes. The order follows the fields picked out by the filter of the
// same VLAN mode.
constexpr std::uint16_t kServerEntryVlan[] = {
    0x9B00, 0x9F01, 0xA302, 0x4707, 0x4B15, 0x4F16, 0x5317, 0x5718, 0x5B19, 0x5F1A, 0x631B, 0x671C, 0x6B1E,
    0x6E22, 0x732D, 0x772E, 0x7B2F, 0x7F30, 0x2F31, 0x3332, 0x3733, 0x3B34, 0xC800, 0x0735, 0x0B36, 0x0F37,
    0x1338};
// A probe has no request to copy from, so its list starts at C800 and names just the four
// half-words of the transmit timestamp, 0x33 to 0x36, frame bytes 102 to 109.
constexpr std::uint16_t kProbeEntry[] = {0xC800, 0x0733, 0x0B34, 0x0F35, 0x1336};
constexpr std::uint16_t kProbeEntryVlan[] = {0xC800, 0x0735, 0x0B36, 0x0F37, 0x1338};

// UDP/IPv4. Picked out of a request: its source MAC, (tag,) source address, UDP source port,
// poll and transmit timestamp.
constexpr std::array<std::uint32_t, 15> kRequestFields4 = {
    0x00030000, 0x00040000, 0x00050000, 0x000D0000, 0x000E0000, 0x00110000, 0x00160000, 0x00290000,
    0x002A0000, 0x002B0000, 0x002C0000, 0, 0, 0, 0};
constexpr std::array<std::uint32_t, 15> kRequestFields4Vlan = {
    0x00030000, 0x00040000, 0x00050000, 0x00070000, 0x000F0000, 0x00100000, 0x00130000, 0x00180000,
    0x002B0000, 0x002C0000, 0x002D0000, 0x002E0000, 0, 0, 0};

// Same order of filters as in the IPv6 table, because filterWords uses one index for both. The
// half-words are those of the shorter header: 0x12 is byte 36, the UDP destination port, and the
// blocker's 0x0B is bytes 22 and 23, where the protocol number 17 is the second byte and so the
// low one of the value.
constexpr FilterTable kFilters4[5][2] = {
    {{0x80400010, {0x0F12007B, 0x0F130038, 0xE4150B00}, kRequestFields4},
     {0x80400010, {0x0F14007B, 0x0F150038, 0xE4170B00}, kRequestFields4Vlan}},
    {{0x80000010, {0x0F12007B, 0x0F130038, 0xE4150300}, kRequestFields4},
     {0x80000010, {0x0F14007B, 0x0F150038, 0xE4170300}, kRequestFields4Vlan}},
    {{0x80000010, {0xAF12007B, 0, 0}, {}},
     {0x80000010, {0xAF14007B, 0, 0}, {}}},
    {{0, {0x0F060800, 0xA30B0011, 0}, {}},
     {0, {0x0F060800, 0xA30B0011, 0}, {}}},
    {{0, {0x0F068100, 0x0F080800, 0xA30D0011}, {}},
     {0, {0x0F068100, 0x0F080800, 0xA30D0011}, {}}},
};

constexpr std::uint16_t kServerEntry4[] = {
    0x4700, 0x4B01, 0x4F02, 0x530F, 0x5710, 0x5B12, 0x5E16, 0x6321, 0x6722, 0x6B23, 0x6F24, 0x2F25, 0x3326,
    0x3727, 0x3B28, 0xC800, 0x0729, 0x0B2A, 0x0F2B, 0x132C};
constexpr std::uint16_t kServerEntry4Vlan[] = {
    0x4700, 0x4B01, 0x4F02, 0x5307, 0x5711, 0x5B12, 0x5F14, 0x6218, 0x6723, 0x6B24, 0x6F25, 0x7326, 0x2F27,
    0x3328, 0x3729, 0x3B2A, 0xC800, 0x072B, 0x0B2C, 0x0F2D, 0x132E};
// The probe's and the broadcast entry: the transmit time only.
constexpr std::uint16_t kProbeEntry4[] = {0xC800, 0x0729, 0x0B2A, 0x0F2B, 0x132C};
constexpr std::uint16_t kProbeEntry4Vlan[] = {0xC800, 0x072B, 0x0B2C, 0x0F2D, 0x132E};
// clang-format on

constexpr std::uint32_t kHashKeyFirst = 30;  // the first destination address byte of the frame
constexpr std::uint32_t kHashKeyEnd = 0x8000;
// Word 0 of a hash record, written without kHashRecordValid; the valid bit is set in a step of its
// own once the record is linked.
constexpr std::uint32_t kHashRecordFixed = 0x00C00000;
// Upper bound on the double reads in packetEngineReadClientSequences, so a value that keeps
// changing ends in an error and not in an endless loop.
constexpr int kSequenceTries = 10;

// Four address bytes from `first` on as one word, the first byte lowest.
std::uint32_t reversedGroup(const std::array<std::uint8_t, 16>& a, std::size_t first) {
  // The bytes 1, 2, 3, 4 give 0x04030201. The widening to 32 bits comes before the shift, since a
  // byte promoted to int would overflow when moved by 24.
  return (std::uint32_t{a[first + 3]} << 24) | (std::uint32_t{a[first + 2]} << 16) |
         (std::uint32_t{a[first + 1]} << 8) | a[first];
}

// Each filter takes 32 words of 4 bytes, so offset 0x080 gives index 1 and 0x200 gives index 4,
// the last row of the filter tables.
std::size_t filterIndex(std::uint32_t filter) { return filter / (kFilterWords * 4); }

std::string ipv6Text(const std::array<std::uint8_t, 16>& a) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, a.data(), text, sizeof text);
  return text;
}

// Decides by the client's own address type, not by the build's IP version; the constructor and
// setClientAddress keep the two in step.
bool isIpv4(const NtpClient& client) { return client.addressType == kAddressUdpIpv4; }

// Rounds up to whole words: the 21 descriptors of IPv6 give 11 words and the 9 of IPv4 give 5. An
// odd last unit is paired with 0.
std::vector<std::uint32_t> packUnits(std::span<const std::uint16_t> units) {
  std::vector<std::uint32_t> words((units.size() + 1) / 2);
  for (std::size_t w = 0; w < words.size(); ++w) {
    words[w] = pack(units[2 * w], 2 * w + 1 < units.size() ? units[2 * w + 1] : 0);
  }
  return words;
}

}  // namespace

// ---- Engine words -------------------------------------------------------------------------

std::string clientAddressText(const NtpClient& client) {
  if (!isIpv4(client)) {
    return {};
  }
  // The text ends at the first zero byte. The longest dotted text has 15 characters, so one of the
  // 16 bytes is left for that zero.
  const auto end = std::find(client.address.begin(), client.address.end(), 0);
  return std::string(client.address.begin(), end);
}

std::uint32_t clientIpv4Address(const NtpClient& client) {
  return ptpengine::parseIpv4Address(clientAddressText(client).c_str());
}

// The descriptors follow the order of a client record from its half-word 4 on, so
// clientRecordWords and this list must change together. IPv6 has 21 descriptors for the 25
// half-words of its record, IPv4 has 9 for 13; the first four half-words have none.
std::vector<std::uint32_t> clientHeaderWords(IpVersion ip, std::uint8_t vlan) {
  // A tag puts 4 bytes, two half-words, ahead of every later field. The IPv6 UDP destination port
  // thus moves from half-word 0x1C to 0x1E.
  const std::uint16_t d = vlan != 0 ? 2 : 0;
  // The destination MAC and the tag, then the addresses and the UDP destination port.
  std::vector<std::uint16_t> desc = {0x0300, 0x0301, 0x0302, static_cast<std::uint16_t>(vlan != 0 ? 0x0307 : 0x0007)};
  if (ip == IpVersion::kIpv4) {
    for (std::uint16_t k = 0; k < 4; ++k) {
      desc.push_back(static_cast<std::uint16_t>(0x030D + d + k));
    }
    desc.push_back(static_cast<std::uint16_t>(0x1712 + d));
  } else {
    for (std::uint16_t k = 0; k < 16; ++k) {
      desc.push_back(static_cast<std::uint16_t>(0x030B + d + k));
    }
    desc.push_back(static_cast<std::uint16_t>(0x171C + d));
  }
  return packUnits(desc);
}

std::array<std::uint32_t, kFilterWords> filterWords(IpVersion ip, std::uint32_t filter, std::uint8_t vlan) {
  std::array<std::uint32_t, kFilterWords> words{};
  const std::size_t index = filterIndex(filter);
  // An offset past the tables yields 32 zero words and no error, so the caller has to pass one of
  // the kFilter constants.
  if (index >= std::size(kFilters)) {
    return words;
  }
  const FilterTable& t = (ip == IpVersion::kIpv4 ? kFilters4 : kFilters)[index][vlan != 0 ? 1 : 0];
  words[0] = t.control;
  std::copy(t.rules.begin(), t.rules.end(), words.begin() + 1);
  // Fills words 16 to 30. Word 31 and the words between the rules and the fields keep the 0 they
  // were initialised with.
  std::copy(t.fields.begin(), t.fields.end(), words.begin() + kFrameFieldsWord);
  return words;
}

std::vector<std::uint32_t> protocolEntryWords(IpVersion ip, std::int32_t entry, std::uint8_t vlan) {
  const bool v4 = ip == IpVersion::kIpv4;
  const bool tagged = vlan != 0;
  std::span<const std::uint16_t> list;
  if (entry == kProtocolServer) {
    list = v4 ? (tagged ? std::span<const std::uint16_t>(kServerEntry4Vlan) : kServerEntry4)
              : (tagged ? std::span<const std::uint16_t>(kServerEntryVlan) : kServerEntry);
  } else if (entry == kProtocolProbe || (v4 && entry == kProtocolBroadcast)) {
    list = v4 ? (tagged ? std::span<const std::uint16_t>(kProbeEntry4Vlan) : kProbeEntry4)
              : (tagged ? std::span<const std::uint16_t>(kProbeEntryVlan) : kProbeEntry);
  } else {
    // An empty result stands for an unknown entry, which includes the broadcast entry under IPv6;
    // protocolAddEntry turns it into -1.
    return {};
  }
  std::array<std::uint16_t, 2 * kProtocolEntryWords> units;
  // The unused rest must be FFFF, not 0, because FFFF ends the list and 0 would read as a further
  // entry. The longest list has 27 of the 32 half-words, so at least five terminators follow.
  units.fill(0xFFFF);
  std::copy(list.begin(), list.end(), units.begin());
  return packUnits(units);
}

std::vector<std::uint32_t> hashKeyWords(IpVersion ip) {
  std::vector<std::uint32_t> words(clientLayout(ip).hashKeyWords);
  for (std::uint32_t i = 0; i < words.size(); ++i) {
    words[i] = kHashKeyFirst + i;
  }
  // Only the last key carries the extra bit: IPv4 gives 30, 31, 32 and 0x8021, and IPv6 ends in
  // 0x802D.
  words.back() |= kHashKeyEnd;
  return words;
}

std::vector<std::uint32_t> clientRecordWords(const NtpClient& client, const std::array<std::uint8_t, 16>& ownAddress,
                                             std::uint16_t nextRecordHead) {
  const bool outbound = client.inbound == 0;
  // Half-words 0 to 3 are the record's control part. The second one puts the valid bit into bit 31
  // of word 0, and word 1, which packetEngineReadClientSequences reads, starts at 0.
  std::vector<std::uint16_t> hw(4, 0);
  hw[1] = 0x8000;
  for (std::size_t k = 0; k < 3; ++k) {
    // An inbound IPv4 record always gets a zero MAC. An inbound IPv6 record takes the client's MAC
    // as it stands, which enableOwnClient has cleared for server mode.
    hw.push_back(outbound || !isIpv4(client) ? unitOf(client.mac[2 * k], client.mac[2 * k + 1]) : 0);
  }
  hw.push_back(client.vlanTag);
  if (isIpv4(client)) {
    // An inbound record leaves the destination and the port 0, since the answer goes to whoever
    // sent the request; an outbound one fixes both to the probe's server and port 123.
    const std::uint32_t destination = outbound ? clientIpv4Address(client) : 0;
    hw.push_back(unitOf(ownAddress[0], ownAddress[1]));
    hw.push_back(unitOf(ownAddress[2], ownAddress[3]));
    hw.push_back(static_cast<std::uint16_t>(destination >> 16));
    hw.push_back(static_cast<std::uint16_t>(destination));
    hw.push_back(outbound ? kNtpPort : 0);
    // The fourteenth half-word completes the seventh word. It belongs to the following record, so
    // the caller must pass what is in client RAM now, or that record would lose its first
    // half-word.
    hw.push_back(nextRecordHead);
  } else {
    for (std::size_t k = 0; k < 8; ++k) {
      hw.push_back(unitOf(ownAddress[2 * k], ownAddress[2 * k + 1]));
    }
    for (std::size_t k = 0; k < 8; ++k) {
      hw.push_back(outbound ? unitOf(client.address[2 * k], client.address[2 * k + 1]) : 0);
    }
    hw.push_back(outbound ? kNtpPort : 0);
  }
  return packUnits(hw);
}

std::array<std::uint32_t, kHashRecordWords> hashRecordWords(const NtpClient& client, std::uint32_t ramOffset) {
  // The engine links records by word, not by byte: the first record, at offset 64, becomes link
  // 16. The mask keeps 14 bits, which reach 64 KiB of client RAM.
  const std::uint32_t link = (ramOffset >> 2) & kRecordLinkMask;
  if (isIpv4(client)) {
    // a.b.c.d as d c b a: the address word with its bytes reversed.
    const std::uint32_t a = clientIpv4Address(client);
    const std::uint32_t reversed = ((a & 0xFF) << 24) | ((a & 0xFF00) << 8) | ((a >> 8) & 0xFF00) | (a >> 24);
    return {kHashRecordFixed, link, reversed, 0, 0, 0, 0, 0};
  }
  return {kHashRecordFixed,
          link,
          reversedGroup(client.address, 0),
          reversedGroup(client.address, 4),
          reversedGroup(client.address, 8),
          reversedGroup(client.address, 12),
          0,
          0};
}

std::array<std::uint32_t, kSchedulerWords> schedulerWords(std::int8_t pollInterval, std::int32_t phase,
                                                          std::uint32_t ramOffset) {
  // Phases 1 to 8 each have one bit, placed in bits 8-15; a phase outside that range sets none.
  // Interval 4 in phase 3 gives 0x04 | (0x04 << 8) = 0x0404.
  const std::uint32_t phaseBit = phase >= 1 && phase <= 8 ? 1u << (phase - 1) : 0;
  // The cast to an unsigned byte matters for negative intervals: -1 must become 0xFF, as sign
  // extension would overwrite the phase bits.
  return {static_cast<std::uint8_t>(pollInterval) | (phaseBit << 8), (ramOffset >> 2) & kRecordLinkMask};
}

// Integer division, so 100 becomes 104 and 30 becomes 31, while a limit below 25 is passed on
// unchanged.
std::uint32_t responseLimitValue(std::uint32_t limit) { return limit + limit / 25; }

// Removal calculates the hash again from the client's address, so the address must not change as
// long as the client holds a hash record.
std::uint16_t calcHash(const NtpClient& client) {
  return isIpv4(client) ? probeengine::calcHashIpv4(clientIpv4Address(client)) : probeengine::calcHash(client.address);
}

// ---- The NTP build -------------------------------------------------------------------------

namespace {

// Writes in ascending order and stops at the first failure; the words before it stay written. That
// is why callers set an entry's valid bit in a separate step after this one.
std::int32_t writeWords(std::uint32_t address, std::span<const std::uint32_t> words, const char* failure) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (ptpengine::writeReg(address + 4 * static_cast<std::uint32_t>(i), words[i]) != 0) {
      logError(failure);
      return -1;
    }
  }
  return 0;
}

// Asked anew for each access, so no engine address is kept in the build.
probeengine::ProbeEngineMap engineMap() { return probeengine::fpgaMap(); }

}  // namespace

NtpEngineBuild::NtpEngineBuild(ntp::NtpServiceState& state, IpVersion ip)
    : state_(state), ip_(ip), layout_(clientLayout(ip)), v4_(ip, 4), v3_(ip, 3) {
  // NtpClient starts out as an IPv6 client. The type is corrected here so that the address and
  // hash functions take the IPv4 path even before an address is set.
  if (ip_ == IpVersion::kIpv4) {
    client_.addressType = kAddressUdpIpv4;
    client_.addressLength = 0;
  }
}

void NtpEngineBuild::setClientAddress(NtpClient& client, const std::array<std::uint8_t, 16>& field) const {
  // Cleared first, so that a shorter IPv4 text leaves no characters of a longer earlier one behind
  // it and always ends in a zero.
  client.address = {};
  if (ip_ == IpVersion::kIpv6) {
    client.addressType = kAddressUdpIpv6;
    client.addressLength = 16;
    client.address = field;
    return;
  }
  // An IPv4 port record holds its 4 address bytes first; the entry keeps their dotted text.
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, field.data(), text, sizeof text);
  const std::size_t length = std::strlen(text);
  std::copy(text, text + length, client.address.begin());
  client.addressType = kAddressUdpIpv4;
  client.addressLength = static_cast<std::uint16_t>(length);
}

bool NtpEngineBuild::started() const { return control_ != nullptr && control_->started(); }

// Without a control the operation is not run and the result is still 0, so success here does not
// prove that the engine was written.
std::int32_t NtpEngineBuild::runClientOperation(const char* failure, const std::function<std::int32_t()>& operation) {
  return control_ != nullptr ? control_->runClientOperation(failure, operation) : 0;
}

// Only the value 1 counts as tagged; any other mode selects the untagged tables and templates.
std::uint8_t NtpEngineBuild::getVlanMode() const { return state_.vlanMode == 1 ? 1 : 0; }

// Copies the current service state, with the MAC taken from port 0. Build, update and image each
// make their own copy, so the caller's lock must cover the whole sequence for them to agree.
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

// Takes over the NTP fields but not the MAC, so a changed port MAC reaches the template through
// buildNtpTemplate alone.
void NtpEngineBuild::updateNtpTemplate(std::uint8_t version) { templateOf(version).update(templateFields()); }

TemplateImage NtpEngineBuild::templateImage(std::uint8_t version) const {
  return templateOf(version).finish(templateFields(), getVlanMode() != 0);
}

// Writes to whichever page is inactive at this moment. The caller has to hold the command-register
// lock, as loadTemplates does, or a switch between the lookup and the write would make that page
// the active one.
std::int32_t NtpEngineBuild::writeNtpTemplate(std::uint8_t version) {
  const TemplateImage img = templateImage(version);
  const char* failure = ip_ == IpVersion::kIpv4 ? "Writing NTP template to Addr: 0x%X failed"
                        : version == 3          ? "Writing NTPv3 IPv6 template to Addr: 0x%X failed"
                                                : "Writing NTPv4 IPv6 template to Addr: 0x%X failed";
  // Stays 0 if the page lookup fails, and the error line then shows address 0.
  std::uint32_t page = 0;
  std::uint32_t address = 0;
  bool done = probeengine::inactiveTemplatePage(&page) == 0;
  if (done) {
    address = page + (version == 3 ? kV3TemplateSlot : kV4TemplateSlot);
    std::array<std::uint16_t, kMaxTemplateBytes / 2> units{};
    for (std::size_t i = 0; i < img.halfWords(); ++i) {
      units[i] = img.halfWord(i);
    }
    // Passes only the half-words in use: 59 for a tagged IPv6 frame of 114 + 4 bytes, 47 for an
    // untagged IPv4 frame of 90 + 4.
    done = ptpengine::writeTemplate(address, img.metadata,
                                    std::span<const std::uint16_t>(units.data(), img.halfWords())) == 0;
  }
  if (!done) {
    plat::log_msg(LOG_ERR, failure, address);
    return -1;
  }
  return 0;
}

// Has to run before the first loadTemplates, because this is where the templates get the port's
// MAC.
std::int32_t NtpEngineBuild::initTemplates() {
  buildNtpTemplate(4);
  buildNtpTemplate(3);
  return 0;
}

// Fills the inactive page without switching to it. updateTemplate calls this while it already
// holds the same lock, so the lock must be one that a thread can take twice.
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
  // The order of the two calls carries the guarantee: if loading fails, the switch is not
  // evaluated and the engine goes on with the old page.
  if (loadTemplates() != 0 || ptpengine::fpgaSwitchActivePageCommand(kind) != 0) {
    logError("updating template failed");
    return -1;
  }
  return 0;
}

// ---- Tables --------------------------------------------------------------------------------

std::int32_t NtpEngineBuild::loadTransCapture(std::uint8_t) { return 0; }

// The VLAN mode comes from the caller here, while filters and protocol entries take it from the
// service state. Both must say the same, or the record fields would be described 4 bytes away from
// where the filters expect them.
std::int32_t NtpEngineBuild::programClientHeader(std::uint8_t vlanMode) {
  return writeWords(engineMap().clientRam.start, clientHeaderWords(ip_, vlanMode),
                    "reg write failed on programming client header");
}

std::int32_t NtpEngineBuild::loadFilters() {
  const std::uint8_t vlan = getVlanMode();
  const std::uint32_t base = engineMap().filters.start;
  // A probe answers no requests, so its three NTP filters are not written and keep whatever the
  // area holds. The two blockers are loaded in every mode.
  if (state_.ntpMode == ntp::kNtpModeServer) {
    for (std::uint32_t f : {kFilterNtp1, kFilterNtp2, kFilterNtp3}) {
      if (writeWords(base + f, filterWords(ip_, f, vlan), "NTP: loading filter failed") != 0) {
        return -1;
      }
    }
  }
  if (writeWords(base + kFilterUdpBlocker, filterWords(ip_, kFilterUdpBlocker, vlan),
                 "NTP: loading UDP blocker filter failed") != 0) {
    return -1;
  }
  return writeWords(base + kFilterUdpVlanBlocker, filterWords(ip_, kFilterUdpVlanBlocker, vlan),
                    "NTP: loading UDP vlan blocker filter failed");
}

std::int32_t NtpEngineBuild::loadHashKeys() {
  return writeWords(engineMap().hashKeys.start, hashKeyWords(ip_), "hash keys load init error");
}

std::int32_t NtpEngineBuild::loadProtocolRam() {
  switch (state_.ntpMode) {
    case ntp::kNtpModeServer:
      return protocolAddEntry(kProtocolServer);
    case ntp::kNtpModeClient:
      return protocolAddEntry(kProtocolProbe);
    case 5:  // broadcast: an entry of the IPv4 build only
      return protocolAddEntry(kProtocolBroadcast);
    // Any other mode is refused without a log line; broadcast under IPv6 fails too, one step
    // later, for want of a table.
    default:
      return -1;
  }
}

std::int32_t NtpEngineBuild::protocolAddEntry(std::int32_t entry) {
  const std::vector<std::uint32_t> words = protocolEntryWords(ip_, entry, getVlanMode());
  if (words.empty()) {
    return -1;
  }
  // Entry 2 starts at 2 x 64 = 128 bytes. The check above has already turned away negative and
  // unknown numbers, so the cast cannot wrap.
  const std::uint32_t address = engineMap().protocol.start + static_cast<std::uint32_t>(entry) * kProtocolEntryBytes;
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
  // The flag goes off before the removal, whose result does not bring it back. The address is left
  // alone, since the removal needs it for the hash.
  if (enable == 0) {
    c.enabled = 0;
    return packetEngineClientRemove(c);
  }
  const ntp::NtpPortRecord& port = state_.ports[0];
  if (state_.ntpMode != ntp::kNtpModeClient) {
    c.pollInterval = 0;
    c.inbound = 1;
    setClientAddress(c, port.ipv6Address);
    c.mac = {};
  } else {
    // Without flow control the probe's client is not programmed. This counts as success, and
    // enabled stays 0, so a later request starts from here again.
    if (state_.probeFlowControl == 0) {
      return 0;
    }
    c.pollInterval = state_.probeInterval;
    c.inbound = 0;
    setClientAddress(c, port.probeServer);
    // A server text that did not parse left the IPv4 server 0.0.0.0: no next hop to wait for.
    const bool noServer = ip_ == IpVersion::kIpv4 && clientIpv4Address(c) == 0;
    std::array<std::uint8_t, 6> mac{};
    // The order of the conditions avoids a lookup without a probe path or for an IPv4 server of 0.
    if (probe_ == nullptr || noServer || probe_->getNextHopMac(port.probeServer, mac) != 0) {
      const std::string server = ip_ == IpVersion::kIpv4 ? clientAddressText(c) : ipv6Text(c.address);
      const std::string line = "M,,,,,,,INFO: Can't connect to server " + server + ",\n";
      if (probe_ != nullptr) {
        probe_->sendReportLine(line);
      }
      // An unreachable server is reported but is no failure of the operation. Because enabled is
      // still 0, the next enable request looks for the next hop again.
      return 0;
    }
    c.mac = mac;
  }
  c.enabled = 1;
  c.portIndex = 0;
  std::uint16_t tag = 0;
  ntp::getPortVlanTag(state_.ports, 0, &tag);
  c.vlanTag = tag;
  // resetOwnClient clears only the enabled flag, so old offsets may still stand here. Zeroing them
  // sends programClient down the add path; with a stale ramOffset it would merely refresh a
  // record.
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
  // Client records start at offset 64, so 0 can never be a real record and serves as the mark for
  // a client not yet programmed.
  return client.ramOffset == 0 ? addClient(client) : checkClient(client);
}

std::int32_t NtpEngineBuild::addClient(NtpClient& client) {
  return client.inbound == 0 ? addOutboundClient(client) : addInboundClient(client);
}

// Finds a free record, fills it and returns its offset from the client RAM base, or -1. The client
// itself is not changed; the caller stores the offset.
std::int32_t NtpEngineBuild::takeClientRecord(NtpClient& client, const char* writeFailure) {
  const std::int32_t offset = probeengine::getAvailableClientAddress(layout_.recordBytes);
  if (offset < 0) {
    logError("client address failure");
    return -1;
  }
  const std::uint32_t address = engineMap().clientRam.start + static_cast<std::uint32_t>(offset);
  // An IPv4 record ends in the middle of its last word: the other half is the next record's.
  std::uint16_t nextHead = 0;
  if (ip_ == IpVersion::kIpv4) {
    std::uint32_t last = 0;
    // The last word starts at byte 24 of the 26-byte record, so its bytes 26 and 27 are already
    // the neighbour's. They are read first and written back unchanged.
    if (ptpengine::readReg(address + 4 * (layout_.recordWords - 1), &last) != 0) {
      logError(writeFailure);
      return -1;
    }
    nextHead = static_cast<std::uint16_t>(last >> 16);
  }
  const auto words = clientRecordWords(client, state_.ports[0].ipv6Address, nextHead);
  if (writeWords(address, words, writeFailure) != 0) {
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
  // Both offsets are stored before the scheduler is written, so that after a failure in the steps
  // below removeClient still finds the record and the entry.
  client.ramOffset = static_cast<std::uint32_t>(record);
  client.schedulerOffset = static_cast<std::uint32_t>(entry);
  ptpengine::schMarkEntry(client.schedulerOffset, true);
  if (schedulerAddEntry(client, client.schedulerOffset, client.ramOffset) != 0) {
    logError("creating new scheduler entry failed");
    return -1;
  }
  // Comes last: the record and the entry with its link must be complete before the engine may
  // start sending from them.
  if (ptpengine::schUpdateValidBit(client.schedulerOffset, 1) != 0) {
    logError("enabling new scheduler entry failed");
    return -1;
  }
  return 0;
}

std::int32_t NtpEngineBuild::addInboundClient(NtpClient& client) {
  std::uint32_t record = client.ramOffset;
  // A client that already has a record keeps it and only gets a new hash record. The path through
  // programClient always arrives here with 0.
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
  // Stored before the table is touched, for the same reason as in the outbound case: removal works
  // from these offsets.
  client.ramOffset = record;
  client.hashOffset = static_cast<std::uint32_t>(hash);
  ptpengine::hashMarkRecord(client.hashOffset, true);
  if (programHashRecord(client, client.hashOffset, client.ramOffset) != 0) {
    logError("creating a hash table entry failed");
    return -1;
  }
  // Set only after the record is written and linked into the hash table, so a lookup cannot match
  // a half-written record.
  if (ptpengine::updateHashRecordValidBit(client.hashOffset, 1) != 0) {
    logError("enable hash record on inbound client failed");
    return -1;
  }
  return 0;
}

std::int32_t NtpEngineBuild::checkClient(NtpClient& client) {
  // An inbound client has no next hop and no schedule, so nothing in its record needs a refresh; a
  // new MAC stays in the client structure.
  if (client.inbound != 0) {
    return 0;
  }
  // The MAC spans two words and cannot be replaced in one write. The record is invalid meanwhile,
  // so the engine does not send to an address made of old and new bytes.
  if (probeengine::updateClientValidBit(client.ramOffset, 0) != 0 || updateClientMac(client) != 0 ||
      probeengine::updateClientValidBit(client.ramOffset, 1) != 0) {
    return -1;
  }
  std::int8_t interval = 0;
  // An interval that cannot be read is treated like a different one, and the entry is set afresh.
  if (probeengine::schGetInterval(client.schedulerOffset, &interval) != 0 || interval != client.pollInterval) {
    return updateOutboundClient(client.schedulerOffset, client.pollInterval);
  }
  return 0;
}

// Changes the interval of an existing entry with its valid bit off, and turns the bit on again
// only when the interval was written.
std::int32_t NtpEngineBuild::updateOutboundClient(std::uint32_t entryOffset, std::int8_t interval) {
  if (ptpengine::schUpdateValidBit(entryOffset, 0) != 0 || ptpengine::schUpdateInterval(entryOffset, interval) != 0 ||
      ptpengine::schUpdateValidBit(entryOffset, 1) != 0) {
    logError("update outbound client failed");
    return -1;
  }
  return 0;
}

// Reads the record, replaces the MAC and writes back from word 2 on. Words 0 and 1, with the valid
// bit and the sequence word, are not written, so values changed since the read are not put back.
std::int32_t NtpEngineBuild::updateClientMac(const NtpClient& client) {
  std::vector<std::uint32_t> words;
  if (readClientRecord(client.ramOffset, words) != 0) {
    logError("update client mac failed");
    return -1;
  }
  // Half-words 4 to 6: both halves of word 2 and the low half of word 3.
  const auto& m = client.mac;
  words[2] = pack(unitOf(m[0], m[1]), unitOf(m[2], m[3]));
  // The upper half of word 3 is the VLAN tag and must survive. For MAC bytes 1 to 6, word 2
  // becomes 0x03040102 and the low half of word 3 becomes 0x0506.
  words[3] = (words[3] & 0xFFFF0000) | unitOf(m[4], m[5]);
  if (writeClientRecordFields(client.ramOffset, words) != 0) {
    logError("update client mac failed");
    return -1;
  }
  return 0;
}

// Goes from the references to the record: first the hash record, then the scheduler entry, and the
// client record last, so neither still points at it when it is given up. Failures do not stop the
// removal and the result is always 0; afterwards all offsets are 0 and a second call does nothing.
std::int32_t NtpEngineBuild::removeClient(NtpClient& client) {
  if (client.ramOffset != 0 && client.hashOffset != 0) {
    if (removeHashRecordEntry(client) != 0) {
      logError("remove inbound client failed");
    }
    client.hashOffset = 0;
  }
  if (client.ramOffset != 0 && client.schedulerOffset != 0) {
    // The entry is unmarked only if the driver removed it, so that one which may still be active
    // is not handed out again.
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
  // The record's contents go in before the table refers to it, so the hash table never leads to
  // leftover words.
  if (writeWords(engineMap().hashRecords.start + hashOffset, hashRecordWords(client, ramOffset),
                 "reg write failed on programming hash record ") != 0) {
    return -1;
  }
  const std::uint16_t hash = calcHash(client);
  // 0 means the hash is unused and gets a direct table entry; a positive result means other
  // records share it and the new one is added through collision handling; a negative one is an
  // error.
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
  // The phase is chosen for the client's interval and registered with the driver before the entry
  // is written, because the entry's first word carries it.
  const std::int32_t phase = ptpengine::getSchedulerPhase(client.pollInterval);
  ptpengine::updateSchedulerPhase(client.pollInterval, phase, 0);
  return writeWords(engineMap().scheduler.start + entryOffset, schedulerWords(client.pollInterval, phase, ramOffset),
                    "scheduler adding entry failure");
}

std::int32_t NtpEngineBuild::packetEngineReadClientSequences(std::uint32_t recordOffset, std::uint32_t* out) {
  // Before the engine is started the result is 0 but *out is left as it was, so the caller should
  // give it a value beforehand.
  if (!started()) {
    return 0;
  }
  const std::uint32_t address = engineMap().clientRam.start + recordOffset + 4;
  for (int i = 0; i < kSequenceTries; ++i) {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    // The engine may change the word while it is read, so a value is accepted only when two reads
    // in a row agree. After ten differing or failed pairs the result is -1.
    if (ptpengine::readReg(address, &a) == 0 && ptpengine::readReg(address, &b) == 0 && a == b) {
      *out = a;
      return 0;
    }
  }
  return -1;
}

std::int32_t NtpEngineBuild::readClientRecord(std::uint32_t recordOffset, std::vector<std::uint32_t>& words) {
  const std::uint32_t address = engineMap().clientRam.start + recordOffset;
  // Covers whole words, 28 bytes for a 26-byte IPv4 record, so the last word also holds the start
  // of the next record.
  words.assign(layout_.recordWords, 0);
  for (std::uint32_t i = 0; i < layout_.recordWords; ++i) {
    if (ptpengine::readReg(address + 4 * i, &words[i]) != 0) {
      logError("read client record failed");
      return -1;
    }
  }
  return 0;
}

std::int32_t NtpEngineBuild::writeClientRecordFields(std::uint32_t recordOffset,
                                                     const std::vector<std::uint32_t>& words) {
  // Byte 8 is word 2, matching subspan(2). The vector must be a full record as readClientRecord
  // returns it, because its last word also goes back to the RAM shared with the next record.
  return writeWords(engineMap().clientRam.start + recordOffset + 8, std::span<const std::uint32_t>(words).subspan(2),
                    "reg write failed on outbound client write");
}

// ---- What the daemon holds -----------------------------------------------------------------

NtpPacketEngine::NtpPacketEngine(ntp::NtpServiceState& state, IpVersion ip)
    : state_(state), build_(state, ip), control_(build_) {
  // The control needs the build at construction, so the link back can only be set here. build_ is
  // declared ahead of control_ and therefore exists when the control receives it.
  build_.setControl(&control_);
}

std::int32_t NtpPacketEngine::init(std::uint16_t engine, std::uint8_t extended) {
  // Set ahead of the initialisation, so that it already runs in the chosen mode.
  control_.setDebugMode(state_.debugMode != 0);
  return control_.packetEngineInit(engine, extended);
}

std::int32_t NtpPacketEngine::start(std::uint8_t transmit, std::uint8_t vlan, std::uint8_t ntpTimebase,
                                    std::uint8_t extAddress) {
  return control_.packetEngineStart(transmit, vlan, ntpTimebase, extAddress);
}

// Returns the MAC kept in the client structure without reading the engine.
void NtpPacketEngine::ownClientMac(std::span<std::uint8_t, 6> mac) {
  const auto& m = build_.ownClient().mac;
  std::copy(m.begin(), m.end(), mac.begin());
}

std::int32_t NtpPacketEngine::updateOwnClientMac(std::span<const std::uint8_t, 6> mac) {
  NtpClient& c = build_.ownClient();
  std::copy(mac.begin(), mac.end(), c.mac.begin());
  // With a record in place this rewrites its MAC under checkClient. With ramOffset 0 the same call
  // would add a client, so ownClientProgrammed is the test to make first.
  return build_.packetEngineClientProgram(c);
}

}  // namespace ntpengine
