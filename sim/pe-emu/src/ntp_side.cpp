/*
 * Plays the NTP half of a packet engine in software, working from what a daemon has written into
 * the register window. A request passes through the template of its version, a hash lookup of its
 * destination address, the client record found there and the response limit; a scheduled probe
 * goes from template to record directly. Both paths then share the same steps: copy the template,
 * place the record's units, place times and request values, complete the checksums, send. Between
 * calls it keeps the answers of the current second for the limit and a queue of recent answer
 * times for the count register.
 */
#include "peemu/ntp_side.h"

#include <algorithm>
#include <array>

#include "engine_layout.h"
#include "peemu/emulator.h"
#include "peemu/hash_key.h"
#include "platform/codec.h"

namespace peemu {
namespace {

using namespace detail;

// Command word.
constexpr std::uint32_t kCmdNtpTimebase = 0x00800000;

// Template slots of a page and their metadata control half-word.
constexpr std::uint32_t kSlotV4 = 0x000;
constexpr std::uint32_t kSlotV3 = 0x100;
constexpr std::uint16_t kControlValid = 0x8000;
constexpr std::uint16_t kControlVlan = 0x0100;
// Any other value of these bits gives no geometry, and such a template is refused.
constexpr std::uint16_t kControlIpMask = 0x00E0;
constexpr std::uint16_t kControlIpv6 = 0x0060;
constexpr std::uint16_t kControlIpv4 = 0x00A0;
constexpr unsigned kControlKindShift = 10;
// Applied after the shift. Control 0x84A0 is valid, kind (0x84A0 >> 10) & 0x1F = 1, a server, with
// IP bits 0xA0 for IPv4.
constexpr std::uint16_t kControlKindMask = 0x1F;
constexpr std::uint16_t kKindServer = 1;
constexpr std::uint16_t kKindProbe = 2;

// Client RAM of the NTP build: the field descriptors, then the records from +64.
constexpr std::uint32_t kClientRamBytes = 0x1000;
// Leaves 32 half-words for descriptors, enough for the 21 that the longer IPv6 layout uses.
constexpr std::uint32_t kFirstRecord = 64;
constexpr std::uint8_t kDescriptorOff = 0x00;
constexpr std::uint8_t kDescriptorCopyPort = 0x17;

// Protocol entries 1 (server) and 2 (probe): units of source (bits 10-15), placement (bits 8-9:
// 3 the half-word, 2 its high byte, else nothing) and frame half-word (bits 0-6); FFFF ends.
constexpr std::uint32_t kEntryServer = 1;
constexpr std::uint32_t kEntryProbe = 2;
constexpr std::uint16_t kUnitEnd = 0xFFFF;
constexpr std::uint32_t kSourceTransmit = 0;  // 0-4: the transmit time
constexpr std::uint32_t kSourceReceive = 10;  // 10-14: the receive time
constexpr std::uint32_t kTimestampHalves = 5;

// Untagged frame offsets.
constexpr std::size_t kSourceMac = 6;

}  // namespace

// What the template metadata's IP bits select: where the frame keeps its fields (untagged
// offsets) and the client RAM layout the daemon of that IP version writes. The UDP checksum's
// sum runs from the pseudo-header's addresses to the end of the datagram; an IPv4 header also
// carries a checksum of its own.
struct NtpSide::Geometry {
  const char* name;
  std::uint16_t control;
  std::uint16_t ether_type;
  std::size_t protocol;     // the next-header or protocol byte
  std::size_t addresses;    // source and destination: the pseudo-header's part
  std::size_t destination;  // the destination address, the hash key
  std::size_t address_bytes;
  // The daemon's end mark is looked for in word key_words - 1, so a partly loaded key set counts
  // as not loaded.
  std::uint32_t key_words;  // the hash key words the daemon loads, the last one marked
  std::size_t udp;
  // 0 for IPv6, which finish() takes as "no header checksum".
  std::size_t ip_checksum;  // IPv4 only: the header checksum, over the header from offset 14
  std::uint32_t record_bytes;
  // Rounded up to whole words: 50 bytes take 13 words and 26 bytes take 7, so the last word read
  // reaches two bytes past the record.
  std::uint32_t record_words;  // the words that hold a record
  // Descriptor i governs unit kFirstDescribedUnit + i, which must stay below 2 * record_words
  // because place_record() does not test it.
  std::uint32_t descriptors;
};

namespace {

// Offsets count from the frame's start behind a 14-byte Ethernet header: the IPv6 source address
// at 14 + 8 = 22, UDP at 14 + 40 = 54. A VLAN tag is added by the users of the table.
constexpr NtpSide::Geometry kNtpIpv6{"IPv6", kControlIpv6, 0x86DD, 20, 22, 38, 16, 16, 54, 0, 50, 13, 21};
constexpr NtpSide::Geometry kNtpIpv4{"IPv4", kControlIpv4, 0x0800, 23, 26, 30, 4, 4, 34, 24, 26, 7, 9};
constexpr std::uint32_t kHashKeyEnd = 0x8000;
constexpr std::size_t kIpv4Header = 14;

const NtpSide::Geometry* geometry_of(std::uint16_t control) {
  switch (control & kControlIpMask) {
    case kControlIpv6:
      return &kNtpIpv6;
    case kControlIpv4:
      return &kNtpIpv4;
    default:
      return nullptr;
  }
}

std::uint16_t kind_of(std::uint16_t control) { return (control >> kControlKindShift) & kControlKindMask; }

// Seconds from 1900, where NTP time starts, to 1970, where Unix time starts.
constexpr std::int64_t kNtpUnixOffset = 2'208'988'800;

// The five half-words of an NTP timestamp as the engine's sources give them: a 48-bit seconds
// field (its top half-word 0) and the 32-bit fraction.
std::array<std::uint16_t, kTimestampHalves> halves(std::int64_t ntp) {
  // 0xE8AA7E80'40000000 becomes 0, E8AA, 7E80, 4000, 0000.
  const auto seconds = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ntp) >> 32);
  const auto fraction = static_cast<std::uint32_t>(ntp);
  return {0, static_cast<std::uint16_t>(seconds >> 16), static_cast<std::uint16_t>(seconds),
          static_cast<std::uint16_t>(fraction >> 16), static_cast<std::uint16_t>(fraction)};
}

}  // namespace

