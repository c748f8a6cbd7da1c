#include "peemu/emulator.h"

#include <syslog.h>

#include <algorithm>
#include <bit>
#include <bitset>
#include <optional>

#include "engine_layout.h"
#include "peemu/hash_key.h"
#include "platform/codec.h"
#include "platform/log.h"

namespace peemu {
namespace {

using namespace detail;

// Command register bits the engine acts on.
constexpr std::uint32_t kCmdReset = 0x80000000;
constexpr std::uint32_t kCmdTransmit = 0x40000000;
constexpr std::uint32_t kCmdReceive = 0x20000000;
constexpr std::uint32_t kCmdExtAddress = 0x00080000;

// Scheduler entries.
constexpr std::uint32_t kSchEntries = 2048;
constexpr std::uint32_t kSchEntryBytes = 8;
constexpr std::uint32_t kSchValid = 0x80000000;
constexpr std::uint32_t kSchTwoStep = 0x40C00000;
constexpr std::uint32_t kSchSync = 0x800000;
constexpr std::uint32_t kSchAnnounce = 0x400000;
constexpr std::int8_t kMinInterval = -7;
constexpr std::int8_t kMaxInterval = 16;

// Record links (scheduler entry word 1, hash record word 1): the extended bit beside the offset / 4.
constexpr std::uint32_t kLinkExtended = 0x4000;

// Client RAM: the field-descriptor header and records behind it; a record is in use while bit
// 31 of its word 0 is set. A descriptor stands for one record unit from unit 4 on: bits 0-6 the
// frame half-word it fills, bits 8-9 the bytes of that half-word it fills (bit 9 the first, bit
// 8 the second; neither: none), bit 10 marks the last descriptor, bits 11-15 the messageType + 1
// of the one message it applies to (0: every message). The last descriptor gives the record's
// length: its 4 units and one per descriptor, in whole double words.
//
// A reflector layout keeps a second descriptor set right after the first (a non-zero descriptor
// there: at byte 24 behind the IPv6 reflector's 12 descriptors, at byte 12 behind the IPv4
// reflector's 6): it describes the reserved record at byte 64, through which the reflector set's
// answers go, and the client records start at byte 128. Its records are in whole words (the IPv4
// reflector's are 20 bytes).
constexpr std::uint32_t kHeaderBytes = 64;
constexpr std::uint32_t kHeaderDescriptors = kHeaderBytes / 2;
// Only a first set of at most 12 descriptors (a record of at most 32 bytes, the reflectors') has a
// second behind it; behind a grandmaster's longer set lie only words its header does not use.
constexpr std::uint32_t kSecondSetLatest = 12;
constexpr std::uint32_t kReservedRecordAt = 64;
constexpr std::uint32_t kReflectorRecordsStart = 128;
constexpr std::uint32_t kRecordAlign = 8;
constexpr std::uint32_t kReflectorRecordAlign = 4;
constexpr std::uint16_t kDescriptorIndex = 0x7F;
constexpr std::uint16_t kDescriptorFirstByte = 0x0200;
constexpr std::uint16_t kDescriptorSecondByte = 0x0100;
constexpr std::uint16_t kDescriptorLast = 0x0400;
constexpr unsigned kDescriptorTypeShift = 11;

// Template slots: 4 metadata words, then the image. Metadata half-word 0 holds the flags,
// half-word 1 the partial UDP checksum, half-word 2 the frame's length; a non-zero half-word 3
// marks a padded frame, whose image holds the frame up to the end of its PTP message and which
// the engine sends at the full length with zero bytes after the image.
constexpr std::uint32_t kMaxPaddedBytes = 1518;
constexpr std::uint16_t kTemplateValid = 0x8000;
constexpr std::uint32_t kSlotDelayResp = 0;
constexpr std::uint32_t kSlotAnnounce = 256;
constexpr std::uint32_t kSlotSync = 512;
constexpr std::uint32_t kSlotFollowUp = 768;
// The reflector set's templates follow the normal set's four in the same page.
constexpr std::uint32_t kReflectorTemplates = 0x400;

constexpr std::size_t kPtpLengthAt = 2;  // messageLength, from the PTP header's start

// Where the frames of one IP family keep their fields. The UDP checksum's sum runs from the
// pseudo-header's addresses to the end of the datagram; the IPv4 header carries a checksum of
// its own, which the engine fills.
struct IpGeometry {
  const char* name;
  std::uint16_t ether_type;
  std::size_t protocol;       // the next-header or protocol byte
  std::size_t addresses;      // source and destination: the pseudo-header's part
  std::size_t address_bytes;  // of one address
  std::size_t udp;
  std::size_t ip_header;  // IPv4 only: the header the header checksum covers
  std::size_t ip_checksum;
  std::uint8_t version_length;  // IPv4 only: version 4, 5 words of header
};
constexpr IpGeometry kIpv6{"IPv6/UDP", 0x86DD, 20, 22, 16, 54, 0, 0, 0};
constexpr IpGeometry kIpv4{"IPv4/UDP", 0x0800, 23, 26, 4, 34, 14, 24, 0x45};

// Protocol entries: 32 units per message type at (type + 1) * 64, and the reflector set's at
// 1024 + type * 64. A unit names a source (bits 10-15), how it is placed (bits 8-9: 3 the whole
// half-word, 2 its high byte; 0 and 1 place nothing) and the frame half-word (bits 0-6); bit 7
// advances the sequence counter it reads. Sources: 0-4 the message's own transmit time, 5-9 the
// preceding Sync's, 10-14 the request's receive time, 15 and 16 the record's Announce and Sync
// counters, 17 on the fields the filter picked out, 38-40 the request's source MAC and 41 the
// request's source IP address (the half-word one address length before the one filled: the
// request's source address becomes the answer's destination).
constexpr std::uint32_t kReflectorProtocol = 1024;
constexpr std::uint32_t kSourceOwnTx = 0;
constexpr std::uint32_t kSourceSyncTx = 5;
constexpr std::uint32_t kSourceRx = 10;
constexpr std::uint32_t kSourceAnnounceSeq = 15;
constexpr std::uint32_t kSourceSyncSeq = 16;
constexpr std::uint32_t kSourceRequestAddress = 41;
constexpr std::uint32_t kRequestMacHalfWord = 3;  // the source MAC of an Ethernet frame
constexpr std::uint32_t kMsgSync = 0;
constexpr std::uint32_t kMsgDelayReq = 1;
constexpr std::uint32_t kMsgFollowUp = 8;
constexpr std::uint32_t kMsgDelayResp = 9;
constexpr std::uint32_t kMsgAnnounce = 11;

// Filters: 8 of 32 words. Word 0: enable and the extract count (a count beyond the list's 16
// words, as the IPv4 reflector's untagged Delay_Req filter states, reads all 16); words 1-15
// compare words, the last one flagged (bit 31) with its action in bits 28-30; words 16-31 the
// extract list. A compare word tests frame half-word bits 16-23 against its low 16 bits under
// the nibbles that bits 24-27 select; one that selects none but has bit 7 of its half-word index
// set tests the half-word (bits 16-22) under the mask in its low 16 bits instead, and matches
// when none of those bits is set.
//
// Actions: 2 drops the frame; 6 answers a Delay_Req from its hash record and keeps it from the
// card, 4 answers it likewise and passes it on (a request of no hash record goes on to the later
// filters); 3 takes an NTP request. A filter with bit 28 of word 0 set is a reflector filter: its
// action 3 answers from the messages its words 14 and 15 name and keeps the request from the card,
// action 1 answers and passes it on. Each of the four half-words of words 14 and 15 (word 14's low
// half first) names one message when bit 15 is set: bits 6-7 its template slot (0 Delay_Resp,
// 1 Announce, 2 Sync, 3 Follow_Up, which carries the Sync sent before it), bit 8 the reflector set.
constexpr std::uint32_t kFilters = 8;
constexpr std::uint32_t kFilterBytes = 128;
constexpr std::uint32_t kFilterEnable = 0x80000000;
constexpr std::uint32_t kFilterReflector = 0x10000000;
constexpr std::uint32_t kCompareWords = 15;
constexpr std::uint32_t kCompareMasked = 0x80;
constexpr std::uint32_t kMaxExtracts = 16;
constexpr std::uint32_t kExtractWord = 16;
constexpr std::uint32_t kActionDrop = 2;
constexpr std::uint32_t kActionAnswer = 6;
constexpr std::uint32_t kActionAnswerAndPass = 4;
constexpr std::uint32_t kActionNtp = 3;  // an NTP request; bit 22 of word 0: version 3
constexpr std::uint32_t kFilterNtpVersion3 = 0x00400000;
constexpr std::uint32_t kActionReflect = 3;
constexpr std::uint32_t kActionReflectAndPass = 1;
constexpr std::uint32_t kReflectMessagesWord = 14;
constexpr std::uint32_t kReflectMessages = 4;
constexpr std::uint16_t kReflectSend = 0x8000;
constexpr std::uint16_t kReflectSet = 0x0100;
constexpr unsigned kReflectSlotShift = 6;

std::int64_t period_ns(std::int8_t interval) {
  return interval >= 0 ? kNsPerSecond << interval : kNsPerSecond >> -interval;
}

// The five half-words of a PTP timestamp (48-bit seconds, 32-bit nanoseconds).
std::array<std::uint16_t, 5> timestamp_halves(std::int64_t tod_ns) {
  const std::int64_t s = floor_div(tod_ns, kNsPerSecond);
  const auto sec = static_cast<std::uint64_t>(s);
  const auto ns = static_cast<std::uint32_t>(tod_ns - s * kNsPerSecond);
  return {static_cast<std::uint16_t>(sec >> 32), static_cast<std::uint16_t>(sec >> 16), static_cast<std::uint16_t>(sec),
          static_cast<std::uint16_t>(ns >> 16), static_cast<std::uint16_t>(ns)};
}

// A frame under construction from a template: half-word writes that keep the UDP checksum's
// ones-complement sum up to date, from the template's partial sum on.
class FrameImage {
 public:
  FrameImage(std::vector<std::uint8_t>& bytes, const IpGeometry& ip, std::size_t tag, std::uint16_t partial)
      : b_(bytes), ip_(ip), tag_(tag), sum_(static_cast<std::uint16_t>(~partial)) {}

