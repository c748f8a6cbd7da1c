// The probe family's side of the packet engine: scheduler entries without a message bit, which
// send the template at the start of the active page to the client record they name.
//
// Template metadata half-word 0 says what the template is: bit 15 loaded, bits 10-11 its kind
// (2: a probe's request), bit 8 tagged, bits 5-7 the IP version bits (0: a layer-2 frame). The
// layer-2 probe's Delay_Req (0x8A00 untagged, 0x8B00 tagged) is sent here; half-word 2 of the
// metadata is its frame length. An IP probe's Delay_Req (the IPv4 probe's 0x8AA0 and 0x8BA0, the
// IPv6 probe's 0x8A60 and 0x8B60) is built as the grandmaster's messages are (emulator.cpp), from
// a record of the size the field-descriptor header gives (40 bytes for 16 descriptors, 64 for
// 28), with its UDP checksum completed over the record's addresses; it is told from the NTP
// probe's request, whose metadata is the same, by its UDP destination port 319.
//
// The layer-2 probe's client record is 32 bytes: units 4 to 6 the destination MAC and unit 7 the VLAN tag,
// placed where the header's copy descriptors (kind 0x03) say; the header's other descriptors
// describe units that the Delay_Req does not carry. Unit 3 (the upper half of word 1) is the
// record's sequence counter, placed and advanced where the protocol entry of Delay_Req (message
// type 1, at protocol + 128) names source 16 with its advance bit; sources 0 to 4 are the five
// half-words of the send time (48-bit seconds, 32-bit nanoseconds).
#include <syslog.h>

#include <string>
#include <vector>

#include "engine_layout.h"
#include "peemu/emulator.h"
#include "platform/codec.h"
#include "ptpengine/fpga_access.h"