// A frame under construction from a template, remembering the template's half-words so that the
// UDP checksum can be completed from the seed.
struct NtpSide::Template {
  std::vector<std::uint8_t> bytes;
  // The bytes as loaded. finish() needs them beside the changed ones, so load_template() fills
  // this before anything is placed.
  std::vector<std::uint8_t> original;
  std::uint16_t seed = 0;
  // Extra bytes before the EtherType and whatever follows it: kTagBytes in a tagged template, else
  // 0.
  std::size_t tag = 0;
  const Geometry* ip = &kNtpIpv6;
  std::string where;

  // Both bytes of the half-word must lie in the frame: 90 bytes hold half-words 0 to 44. get() and
  // put() rely on this having been asked first.
  bool holds(std::uint32_t half_word) const { return 2 * std::size_t{half_word} + 1 < bytes.size(); }
  std::uint16_t get(std::uint32_t half_word) const { return plat::get_be16(&bytes[2 * half_word]); }
  // Positions count from the start of the frame as it is, so those the daemon writes for a tagged
  // template must already include the tag.
  void put(std::uint32_t half_word, std::uint16_t v) { plat::put_be16(&bytes[2 * half_word], v); }
  std::size_t udp() const { return ip->udp + tag; }

  // Adds what changed in the checksummed part (addresses to the end of the UDP datagram) to the
  // seed, which covers the template as it was; an IPv4 frame gets its header checksum.
  void finish() {
    const std::size_t end = udp() + plat::get_be16(&bytes[udp() + kUdpLengthAt]);
    // One's complement update: take the old sum back out of the seed, then add each new half-word
    // and the complement of the old one. With seed 0x1234 and one half-word going from 0 to 5:
    // EDCB + 0005 + FFFF = 1EDCF, folded EDD0, checksum 122F. An unchanged half-word adds FFFF,
    // which counts as zero, so the untouched checksum field may stay in the range.
    std::uint64_t sum = static_cast<std::uint16_t>(~seed);
    for (std::size_t at = ip->addresses + tag; at + 1 < end; at += 2) {
      sum += plat::get_be16(&bytes[at]);
      sum += static_cast<std::uint16_t>(~plat::get_be16(&original[at]));
    }
    while ((sum >> 16) != 0) {
      sum = (sum & 0xFFFF) + (sum >> 16);
    }
    const auto c = static_cast<std::uint16_t>(~sum);
    // In UDP a checksum of 0 means that none was computed, so a result of 0 is sent as its one's
    // complement equal FFFF.
    plat::put_be16(&bytes[udp() + kUdpChecksumAt], c == 0 ? 0xFFFF : c);
    if (ip->ip_checksum != 0) {
      // The field is part of the header being summed and must be 0 while the sum is taken.
      plat::put_be16(&bytes[ip->ip_checksum + tag], 0);
      const std::span<const std::uint8_t> header(&bytes[kIpv4Header + tag], kIpv4HeaderBytes);
      plat::put_be16(&bytes[ip->ip_checksum + tag], static_cast<std::uint16_t>(~folded_sum(header)));
    }
  }
};