  bool holds(std::uint32_t half_word) const { return 2 * std::size_t{half_word} + 1 < b_.size(); }
  std::uint16_t get(std::uint32_t half_word) const { return plat::get_be16(&b_[2 * half_word]); }
  void put(std::uint32_t half_word, std::uint16_t v) {
    const std::size_t at = 2 * std::size_t{half_word};
    if (at >= ip_.addresses + tag_ && at < checksum_end()) {
      sum_ += static_cast<std::uint16_t>(~get(half_word));
      sum_ += v;
    }
    plat::put_be16(&b_[at], v);
  }
  // The IPv4 header checksum and the UDP checksum of the finished frame (a UDP checksum of 0 is
  // sent as 0xFFFF).
  void finish() {
    if (ip_.ip_header != 0) {
      const std::span<std::uint8_t> header(&b_[ip_.ip_header + tag_], kIpv4HeaderBytes);
      plat::put_be16(&b_[ip_.ip_checksum + tag_], 0);
      plat::put_be16(&b_[ip_.ip_checksum + tag_], static_cast<std::uint16_t>(~folded_sum(header, 0)));
    }
    std::uint64_t s = sum_;
    while ((s >> 16) != 0) {
      s = (s & 0xFFFF) + (s >> 16);
    }
    auto c = static_cast<std::uint16_t>(~s);
    plat::put_be16(&b_[udp() + kUdpChecksumAt], c == 0 ? 0xFFFF : c);
  }
  std::size_t udp() const { return ip_.udp + tag_; }
  std::size_t checksum_end() const { return udp() + plat::get_be16(&b_[udp() + kUdpLengthAt]); }