namespace peemu {
namespace {

using namespace detail;

constexpr std::uint16_t kTemplateLoaded = 0x8000;
constexpr std::uint16_t kTemplateIpBits = 0x00E0;
constexpr std::uint32_t kDelayReqEntry = (1 + 1) * 64;
constexpr std::uint32_t kSourceSequence = 16;
constexpr std::uint32_t kDescriptors = 12;
constexpr std::uint16_t kEtherPtp = 0x88F7;
constexpr std::uint32_t kMinFrameBytes = 14 + 44;
// The UDP destination port of an untagged IPv4 or IPv6 frame.
constexpr std::size_t kIpv4DestinationPort = 36;
constexpr std::size_t kIpv6DestinationPort = 56;
constexpr std::uint16_t kPtpEventPort = 319;

std::uint16_t unit_of(std::uint32_t word, std::uint32_t index) {
  return static_cast<std::uint16_t>(index % 2 == 0 ? word : word >> 16);
}

}  // namespace

void Emulator::serve_probe_entry(std::uint32_t index, std::uint32_t word1) {
  const std::string what = "scheduler entry " + hex(index * 8);
  const bool page1 = (command_ & ptpengine::kCmdActivePage) != 0;
  const std::uint32_t slot = page1 ? map_.templatePage1.start : map_.templatePage0.start;
  const std::string where = std::string("probe template of page ") + (page1 ? "1" : "0");
  const auto control = static_cast<std::uint16_t>(env_.window->read(slot));
  if ((control & kTemplateLoaded) == 0) {
    fault(where + " is not loaded");
    return;
  }
  RecordRef record;
  if (!resolve_record(word1, record, what)) {
    return;
  }
  if ((control & kTemplateIpBits) == 0) {
    send_delay_req(slot, where, record);
    return;
  }
  std::uint16_t sequence = 0;
  std::int64_t sent = 0;
  if (send_ip_delay_req(record, &sequence, &sent)) {
    ++stats_.delay_reqs;
    capture_delay_req(sequence, sent);
  }
}

bool Emulator::ptp_probe_page() {
  const bool page1 = (command_ & ptpengine::kCmdActivePage) != 0;
  const std::uint32_t slot = page1 ? map_.templatePage1.start : map_.templatePage0.start;
  const auto control = static_cast<std::uint16_t>(env_.window->read(slot));
  if ((control & kTemplateLoaded) == 0 || (control & kTemplateIpBits) == 0) {
    return false;
  }
  const std::size_t port = ((control & kTemplateIpv4) != 0 ? kIpv4DestinationPort : kIpv6DestinationPort) +
                           ((control & kTemplateVlan) != 0 ? kTagBytes : 0);
  // Image words hold two half-words, the first frame half-word in bits 0-15.
  const std::uint32_t v = env_.window->read(slot + kMetadataBytes + static_cast<std::uint32_t>(port / 4) * 4);
  return static_cast<std::uint16_t>(port % 4 == 0 ? v : v >> 16) == kPtpEventPort;
}

void Emulator::send_delay_req(std::uint32_t slot, const std::string& where, const RecordRef& record) {
  const std::uint32_t length = env_.window->read(slot + 4) & 0xFFFF;
  if (length < kMinFrameBytes || length > kMaxFrameBytes) {
    fault(where + " is " + std::to_string(length) + " bytes long, not a Delay_Req in its slot");
    return;
  }
  std::vector<std::uint8_t> bytes((length + 3) & ~3u);
  for (std::uint32_t w = 0; w < bytes.size() / 4; ++w) {
    const std::uint32_t v = env_.window->read(slot + kMetadataBytes + 4 * w);
    plat::put_be16(&bytes[4 * w], static_cast<std::uint16_t>(v));
    plat::put_be16(&bytes[4 * w + 2], static_cast<std::uint16_t>(v >> 16));
  }
  bytes.resize(length);
  const std::size_t tag = plat::get_be16(&bytes[kEtherType]) == kEtherVlan ? 4 : 0;
  if (plat::get_be16(&bytes[kEtherType + tag]) != kEtherPtp || length < kMinFrameBytes + tag) {
    fault(where + " is not a layer-2 PTP frame");
    return;
  }
  std::vector<std::uint16_t> units;
  if (!read_record(record, units)) {
    return;  // being rewritten or removed
  }
  auto holds = [&](std::uint32_t half_word) { return 2 * std::size_t{half_word} + 1 < bytes.size(); };

  for (std::uint32_t i = 0; i < kDescriptors && kFirstDescribedUnit + i < units.size(); ++i) {
    const auto d = unit_of(env_.window->read(map_.clientRam.start + 4 * (i / 2)), i);
    if ((d >> 8) != kDescriptorCopy) {
      continue;
    }
    if (!holds(d & 0xFF)) {
      fault("field descriptor " + std::to_string(i) + " places its unit beyond the " + where);
      return;
    }
    plat::put_be16(&bytes[2 * (d & 0xFF)], units[kFirstDescribedUnit + i]);
  }

  const std::int64_t now = env_.tod->now_ns();
  const std::int64_t seconds = now >= 0 ? now / kNsPerSecond : (now - kNsPerSecond + 1) / kNsPerSecond;
  const auto nanoseconds = static_cast<std::uint32_t>(now - seconds * kNsPerSecond);
  const auto sec = static_cast<std::uint64_t>(seconds);
  const std::uint16_t time[5] = {static_cast<std::uint16_t>(sec >> 32), static_cast<std::uint16_t>(sec >> 16),
                                 static_cast<std::uint16_t>(sec), static_cast<std::uint16_t>(nanoseconds >> 16),
                                 static_cast<std::uint16_t>(nanoseconds)};
  const std::uint16_t sequence = units[3];
  bool advance = false;
  const std::uint32_t entry = map_.protocol.start + kDelayReqEntry;
  for (std::uint32_t i = 0; i < kProtocolUnits; ++i) {
    const std::uint16_t unit = unit_of(env_.window->read(entry + 4 * (i / 2)), i);
    const std::uint32_t place = (unit >> 8) & 3;
    if (unit == kUnitUnused || (place != kPlaceWhole && place != kPlaceHighByte)) {
      continue;
    }
    const std::uint32_t source = unit >> 10;
    const std::uint32_t at = unit & 0x7F;
    std::uint16_t v = 0;
    if (source < 5) {
      v = time[source];
    } else if (source == kSourceSequence) {
      v = sequence;
      advance = advance || (unit & kUnitAdvance) != 0;
    } else {
      fault("Delay_Req protocol unit " + std::to_string(i) + " (" + hex(unit) +
            ") names a value the engine does not have");
      return;
    }
    if (!holds(at)) {
      fault("Delay_Req protocol unit " + std::to_string(i) + " places its value beyond the " + where);
      return;
    }
    if (place == kPlaceHighByte) {
      v = static_cast<std::uint16_t>((v & 0xFF00) | (plat::get_be16(&bytes[2 * at]) & 0x00FF));
    }
    plat::put_be16(&bytes[2 * at], v);
  }

  // The capture holds when the frame left: the wire's transmit time when it knows one.
  std::int64_t sent = env_.wire->send(bytes, true);
  if (sent == 0) {
    sent = now;
  }
  ++stats_.delay_reqs;
  if (advance) {
    env_.window->write(record.address + 4, (std::uint32_t{static_cast<std::uint16_t>(sequence + 1)} << 16) | units[2]);
  }
  capture_delay_req(sequence, sent);
}

void Emulator::capture_delay_req(std::uint16_t sequence, std::int64_t sent) {
  const std::int64_t s = sent / kNsPerSecond;
  const auto ns = static_cast<std::uint32_t>(sent - s * kNsPerSecond);
  const auto captured_s = static_cast<std::uint64_t>(s);
  const std::uint32_t capture[6] = {0x01010000u | sequence,
                                    0x00020000u | static_cast<std::uint32_t>((captured_s >> 32) & 0xFFFF),
                                    0x00030000u | static_cast<std::uint32_t>((captured_s >> 16) & 0xFFFF),
                                    0x00040000u | static_cast<std::uint32_t>(captured_s & 0xFFFF),
                                    0x00050000u | (ns >> 16),
                                    0x00060000u | (ns & 0xFFFF)};
  if (!env_.window->push_tx_capture(engine_, capture)) {
    ++stats_.captures_lost;
  }
}

}  // namespace peemu