NtpSide::NtpSide(EngineWindow& window, WireOut& wire, TodSource& tod, const ptpengine::PacketEngineMap& map,
                 Fault fault)
    : window_(window), wire_(wire), tod_(tod), map_(map), fault_(std::move(fault)) {}

// Turns card time into a 64-bit NTP timestamp, seconds above and binary fraction below. The
// command's timebase bit decides whether the UTC offset is taken off first. The seconds are cut to
// 32 bits, so they wrap at the end of an NTP era.
std::int64_t NtpSide::ntp_time(std::int64_t tod_ns, std::uint32_t command) const {
  if ((command & kCmdNtpTimebase) != 0) {
    tod_ns -= tod_.utc_offset_ns();
  }
  const std::int64_t s = floor_div(tod_ns, kNsPerSecond);
  const std::int64_t ns = tod_ns - s * kNsPerSecond;
  const auto seconds = static_cast<std::uint32_t>(s + kNtpUnixOffset);
  // ns is below 2^30, so the shift fits in 64 bits. 250 ms gives 0x40000000; 250.03 ms gives
  // 0x4001F751, rounded down.
  const auto fraction = static_cast<std::uint32_t>((static_cast<std::uint64_t>(ns) << 32) / kNsPerSecond);
  return static_cast<std::int64_t>((std::uint64_t{seconds} << 32) | fraction);
}

// Fills t from a slot and returns true only for a frame that the later steps can index without
// further length checks on its headers. Each refusal is reported through fault_, so callers just
// stop.
bool NtpSide::load_template(std::uint32_t slot, std::uint16_t kind, Template& t) {
  const std::uint32_t meta0 = window_.read(slot);
  const std::uint32_t length = window_.read(slot + 4) & 0xFFFF;
  const auto control = static_cast<std::uint16_t>(meta0);
  t.where = "NTP template at " + hex(slot);
  if ((control & kControlValid) == 0) {
    fault_(t.where + " is not loaded");
    return false;
  }
  const Geometry* ip = geometry_of(control);
  if (kind_of(control) != kind || ip == nullptr) {
    fault_(t.where + " is not an NTP " + (kind == kKindServer ? "server" : "probe") + " template");
    return false;
  }
  t.ip = ip;
  // Checked before the copy, since the length comes from the window and sets how many words are
  // read.
  if (length > kMaxFrameBytes) {
    fault_(t.where + " is " + std::to_string(length) + " bytes long, beyond its slot");
    return false;
  }
  t.seed = static_cast<std::uint16_t>(meta0 >> 16);
  t.tag = (control & kControlVlan) != 0 ? kTagBytes : 0;
  // The window gives 32-bit words, so the copy is rounded up and trimmed afterwards: 90 bytes are
  // read as 23 words, 92 bytes.
  t.bytes.assign((length + 3) & ~3u, 0);
  for (std::uint32_t w = 0; w < t.bytes.size() / 4; ++w) {
    const std::uint32_t v = window_.read(slot + kMetadataBytes + 4 * w);
    // The low half of each word comes first in the frame, each half in network byte order.
    plat::put_be16(&t.bytes[4 * w], static_cast<std::uint16_t>(v));
    plat::put_be16(&t.bytes[4 * w + 2], static_cast<std::uint16_t>(v >> 16));
  }
  t.bytes.resize(length);
  // The length test must stay first: it keeps the header reads after it inside the buffer. The
  // last test keeps the UDP datagram, whose end finish() uses, within the frame.
  if (length < t.udp() + kUdpHeaderBytes || plat::get_be16(&t.bytes[kEtherType + t.tag]) != ip->ether_type ||
      t.bytes[ip->protocol + t.tag] != kUdpProtocol ||
      (t.tag != 0 && plat::get_be16(&t.bytes[kEtherType]) != kEtherVlan) ||
      t.udp() + plat::get_be16(&t.bytes[t.udp() + kUdpLengthAt]) > length) {
    fault_(t.where + " is not an " + ip->name + "/UDP frame");
    return false;
  }
  t.original = t.bytes;
  return true;
}