 private:
  std::vector<std::uint8_t>& b_;
  const IpGeometry& ip_;
  std::size_t tag_;
  std::uint64_t sum_;
};

}  // namespace

struct Emulator::Values {
  std::uint32_t set = 0;                  // 1: the reflector set's template and protocol entry
  std::span<const std::uint8_t> request;  // the request answered (sources 38-41)
  std::int64_t own_tx = 0;
  std::int64_t sync_tx = 0;
  std::int64_t rx = 0;
  std::uint16_t announce_seq = 0;
  std::uint16_t sync_seq = 0;
  std::vector<std::uint16_t> extracts;
  bool behind_ip = false;  // the probe's request in an IP frame (see send_message)
};

Emulator::Emulator(const EmulatorEnv& env, std::uint16_t engine)
    : env_(env),
      map_(ptpengine::packetEngineMap(engine)),
      engine_(engine == 1 ? 1 : 0),
      entries_(kSchEntries),
      allowances_(kHashRecords),
      ntp_(*env.window, *env.wire, *env.tod, map_, [this](const std::string& text) { fault(text); }) {}

void Emulator::fault(const std::string& text) {
  ++stats_.skipped;
  constexpr std::size_t kMaxRemembered = 4096;
  if (logged_.count(text) != 0 || logged_.size() >= kMaxRemembered) {
    return;
  }
  logged_.insert(text);
  plat::log_msg(LOG_ERR, "packet engine %u: %s", static_cast<unsigned>(engine_), text.c_str());
}

std::int64_t Emulator::run_schedule() {
  const std::int64_t now = env_.tod->now_ns();
  command_ = env_.window->read(map_.command.start);
  const bool transmit = (command_ & kCmdReset) == 0 && (command_ & kCmdTransmit) != 0;
  ntp_.tick(now);
  std::int64_t next = now + kMaxIdleNs;
  for (std::uint32_t i = 0; i < kSchEntries; ++i) {
    const std::uint32_t address = map_.scheduler.start + i * kSchEntryBytes;
    EntryState& st = entries_[i];
    const std::uint32_t w0 = env_.window->read(address);
    if ((w0 & kSchValid) == 0) {
      st.seen = false;
      continue;
    }
    const std::uint32_t w1 = env_.window->read(address + 4);
    const auto interval = static_cast<std::int8_t>(w0 & 0xFF);
    if (interval < kMinInterval || interval > kMaxInterval) {
      fault("scheduler entry " + hex(i * kSchEntryBytes) + " has interval " + std::to_string(interval) +
            ", outside the engine's range");
      continue;
    }
    const std::int64_t period = period_ns(interval);
    const std::uint32_t phase_bits = (w0 >> 8) & 0xFF;
    const std::int64_t phase = phase_bits != 0 ? std::countr_zero(phase_bits) * (period / 8) : 0;
    const std::int64_t k = floor_div(now - phase, period);
    if (!st.seen || st.word0 != w0 || st.word1 != w1) {
      // A new or changed entry starts with the next period.
      st = EntryState{w0, w1, true, k};
    } else if (k > st.last_period) {
      st.last_period = k;
      if (transmit) {
        serve_entry(i, w0, w1);
      }
    }
    next = std::min(next, phase + (st.last_period + 1) * period);
  }
  return next;
}

namespace {

// Bytes of a record whose descriptor set has `described` descriptors, in whole `align` bytes.
std::uint32_t record_bytes(std::uint32_t described, std::uint32_t align) {
  return (2 * (kFirstDescribedUnit + described) + align - 1) / align * align;
}

}  // namespace

Emulator::ClientLayout Emulator::client_layout() {
  auto descriptor = [this](std::uint32_t i) {
    const std::uint32_t word = env_.window->read(map_.clientRam.start + 4 * (i / 2));
    return static_cast<std::uint16_t>(i % 2 == 0 ? word : word >> 16);
  };
  // Each set ends with its last descriptor.
  auto set_end = [&](std::uint32_t first) {
    for (std::uint32_t i = first; i < kHeaderDescriptors; ++i) {
      if ((descriptor(i) & kDescriptorLast) != 0) {
        return i + 1 - first;
      }
    }
    return std::uint32_t{0};
  };
  ClientLayout layout;
  layout.records_start = kHeaderBytes;
  layout.record_align = kRecordAlign;
  layout.described = set_end(0);
  if (layout.described == 0) {
    fault("the field-descriptor header has no last descriptor");
    return layout;
  }
  const std::uint32_t second = layout.described;
  if (second <= kSecondSetLatest && descriptor(second) != 0) {
    layout.records_start = kReflectorRecordsStart;
    layout.second_set_at = 2 * second;
    layout.record_align = kReflectorRecordAlign;
    layout.reflector_described = set_end(second);
    if (layout.reflector_described == 0) {
      fault("the second descriptor set has no last descriptor");
    }
  }
  return layout;
}

bool Emulator::resolve_record(std::uint32_t link, RecordRef& record, const std::string& what) {
  const bool ext = (link & kLinkExtended) != 0;
  const std::uint32_t offset = (link & kLinkMask) * 4;
  if (ext && (command_ & kCmdExtAddress) == 0) {
    fault(what + " names a record in the extended client RAM, which is not in use");
    return false;
  }
  // The first set's last descriptor gives the record's length.
  const ClientLayout layout = client_layout();
  if (layout.described == 0) {
    return false;
  }
  const std::uint32_t bytes = record_bytes(layout.described, layout.record_align);
  const ptpengine::EngineArea area = ext ? map_.extClientRam : map_.clientRam;
  const std::uint32_t first = ext ? bytes : layout.records_start;
  if (offset < first || (offset - (ext ? 0 : first)) % bytes != 0 || offset + bytes > area.end - area.start) {
    fault(what + " names no record (offset " + hex(offset) + (ext ? " of the extended client RAM)" : ")"));
    return false;
  }
  record.address = area.start + offset;
  record.bytes = bytes;
  record.described = layout.described;
  return true;
}

bool Emulator::read_record(const RecordRef& record, std::vector<std::uint16_t>& units) {
  units.assign(record.bytes / 2, 0);
  for (std::uint32_t w = 0; w < record.bytes / 4; ++w) {
    const std::uint32_t v = env_.window->read(record.address + 4 * w);
    units[2 * w] = static_cast<std::uint16_t>(v);
    units[2 * w + 1] = static_cast<std::uint16_t>(v >> 16);
  }
  // A record that is not in use (being rewritten, or removed) is passed over without a word.
  return ((std::uint32_t{units[1]} << 16) & kRecordValid) != 0;
}

void Emulator::serve_entry(std::uint32_t index, std::uint32_t word0, std::uint32_t word1) {
  const std::string what = "scheduler entry " + hex(index * kSchEntryBytes);
  const bool sync = (word1 & kSchSync) != 0;
  const bool announce = (word1 & kSchAnnounce) != 0;
  if (!sync && !announce) {
    if (ptp_probe_page() || !ntp_.serve_entry(word1, command_)) {
      serve_probe_entry(index, word1);
    }
    return;
  }
  if (sync == announce) {
    fault(what + " names both Sync and Announce");
    return;
  }
  RecordRef record;
  if (!resolve_record(word1, record, what)) {
    return;
  }
  std::vector<std::uint16_t> units;
  if (!read_record(record, units)) {
    return;
  }
  Values values;
  values.announce_seq = units[2];
  values.sync_seq = units[3];
  std::uint16_t announce_seq = values.announce_seq;
  std::uint16_t sync_seq = values.sync_seq;
  if (announce) {
    values.own_tx = env_.tod->now_ns();
    if (send_message(kSlotAnnounce, kMsgAnnounce, record, values, &announce_seq, &sync_seq)) {
      ++stats_.announces;
    }
  } else {
    values.own_tx = env_.tod->now_ns();
    const bool two_step = (word0 & kSchTwoStep) == kSchTwoStep;
    std::int64_t sent_at = 0;
    if (send_message(kSlotSync, kMsgSync, record, values, &announce_seq, &sync_seq, two_step ? &sent_at : nullptr)) {
      ++stats_.syncs;
      if (two_step) {
        Values follow = values;
        follow.sync_tx = sent_at != 0 ? sent_at : values.own_tx;
        follow.own_tx = env_.tod->now_ns();
        if (send_message(kSlotFollowUp, kMsgFollowUp, record, follow, &announce_seq, &sync_seq)) {
          ++stats_.follow_ups;
        }
      }
    }
  }
  if (announce_seq != values.announce_seq || sync_seq != values.sync_seq) {
    env_.window->write(record.address + 4, (std::uint32_t{sync_seq} << 16) | announce_seq);
  }
}

bool Emulator::send_ip_delay_req(const RecordRef& record, std::uint16_t* sequence, std::int64_t* sent) {
  std::vector<std::uint16_t> units;
  if (!read_record(record, units)) {
    return false;  // being rewritten or removed
  }
  Values values;
  values.own_tx = env_.tod->now_ns();
  values.announce_seq = units[2];
  values.sync_seq = units[3];
  values.behind_ip = true;
  std::uint16_t announce_seq = values.announce_seq;
  std::uint16_t sync_seq = values.sync_seq;
  if (!send_message(kSlotDelayResp, kMsgDelayReq, record, values, &announce_seq, &sync_seq, sent)) {
    return false;
  }
  if (*sent == 0) {
    *sent = values.own_tx;
  }
  *sequence = values.sync_seq;
  if (announce_seq != values.announce_seq || sync_seq != values.sync_seq) {
    env_.window->write(record.address + 4, (std::uint32_t{sync_seq} << 16) | announce_seq);
  }
  return true;
}

bool Emulator::send_message(std::uint32_t template_slot, std::uint32_t protocol_type, const RecordRef& record,
                            const Values& values, std::uint16_t* announce_seq, std::uint16_t* sync_seq,
                            std::int64_t* tx_time) {
  static constexpr const char* kNames[] = {"Delay_Resp", "Announce", "Sync", "Follow_Up"};
  static constexpr const char* kReflectorNames[] = {"reflector Delay_Resp", "reflector Announce", "reflector Sync",
                                                    "reflector Follow_Up"};
  const char* name = protocol_type == kMsgDelayReq ? "probe Delay_Req"
                     : values.set != 0             ? kReflectorNames[template_slot / kSlotBytes]
                                                   : kNames[template_slot / kSlotBytes];
  const bool page1 = (command_ & kCmdActivePage) != 0;
  const std::uint32_t slot = (page1 ? map_.templatePage1.start : map_.templatePage0.start) +
                             (values.set != 0 ? kReflectorTemplates : 0) + template_slot;
  const std::string where = std::string(name) + " template of page " + (page1 ? "1" : "0");

  // The template: metadata, then the image, never read beyond the slot.
  const std::uint32_t meta0 = env_.window->read(slot);
  const std::uint32_t meta1 = env_.window->read(slot + 4);
  const auto control = static_cast<std::uint16_t>(meta0);
  const auto partial = static_cast<std::uint16_t>(meta0 >> 16);
  const std::uint32_t length = meta1 & 0xFFFF;
  const bool padded = (meta1 >> 16) != 0;
  if ((control & kTemplateValid) == 0) {
    fault(where + " is not loaded");
    return false;
  }
  if (length > (padded ? kMaxPaddedBytes : kMaxFrameBytes)) {
    fault(where + " is " + std::to_string(length) + " bytes long, beyond its slot");
    return false;
  }
  const IpGeometry& ip = (control & kTemplateIpv4) != 0 ? kIpv4 : kIpv6;
  const std::size_t tag = (control & kTemplateVlan) != 0 ? kTagBytes : 0;
  std::vector<std::uint8_t> bytes(std::min(length, kMaxFrameBytes));
  for (std::uint32_t w = 0; 4 * w < bytes.size(); ++w) {
    const std::uint32_t v = env_.window->read(slot + kMetadataBytes + 4 * w);
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v),
                               static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16)};
    std::copy_n(b, std::min<std::size_t>(4, bytes.size() - 4 * w), &bytes[4 * w]);
  }
  const std::size_t udp = ip.udp + tag;
  if (bytes.size() < udp + kUdpHeaderBytes || plat::get_be16(&bytes[kEtherType + tag]) != ip.ether_type ||
      bytes[ip.protocol + tag] != kUdpProtocol || (tag != 0 && plat::get_be16(&bytes[kEtherType]) != kEtherVlan) ||
      (ip.version_length != 0 && bytes[ip.ip_header + tag] != ip.version_length)) {
    fault(where + " is not an " + ip.name + " frame");
    return false;
  }
  if (padded) {
    // The image ends with the PTP message; the rest of the frame is zero.
    const std::size_t ptp = udp + kUdpHeaderBytes;
    const std::size_t end =
        bytes.size() < ptp + kPtpLengthAt + 2 ? bytes.size() + 1 : ptp + plat::get_be16(&bytes[ptp + kPtpLengthAt]);
    if (end > bytes.size()) {
      fault(where + " is a padded frame whose message runs beyond its slot");
      return false;
    }
    bytes.resize(end);
    bytes.resize(length, 0);
  }
  FrameImage frame(bytes, ip, tag, partial);
  if (frame.checksum_end() > length) {
    fault(where + " has a UDP length beyond its frame");
    return false;
  }

  // The client record's units where the field-descriptor header puts them.
  std::vector<std::uint16_t> units;
  if (!read_record(record, units)) {
    return false;
  }
  for (std::uint32_t index = 0; index < record.described; ++index) {
    const std::uint32_t word = env_.window->read(map_.clientRam.start + record.header + 4 * (index / 2));
    const auto d = static_cast<std::uint16_t>(index % 2 == 0 ? word : word >> 16);
    const std::uint32_t only = d >> kDescriptorTypeShift;
    const bool first = (d & kDescriptorFirstByte) != 0;
    const bool second = (d & kDescriptorSecondByte) != 0;
    if ((!first && !second) || (only != 0 && only != protocol_type + 1)) {
      continue;
    }
    const std::uint32_t at = d & kDescriptorIndex;
    if (!frame.holds(at)) {
      fault("field descriptor " + std::to_string(index) + " places its unit beyond the " + where);
      return false;
    }
    const std::uint16_t unit = units[kFirstDescribedUnit + index];
    const std::uint16_t old = frame.get(at);
    frame.put(at, static_cast<std::uint16_t>((first ? unit & 0xFF00 : old & 0xFF00) |
                                             (second ? unit & 0x00FF : old & 0x00FF)));
  }

  // The engine's own values where the protocol entry puts them.
  const auto own = timestamp_halves(values.own_tx);
  const auto sync_tx = timestamp_halves(values.sync_tx);
  const auto rx = timestamp_halves(values.rx);
  // The probe's Delay_Req entry places its values in the message as it follows the Ethernet
  // header of a layer-2 frame: behind IP and UDP headers they move by the length of those.
  const std::uint32_t shift =
      values.behind_ip ? static_cast<std::uint32_t>(ip.udp + kUdpHeaderBytes - (kEtherType + 2)) / 2 : 0;
  bool advance_announce = false;
  bool advance_sync = false;
  const std::uint32_t entry =
      map_.protocol.start + (values.set != 0 ? kReflectorProtocol + protocol_type * kProtocolEntryBytes
                                             : (protocol_type + 1) * kProtocolEntryBytes);
  for (std::uint32_t i = 0; i < kProtocolUnits; ++i) {
    const std::uint32_t word = env_.window->read(entry + 4 * (i / 2));
    const auto unit = static_cast<std::uint16_t>(i % 2 == 0 ? word : word >> 16);
    const std::uint32_t place = (unit >> 8) & 3;
    if (unit == kUnitUnused || (place != kPlaceWhole && place != kPlaceHighByte)) {
      continue;
    }
    const std::uint32_t source = unit >> 10;
    const std::uint32_t at = (unit & 0x7F) + shift;
    std::uint16_t v = 0;
    if (source < kSourceSyncTx) {
      v = own[source - kSourceOwnTx];
    } else if (source < kSourceRx) {
      v = sync_tx[source - kSourceSyncTx];
    } else if (source < kSourceAnnounceSeq) {
      v = rx[source - kSourceRx];
    } else if (source == kSourceAnnounceSeq) {
      v = values.announce_seq;
      advance_announce = advance_announce || (unit & kUnitAdvance) != 0;
    } else if (source == kSourceSyncSeq) {
      v = values.sync_seq;
      advance_sync = advance_sync || (unit & kUnitAdvance) != 0;
    } else if (source >= kSourceRequestMac && source <= kSourceRequestAddress) {
      // From the request answered: its source MAC, or its source address for the destination.
      const std::size_t step = ip.address_bytes / 2;
      const std::size_t from = source < kSourceRequestAddress ? kRequestMacHalfWord + (source - kSourceRequestMac)
                               : at >= step                   ? at - step
                                                              : values.request.size();
      if (2 * from + 1 >= values.request.size()) {
        fault(std::string(name) + " protocol unit " + std::to_string(i) + " (" + hex(unit) +
              ") names a field of a request that has none there");
        return false;
      }
      v = plat::get_be16(&values.request[2 * from]);
    } else if (source - kSourceExtract < values.extracts.size()) {
      v = values.extracts[source - kSourceExtract];
    } else {
      fault(std::string(name) + " protocol unit " + std::to_string(i) + " (" + hex(unit) +
            ") names a value the engine does not have");
      return false;
    }
    if (!frame.holds(at)) {
      fault(std::string(name) + " protocol unit " + std::to_string(i) + " places its value beyond the " + where);
      return false;
    }
    if (place == kPlaceHighByte) {
      v = static_cast<std::uint16_t>((v & 0xFF00) | (frame.get(at) & 0x00FF));
    }
    frame.put(at, v);
  }
  frame.finish();
  const std::int64_t sent_at = env_.wire->send(bytes, tx_time != nullptr);
  if (tx_time != nullptr) {
    *tx_time = sent_at;
  }
  if (advance_announce) {
    *announce_seq = static_cast<std::uint16_t>(values.announce_seq + 1);
  }
  if (advance_sync) {
    *sync_seq = static_cast<std::uint16_t>(values.sync_seq + 1);
  }
  return true;
}