// Reads a client record as half-words, low half of each word first. False with a fault means a bad
// link; false without one means the record is not marked valid.
bool NtpSide::read_record(const Geometry& ip, std::uint32_t link, std::vector<std::uint16_t>& units,
                          const std::string& what) {
  // The link counts words. The mask drops the other bits of the word, which in a hash record
  // include the link to the next one.
  const std::uint32_t offset = (link & kLinkMask) * 4;
  // The offset must be a whole number of records past byte 64: for IPv6, 64 and 164 pass while 68
  // is refused.
  if (offset < kFirstRecord || (offset - kFirstRecord) % ip.record_bytes != 0 ||
      offset + ip.record_words * 4 > kClientRamBytes) {
    fault_(what + " names no " + ip.name + " NTP client record (offset " + hex(offset) + ")");
    return false;
  }
  units.assign(2 * ip.record_words, 0);
  for (std::uint32_t w = 0; w < ip.record_words; ++w) {
    const std::uint32_t v = window_.read(map_.clientRam.start + offset + 4 * w);
    units[2 * w] = static_cast<std::uint16_t>(v);
    units[2 * w + 1] = static_cast<std::uint16_t>(v >> 16);
  }
  return ((std::uint32_t{units[1]} << 16) & kRecordValid) != 0;  // a record being rewritten is skipped
}

// Copies the record's units to where the descriptors say. Descriptor 0x171C is kind 0x17 and
// half-word 28, so its unit goes to bytes 56 and 57, the UDP destination port of an untagged IPv6
// frame.
bool NtpSide::place_record(Template& t, const std::vector<std::uint16_t>& units) {
  for (std::uint32_t i = 0; i < t.ip->descriptors; ++i) {
    const std::uint32_t word = window_.read(map_.clientRam.start + 4 * (i / 2));
    const auto d = static_cast<std::uint16_t>(i % 2 == 0 ? word : word >> 16);
    const auto kind = static_cast<std::uint8_t>(d >> 8);
    const std::uint32_t at = d & 0x7F;
    // Units are matched by position, so a descriptor that is off still uses up its unit.
    if (kind == kDescriptorOff) {
      continue;
    }
    if (kind != kDescriptorCopy && kind != kDescriptorCopyPort) {
      fault_("NTP field descriptor " + std::to_string(i) + " (" + hex(d) + ") is not one the engine knows");
      return false;
    }
    if (!t.holds(at)) {
      fault_("NTP field descriptor " + std::to_string(i) + " places its unit beyond the " + t.where);
      return false;
    }
    t.put(at, units[kFirstDescribedUnit + i]);
  }
  return true;
}

// Runs the units of a protocol entry. Unit 0x0733 is source 1, placement 3, half-word 51: the
// upper half of the transmit seconds goes to bytes 102 and 103, where the transmit timestamp of an
// untagged IPv6 frame begins.
bool NtpSide::place_values(Template& t, std::uint32_t entry, std::span<const std::uint8_t> request,
                           const std::vector<std::uint16_t>& extracts, std::int64_t rx_ntp, std::uint32_t command) {
  const auto rx = halves(rx_ntp);
  // The clock is read once, so the five transmit half-words belong to the same instant.
  const auto tx = halves(ntp_time(tod_.now_ns(), command));
  const std::uint32_t base = map_.protocol.start + entry * kProtocolEntryBytes;
  for (std::uint32_t i = 0; i < kProtocolUnits; ++i) {
    const std::uint32_t word = window_.read(base + 4 * (i / 2));
    const auto unit = static_cast<std::uint16_t>(i % 2 == 0 ? word : word >> 16);
    // Must be tested before decoding, as FFFF would otherwise read as source 63, whole placement,
    // half-word 127.
    if (unit == kUnitEnd) {
      break;
    }
    const std::uint32_t place = (unit >> 8) & 3;
    // Skipped before the source is looked at, so an unknown source is no fault in a unit that
    // places nothing.
    if (place != kPlaceWhole && place != kPlaceHighByte) {
      continue;
    }
    const std::uint32_t source = unit >> 10;
    const std::uint32_t at = unit & 0x7F;
    std::uint16_t v = 0;
    if (source < kSourceTransmit + kTimestampHalves) {
      v = tx[source - kSourceTransmit];
    } else if (source >= kSourceReceive && source < kSourceReceive + kTimestampHalves) {
      v = rx[source - kSourceReceive];
    } else if (source >= kSourceRequestMac && source < kSourceRequestMac + 3 &&
               kSourceMac + 2 * (source - kSourceRequestMac) + 1 < request.size()) {
      // The source MAC stands ahead of any VLAN tag, so no tag offset is added. A probe has no
      // request and a unit naming this source ends in the fault below.
      v = plat::get_be16(&request[kSourceMac + 2 * (source - kSourceRequestMac)]);
    } else if (source >= kSourceExtract && source - kSourceExtract < extracts.size()) {
      v = extracts[source - kSourceExtract];
    } else {
      fault_("NTP protocol unit " + std::to_string(i) + " (" + hex(unit) + ") names a value the engine does not have");
      return false;
    }
    if (!t.holds(at)) {
      fault_("NTP protocol unit " + std::to_string(i) + " places its value beyond the " + t.where);
      return false;
    }
    if (place == kPlaceHighByte) {
      // The value's high byte joins the low byte already in the frame: 0x1234 over 0xABCD gives
      // 0x12CD.
      v = static_cast<std::uint16_t>((v & 0xFF00) | (t.get(at) & 0x00FF));
    }
    t.put(at, v);
  }
  return true;
}

// Says whether one more answer fits in the whole second of the receive time; 0 in the register
// means no limit. It does not count the answer itself, answer() does that after sending. With
// limit 3 the fourth request of a second is refused.
bool NtpSide::within_limit(std::int64_t rx_tod_ns) {
  const std::int64_t second = floor_div(rx_tod_ns, kNsPerSecond);
  // Any change of second starts a new count, a step backwards too.
  if (second != second_) {
    second_ = second;
    answered_ = 0;
  }
  const std::uint32_t limit = window_.read(map_.responseLimit.start);
  return limit == 0 || answered_ < limit;
}

// Publishes the answers of the last second, a sliding window unlike the limit's whole seconds.
// After answers at 100, 200, 300 and 1100 ms, a count at 1100 ms gives 3, because the one exactly
// a second old is dropped.
void NtpSide::count_answers(std::int64_t tod_ns) {
  while (!recent_.empty() && recent_.front() <= tod_ns - kNsPerSecond) {
    recent_.pop_front();
  }
  window_.write(map_.responseCount, static_cast<std::uint32_t>(recent_.size()) & kResponseCountMask);
}

void NtpSide::tick(std::int64_t tod_ns) {
  // Lets the count fall when no requests come in. Once the queue is empty the register already
  // holds 0, so there is nothing to write.
  if (!recent_.empty()) {
    count_answers(tod_ns);
  }
}

// Judges by the version 4 slot of the active page alone, and raises no fault when the page holds
// something else.
bool NtpSide::answers_requests(std::uint32_t command) {
  const bool page1 = (command & kCmdActivePage) != 0;
  const auto control =
      static_cast<std::uint16_t>(window_.read((page1 ? map_.templatePage1.start : map_.templatePage0.start) + kSlotV4));
  return (control & kControlValid) != 0 && kind_of(control) == kKindServer && geometry_of(control) != nullptr;
}