Verdict Emulator::receive(std::span<const std::uint8_t> frame, std::int64_t rx_tod_ns) {
  command_ = env_.window->read(map_.command.start);
  if ((command_ & kCmdReset) != 0 || (command_ & kCmdReceive) == 0) {
    ++stats_.passed;
    return Verdict::kPass;
  }
  auto half_word = [&](std::uint32_t index, std::uint16_t* out) {
    if (2 * std::size_t{index} + 1 >= frame.size()) {
      return false;
    }
    *out = plat::get_be16(&frame[2 * index]);
    return true;
  };
  bool answerable = false;
  bool answer_passes = false;
  std::vector<std::uint16_t> extracts;
  std::optional<Reflection> reflection;
  for (std::uint32_t n = 0; n < kFilters; ++n) {
    const std::uint32_t base = map_.filters.start + n * kFilterBytes;
    const std::uint32_t w0 = env_.window->read(base);
    if ((w0 & kFilterEnable) == 0) {
      continue;
    }
    bool matches = true;
    std::uint32_t action = 0;
    bool last = false;
    for (std::uint32_t i = 1; i <= kCompareWords && !last; ++i) {
      const std::uint32_t c = env_.window->read(base + 4 * i);
      const std::uint32_t flags = c >> 28;
      const std::uint32_t nibbles = (c >> 24) & 0xF;
      const std::uint32_t index = (c >> 16) & 0xFF;
      std::uint16_t mask = 0;
      for (std::uint32_t b = 0; b < 4; ++b) {
        if ((nibbles & (1u << b)) != 0) {
          mask = static_cast<std::uint16_t>(mask | (0xF << (4 * b)));
        }
      }
      std::uint16_t v = 0;
      if (mask != 0 && (!half_word(index, &v) || ((v ^ c) & mask) != 0)) {
        matches = false;
      } else if (mask == 0 && (index & kCompareMasked) != 0 &&
                 (!half_word(index & ~kCompareMasked, &v) || (v & c & 0xFFFF) != 0)) {
        matches = false;
      }
      last = (flags & 0x8) != 0;
      action = flags & 0x7;
    }
    if (!last) {
      fault("filter " + std::to_string(n) + " has no last compare word");
      continue;
    }
    if (!matches) {
      continue;
    }
    if (action == kActionDrop) {
      ++stats_.dropped;
      return Verdict::kDrop;
    }
    if ((w0 & kFilterReflector) != 0) {
      if (action != kActionReflect && action != kActionReflectAndPass) {
        fault("reflector filter " + std::to_string(n) + " has action " + std::to_string(action) +
              ", which the engine does not have");
        continue;
      }
      // The first reflector filter that takes the request decides for it.
      if (!reflection) {
        Reflection r{base, action == kActionReflectAndPass, {}};
        if (read_extracts(base, w0 & 0xFF, frame, r.extracts)) {
          reflection = std::move(r);
        }
      }
      continue;
    }
    // A hash-answer filter in front of NTP server templates takes NTP requests (the IPv4 daemon's
    // filters), as the NTP filters of the IPv6 daemon do.
    const bool ntp = action == kActionNtp || (action == kActionAnswer && ntp_.answers_requests(command_));
    if (ntp) {
      // Answered or refused here; anything else goes on through the later filters.
      const bool complete = read_extracts(base, w0 & 0xFF, frame, extracts);
      const Verdict v = ntp_answer(frame, complete ? &extracts : nullptr, (w0 & kFilterNtpVersion3) != 0, rx_tod_ns);
      if (v != Verdict::kPass) {
        return v;
      }
      answerable = false;
      continue;
    }
    // An answer needs the request's fields: a filter that picks out none answers nothing.
    if ((action == kActionAnswer || action == kActionAnswerAndPass) && !answerable && (w0 & 0xFF) != 0) {
      answerable = read_extracts(base, w0 & 0xFF, frame, extracts);
      answer_passes = action == kActionAnswerAndPass;
    }
  }
  if ((command_ & kCmdTransmit) != 0) {
    if (answerable) {
      const std::optional<Verdict> v = answer(frame, extracts, rx_tod_ns);
      if (v && !(*v == Verdict::kAnswered && answer_passes)) {
        return *v;
      }
      if (v) {
        ++stats_.passed;
        return Verdict::kPass;
      }
    }
    if (reflection) {
      return reflect(frame, *reflection, rx_tod_ns);
    }
  }
  ++stats_.passed;
  return Verdict::kPass;
}

bool Emulator::read_extracts(std::uint32_t filter, std::uint32_t count, std::span<const std::uint8_t> frame,
                             std::vector<std::uint16_t>& extracts) {
  extracts.clear();
  count = std::min(count, kMaxExtracts);
  bool complete = true;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = 2 * std::size_t{(env_.window->read(filter + 4 * (kExtractWord + i)) >> 16) & 0xFF};
    complete = complete && at + 1 < frame.size();
    extracts.push_back(complete ? plat::get_be16(&frame[at]) : 0);
  }
  return complete;
}

Verdict Emulator::ntp_answer(std::span<const std::uint8_t> frame, const std::vector<std::uint16_t>* extracts,
                             bool version3, std::int64_t rx_tod_ns) {
  NtpSide::Outcome outcome = NtpSide::Outcome::kPass;
  if (extracts != nullptr && (command_ & kCmdTransmit) != 0) {
    outcome = ntp_.answer(frame, *extracts, version3, rx_tod_ns, command_);
  }
  switch (outcome) {
    case NtpSide::Outcome::kAnswered:
      return Verdict::kAnswered;
    case NtpSide::Outcome::kDrop:
      ++stats_.dropped;
      return Verdict::kDrop;
    case NtpSide::Outcome::kPass:
      break;
  }
  return Verdict::kPass;
}