// Passes what it cannot or should not serve, drops what exceeds the limit, and otherwise sends the
// answer. The limit is asked only once a valid record is found, and an answer is counted only
// after sending, so passed requests use none of it.
NtpSide::Outcome NtpSide::answer(std::span<const std::uint8_t> frame, const std::vector<std::uint16_t>& extracts,
                                 bool version3, std::int64_t rx_tod_ns, std::uint32_t command) {
  // The template of the request's version says which IP version the daemon programmed.
  const bool page1 = (command & kCmdActivePage) != 0;
  const std::uint32_t page = page1 ? map_.templatePage1.start : map_.templatePage0.start;
  Template t;
  if (!load_template(page + (version3 ? kSlotV3 : kSlotV4), kKindServer, t)) {
    return Outcome::kPass;
  }
  const Geometry& ip = *t.ip;
  const std::size_t tag =
      frame.size() >= kEtherType + 2 && plat::get_be16(&frame[kEtherType]) == kEtherVlan ? kTagBytes : 0;
  // The destination address lies behind the EtherType and protocol byte in both layouts, so this
  // one length test covers the reads that follow it.
  if (frame.size() < ip.destination + tag + ip.address_bytes ||
      plat::get_be16(&frame[kEtherType + tag]) != ip.ether_type || frame[ip.protocol + tag] != kUdpProtocol) {
    return Outcome::kPass;  // not a UDP request of the IP version served
  }
  // The key: the request's destination address, under the keys the daemon loaded.
  if ((window_.read(map_.hashKeys.start + 4 * (ip.key_words - 1)) & kHashKeyEnd) == 0) {
    fault_("the NTP hash keys are not loaded");
    return Outcome::kPass;
  }
  // An IPv4 address fills the first 4 bytes and the other 12 stay 0. The record comparison covers
  // 16 bytes, so an IPv4 hash record must hold zeros there too.
  std::array<std::uint8_t, 16> key{};
  std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(ip.destination + tag), ip.address_bytes, key.begin());
  const std::uint16_t hash = hash_of_key(key);
  const std::uint32_t entry = window_.read(map_.hashTable.start + 4 * hash);
  if ((entry & kHashEntryValid) == 0) {
    return Outcome::kPass;  // not an address the engine serves
  }
  std::uint32_t link = entry & kHashEntryLink;
  // Link 0 ends the chain. The step count stops a chain that loops back on itself.
  for (std::uint32_t steps = 0; link != 0; ++steps) {
    const std::uint32_t offset = link * 4;
    // Links must land on a whole record; the first and the last record of the table are refused as
    // targets.
    if (steps >= kHashRecords || offset % kHashRecordBytes != 0 || offset / kHashRecordBytes == 0 ||
        offset / kHashRecordBytes >= kHashRecords - 1) {
      fault_("hash chain of hash " + std::to_string(hash) + " leads to " + hex(offset) + ", not a hash record");
      return Outcome::kPass;
    }
    const std::uint32_t address = map_.hashRecords.start + offset;
    const std::uint32_t w0 = window_.read(address);
    const std::uint32_t w1 = window_.read(address + 4);
    bool same = (w0 & kHashRecordValid) != 0;
    for (std::uint32_t w = 0; w < 4 && same; ++w) {
      const std::uint32_t a = window_.read(address + 8 + 4 * w);
      for (std::uint32_t b = 0; b < 4; ++b) {
        // Addresses are stored low byte first: for fd00::1 the first word is 0x000000FD and the
        // last 0x01000000.
        same = same && static_cast<std::uint8_t>(a >> (8 * b)) == key[4 * w + b];
      }
    }
    // A record that is not valid still passes the search on through its next link.
    if (!same) {
      link = (w1 >> kHashNextShift) & kHashNextMask;
      continue;
    }
    std::vector<std::uint16_t> units;
    if (!read_record(ip, w1, units, "hash record " + hex(offset))) {
      return Outcome::kPass;
    }
    if (!within_limit(rx_tod_ns)) {
      ++stats_.refused;
      return Outcome::kDrop;
    }
    if (!place_record(t, units) ||
        !place_values(t, kEntryServer, frame, extracts, ntp_time(rx_tod_ns, command), command)) {
      return Outcome::kPass;
    }
    // Must come after both placing steps, because it compares the final bytes with the template.
    t.finish();
    wire_.send(t.bytes, false);
    ++answered_;
    ++stats_.answers;
    recent_.push_back(rx_tod_ns);
    count_answers(rx_tod_ns);
    return Outcome::kAnswered;
  }
  return Outcome::kPass;
}

// Returns whether the entry was NTP's to handle, not whether a request went out: once the page is
// a probe's, a failed step still gives true.
bool NtpSide::serve_entry(std::uint32_t word1, std::uint32_t command) {
  const bool page1 = (command & kCmdActivePage) != 0;
  const std::uint32_t slot = (page1 ? map_.templatePage1.start : map_.templatePage0.start) + kSlotV4;
  const auto control = static_cast<std::uint16_t>(window_.read(slot));
  // Asked before load_template(), which would report a fault for a page that belongs to someone
  // else.
  if ((control & kControlValid) == 0 || geometry_of(control) == nullptr || kind_of(control) != kKindProbe) {
    return false;  // not the NTP probe's page
  }
  std::vector<std::uint16_t> units;
  Template t;
  // The order matters: t.ip is set by loading the template, and the record's layout depends on it.
  // With no request behind it, a probe passes no frame or extracts and a receive time of 0.
  if (!load_template(slot, kKindProbe, t) || !read_record(*t.ip, word1, units, "NTP scheduler entry") ||
      !place_record(t, units) || !place_values(t, kEntryProbe, {}, {}, 0, command)) {
    return true;
  }
  t.finish();
  wire_.send(t.bytes, false);
  ++stats_.requests;
  return true;
}

}  // namespace peemu