std::optional<Verdict> Emulator::answer(std::span<const std::uint8_t> frame, const std::vector<std::uint16_t>& extracts,
                                        std::int64_t rx_tod_ns) {
  const bool tagged = frame.size() >= kEtherType + 2 && plat::get_be16(&frame[kEtherType]) == kEtherVlan;
  std::optional<HashKey> key = read_hash_key(*env_.window, map_.hashKeys.start, frame, tagged);
  auto pass = [] { return std::optional<Verdict>(); };
  if (!key) {
    return pass();
  }
  if (!key->complete) {
    fault("the hash keys have no last key byte");
    return pass();
  }
  const std::uint16_t hash = hash_of_key(key->bytes);
  const std::uint32_t entry = env_.window->read(map_.hashTable.start + 4 * hash);
  if ((entry & kHashEntryValid) == 0) {
    return pass();  // no client of this address holds a Delay_Resp grant
  }
  std::bitset<kHashRecords> visited;
  std::uint32_t link = entry & kHashEntryLink;
  while (link != 0) {
    const std::uint32_t offset = link * 4;
    const std::uint32_t index = offset / kHashRecordBytes;
    if (offset % kHashRecordBytes != 0 || index == 0 || index >= kHashRecords - 1) {
      fault("hash chain of hash " + std::to_string(hash) + " leads to " + hex(offset) + ", not a hash record");
      return pass();
    }
    if (visited.test(index)) {
      fault("hash chain of hash " + std::to_string(hash) + " loops back to record " + hex(offset));
      return pass();
    }
    visited.set(index);
    const std::uint32_t address = map_.hashRecords.start + offset;
    const std::uint32_t w0 = env_.window->read(address);
    if ((w0 & kHashRecordValid) == 0) {
      return pass();  // the driver is changing this link
    }
    const std::uint32_t w1 = env_.window->read(address + 4);
    bool same = true;
    for (std::uint32_t w = 0; w < 4; ++w) {
      const std::uint32_t a = env_.window->read(address + 8 + 4 * w);
      for (std::uint32_t b = 0; b < 4; ++b) {
        same = same && static_cast<std::uint8_t>(a >> (8 * b)) == key->bytes[4 * w + b];
      }
    }
    if (!same) {
      link = (w1 >> kHashNextShift) & kHashNextMask;
      continue;
    }
    const std::string what = "hash record " + hex(offset);
    RecordRef record;
    std::vector<std::uint16_t> units;
    if (!resolve_record(w1, record, what) || !read_record(record, units)) {
      return pass();
    }
    if (!within_limits(index, (w0 >> 8) & 0xFF, rx_tod_ns)) {
      ++stats_.dropped;
      return Verdict::kDrop;
    }
    Values values;
    values.rx = rx_tod_ns;
    values.own_tx = env_.tod->now_ns();
    values.announce_seq = units[2];
    values.sync_seq = units[3];
    values.extracts = extracts;
    values.request = frame;
    std::uint16_t announce_seq = values.announce_seq;
    std::uint16_t sync_seq = values.sync_seq;
    if (!send_message(kSlotDelayResp, kMsgDelayResp, record, values, &announce_seq, &sync_seq)) {
      return pass();
    }
    ++stats_.delay_resps;
    const std::uint32_t count = env_.window->read(map_.responseCount);
    env_.window->write(map_.responseCount, (count + 1) & kResponseCountMask);
    return Verdict::kAnswered;
  }
  return pass();
}

bool Emulator::within_limits(std::uint32_t hash_record, std::uint32_t allowance, std::int64_t rx_tod_ns) {
  const std::int64_t second = floor_div(rx_tod_ns, kNsPerSecond);
  Allowance& client = allowances_[hash_record];
  if (client.second != second) {
    client = Allowance{second, 0};
  }
  if ((allowance != 0 && client.used >= allowance) || !response_room(rx_tod_ns)) {
    return false;
  }
  ++client.used;
  ++responses_.used;
  return true;
}

bool Emulator::response_room(std::int64_t rx_tod_ns) {
  const std::int64_t second = floor_div(rx_tod_ns, kNsPerSecond);
  if (responses_.second != second) {
    responses_ = Allowance{second, 0};
  }
  const std::uint32_t limit = env_.window->read(map_.responseLimit.start);
  return limit == 0 || responses_.used < limit;
}

Verdict Emulator::reflect(std::span<const std::uint8_t> frame, const Reflection& reflection, std::int64_t rx_tod_ns) {
  auto pass = [this] {
    ++stats_.passed;
    return Verdict::kPass;
  };
  // The answers go through the reserved record, as the second descriptor set describes it.
  const ClientLayout layout = client_layout();
  if (layout.reflector_described == 0) {
    if (layout.described != 0 && layout.records_start != kReflectorRecordsStart) {
      fault("a reflector filter takes requests, but the client RAM has no second descriptor set");
    }
    return pass();
  }
  const RecordRef reserved{map_.clientRam.start + kReservedRecordAt,
                           record_bytes(layout.reflector_described, layout.record_align), layout.reflector_described,
                           layout.second_set_at};
  std::vector<std::uint16_t> units;
  if (!read_record(reserved, units)) {
    fault("the reserved client record is not in use");
    return pass();
  }
  if (!response_room(rx_tod_ns)) {
    ++stats_.dropped;
    return Verdict::kDrop;
  }
  // The messages the filter names, in the order of its half-words.
  std::array<std::uint16_t, kReflectMessages> items{};
  bool follow_up = false;
  for (std::uint32_t k = 0; k < kReflectMessages; ++k) {
    const std::uint32_t word = env_.window->read(reflection.filter + 4 * (kReflectMessagesWord + k / 2));
    items[k] = static_cast<std::uint16_t>(k % 2 == 0 ? word : word >> 16);
    follow_up = follow_up || ((items[k] & kReflectSend) != 0 && ((items[k] >> kReflectSlotShift) & 3) == 3);
  }
  static constexpr std::uint32_t kSlotTypes[] = {kMsgDelayResp, kMsgAnnounce, kMsgSync, kMsgFollowUp};
  std::uint64_t* const counters[] = {&stats_.delay_resps, &stats_.announces, &stats_.syncs, &stats_.follow_ups};
  Values values;
  values.rx = rx_tod_ns;
  values.extracts = reflection.extracts;
  values.request = frame;
  values.announce_seq = units[2];
  values.sync_seq = units[3];
  std::optional<std::int64_t> sync_tx;
  bool sent = false;
  for (const std::uint16_t item : items) {
    if ((item & kReflectSend) == 0) {
      continue;
    }
    const std::uint32_t slot = (item >> kReflectSlotShift) & 3;
    Values v = values;
    v.set = (item & kReflectSet) != 0 ? 1 : 0;
    v.own_tx = env_.tod->now_ns();
    if (slot == 3) {
      if (!sync_tx) {
        fault("a reflector filter names a Follow_Up with no Sync before it");
        continue;
      }
      v.sync_tx = *sync_tx;
    }
    std::uint16_t announce_seq = values.announce_seq;
    std::uint16_t sync_seq = values.sync_seq;
    std::int64_t tx_time = 0;
    if (!send_message(slot * kSlotBytes, kSlotTypes[slot], reserved, v, &announce_seq, &sync_seq,
                      slot == 2 && follow_up ? &tx_time : nullptr)) {
      continue;
    }
    if (slot == 2) {
      sync_tx = tx_time != 0 ? tx_time : v.own_tx;
    }
    ++*counters[slot];
    sent = true;
  }
  if (!sent) {
    return pass();
  }
  ++responses_.used;
  ++stats_.reflections;
  const std::uint32_t count = env_.window->read(map_.responseCount);
  env_.window->write(map_.responseCount, (count + 1) & kResponseCountMask);
  if (reflection.pass) {
    return pass();
  }
  return Verdict::kAnswered;
}

}  // namespace peemu
