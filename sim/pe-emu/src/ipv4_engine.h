// The engine as the IPv4 grandmaster lays it out, written word by word on the FPGA model for the
// stand-in's tests: the 16-descriptor client header, 40-byte client records, the 4-byte hash key,
// the UDP/IPv4 templates with their metadata and partial checksum, the protocol entries and the
// filters of one addressing mode. One card (MAC 02:00:00:00:00:02, 192.168.1.11, domain 4,
// priorities 100 and 200, DSCP 0xB8, TTL 64, clock identity 02 00 00 FF FE 00 00 02, flagField
// 0x063C) and one node of the addressing mode: in Unicast addressing the client 192.168.1.10
// (MAC 02:00:00:00:01:00, VLAN tag 0x2064 in VLAN mode), in Multicast addressing the multicast
// node (01:00:5E:00:01:81, 224.0.1.129), in Hybrid addressing the hybrid node (no MAC or client
// address, found by the port's own address). Sync every 62.5 ms (two-step), Announce every 2 s,
// Delay_Resp.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "peemu/emulator.h"
#include "platform/codec.h"
#include "platform/fpga.h"
#include "ptpengine/engine_map.h"

namespace peemu::test4 {

enum class Addressing { kUnicast = 0, kMulticast = 1, kHybrid = 2 };

struct Ipv4Setup {
  bool vlan = false;
  Addressing addressing = Addressing::kUnicast;
  bool padded = false;  // the padded Sync (Unicast addressing)
};

using Ip = std::array<std::uint8_t, 4>;
using Mac = std::array<std::uint8_t, 6>;

inline constexpr Mac kCardMac = {0x02, 0, 0, 0, 0, 0x02};
inline constexpr Mac kClientMac = {0x02, 0, 0, 0, 0x01, 0x00};
inline constexpr Mac kMulticastMac = {0x01, 0x00, 0x5E, 0x00, 0x01, 0x81};
inline constexpr Ip kCardIp = {192, 168, 1, 11};
inline constexpr Ip kClientIp = {192, 168, 1, 10};
inline constexpr Ip kMulticastIp = {224, 0, 1, 129};
inline constexpr std::uint16_t kVlanTag = 0x2064;
inline constexpr std::uint16_t kFlagField = 0x063C;
inline constexpr std::uint32_t kRecordOffset = 64;  // the first record
inline constexpr std::uint32_t kHashRecordOffset = 32;
inline constexpr std::uint32_t kSyncEntry = 0;
inline constexpr std::uint32_t kAnnounceEntry = 8;
inline constexpr std::uint16_t kSyncSeq = 0x0200;
inline constexpr std::uint16_t kAnnounceSeq = 0x0100;

namespace detail {

constexpr std::uint8_t kDomain = 4;
constexpr std::uint8_t kDscp = 0xB8;
constexpr std::uint8_t kTtl = 64;
constexpr std::array<std::uint8_t, 8> kClockIdentity = {0x02, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x02};

inline std::uint32_t pack(std::uint16_t low, std::uint16_t high) { return (std::uint32_t{high} << 16) | low; }

inline void write_halves(plat::fpga::Model& m, std::uint32_t address, std::span<const std::uint16_t> halves) {
  for (std::size_t i = 0; i < halves.size(); i += 2) {
    m.set_engine_word(address + 2 * static_cast<std::uint32_t>(i),
                      pack(halves[i], i + 1 < halves.size() ? halves[i + 1] : 0));
  }
}

struct Message {
  std::uint8_t type;
  std::uint16_t template_type;  // metadata type bits
  std::uint32_t slot;           // offset in the page
  std::uint16_t frame_bytes;    // plain
  std::uint16_t port;
};
constexpr Message kDelayResp{9, 0x2800, 0x000, 96, 320};
constexpr Message kAnnounce{11, 0x3000, 0x100, 106, 320};
constexpr Message kSync{0, 0x0400, 0x200, 86, 319};
constexpr Message kFollowUp{8, 0x2400, 0x300, 86, 320};

// The ones-complement sum, folded, of the 16-bit words of a span (an odd last byte padded).
inline std::uint16_t ones_sum(std::span<const std::uint8_t> b, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i < b.size(); i += 2) {
    sum += i + 1 < b.size() ? plat::get_be16(&b[i]) : std::uint32_t{b[i]} << 8;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(sum);
}

// The template image of one message (plain or tagged), 4 zero bytes past its frame.
inline std::vector<std::uint8_t> image(const Message& msg, bool vlan, bool padded) {
  const std::size_t t = vlan ? 4 : 0;
  std::vector<std::uint8_t> f(msg.frame_bytes + t + 4, 0);
  std::copy(kCardMac.begin(), kCardMac.end(), f.begin() + 6);
  if (vlan) {
    plat::put_be16(&f[12], 0x8100);
  }
  const std::uint16_t udp_length = msg.frame_bytes - 34;
  plat::put_be16(&f[12 + t], 0x0800);
  f[14 + t] = 0x45;
  f[15 + t] = kDscp;
  plat::put_be16(&f[16 + t], static_cast<std::uint16_t>(udp_length + 20));
  plat::put_be16(&f[20 + t], 0x4000);
  f[22 + t] = kTtl;
  f[23 + t] = 17;
  plat::put_be16(&f[34 + t], msg.port);
  plat::put_be16(&f[36 + t], msg.port);
  plat::put_be16(&f[38 + t], udp_length);
  if (padded) {
    plat::put_be16(&f[16 + t], static_cast<std::uint16_t>(vlan ? 1496 : 1500));
    plat::put_be16(&f[38 + t], static_cast<std::uint16_t>(vlan ? 1476 : 1480));
  }
  const std::size_t p = 42 + t;
  f[p] = msg.type;
  f[p + 1] = 2;
  plat::put_be16(&f[p + 2], static_cast<std::uint16_t>(udp_length - 8));
  f[p + 4] = msg.type == kDelayResp.type ? 0 : kDomain;
  if (msg.type == kAnnounce.type) {
    f[p + 7] = kFlagField & 0xFF;
  }
  std::copy(kClockIdentity.begin(), kClockIdentity.end(), f.begin() + static_cast<long>(p + 20));
  plat::put_be16(&f[p + 28], 1);
  if (msg.type == kAnnounce.type) {
    plat::put_be16(&f[p + 44], 37);  // currentUtcOffset
    f[p + 47] = 100;                 // grandmasterPriority1
    f[p + 48] = 6;                   // clockClass
    f[p + 49] = 0x21;                // clockAccuracy
    plat::put_be16(&f[p + 50], 0x4E5D);
    f[p + 52] = 200;  // grandmasterPriority2
    std::copy(kClockIdentity.begin(), kClockIdentity.end(), f.begin() + static_cast<long>(p + 53));
    f[p + 63] = 0x20;  // timeSource
  }
  return f;
}

// The partial UDP checksum of an image: its UDP length in the header-checksum field and TTL 0,
// summed from the TTL byte to the end of the frame (the pseudo-header with zero addresses and
// the datagram).
inline std::uint16_t partial_checksum(std::vector<std::uint8_t> f, bool vlan) {
  const std::size_t t = vlan ? 4 : 0;
  plat::put_be16(&f[24 + t], plat::get_be16(&f[38 + t]));
  f[22 + t] = 0;
  return static_cast<std::uint16_t>(~ones_sum(std::span(f).subspan(22 + t, f.size() - 4 - 22 - t)));
}

inline void write_template(plat::fpga::Model& m, const Message& msg, const Ipv4Setup& s) {
  const bool padded = s.padded && msg.type == kSync.type;
  const std::vector<std::uint8_t> f = image(msg, s.vlan, padded);
  const std::uint16_t flags =
      static_cast<std::uint16_t>(0x8000 | msg.template_type | 0x0200 | (s.vlan ? 0x0100 : 0) | 0x0080 | 0x0020);
  const std::uint16_t length = padded ? 1514 : static_cast<std::uint16_t>(f.size() - 4);
  const std::array<std::uint16_t, 8> meta = {flags,
                                             partial_checksum(f, s.vlan),
                                             length,
                                             static_cast<std::uint16_t>(padded ? 714 : 0),
                                             static_cast<std::uint16_t>(padded ? 80 : 0),
                                             static_cast<std::uint16_t>(padded ? 81 : 0),
                                             0,
                                             0};
  const std::uint32_t at = ptpengine::packetEngineMap(0).templatePage0.start + msg.slot;
  write_halves(m, at, meta);
  std::vector<std::uint16_t> halves(f.size() / 2);
  for (std::size_t i = 0; i < halves.size(); ++i) {
    halves[i] = plat::get_be16(&f[2 * i]);
  }
  write_halves(m, at + 16, halves);
}

// A protocol table; tagged, every frame index but those of `keep` (and 0xC800) raised by 2.
inline void write_protocol(plat::fpga::Model& m, std::uint8_t type, std::vector<std::uint16_t> units, bool vlan,
                           std::size_t keep = 0) {
  units.resize(32, 0xFFFF);
  for (std::size_t i = keep; i < units.size() && vlan; ++i) {
    if (units[i] != 0xFFFF && units[i] != 0xC800) {
      units[i] = static_cast<std::uint16_t>(units[i] + 2);
    }
  }
  write_halves(m, ptpengine::packetEngineMap(0).protocol.start + (type + 1u) * 64u, units);
}

// A filter: word 0, its rules (the last one already flagged) and its capture list.
inline void write_filter(plat::fpga::Model& m, std::uint32_t slot, std::uint32_t word0,
                         const std::vector<std::uint32_t>& rules, const std::vector<std::uint8_t>& captures) {
  const std::uint32_t base = ptpengine::packetEngineMap(0).filters.start + slot * 128;
  m.set_engine_word(base, word0);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    m.set_engine_word(base + 4 * static_cast<std::uint32_t>(1 + i), rules[i]);
  }
  for (std::size_t i = 0; i < captures.size(); ++i) {
    m.set_engine_word(base + 4 * static_cast<std::uint32_t>(16 + i), std::uint32_t{captures[i]} << 16);
  }
}

// A rule with its frame index raised by 2 in VLAN mode from 0x0D on.
inline std::uint32_t rule(std::uint32_t r, bool vlan) {
  const std::uint32_t index = (r >> 16) & 0xFF;
  return vlan && index >= 0x0D ? r + (2u << 16) : r;
}
inline std::vector<std::uint8_t> captures(std::vector<std::uint8_t> c, bool vlan) {
  for (auto& i : c) {
    i = static_cast<std::uint8_t>(vlan && i >= 0x0D ? i + 2 : i);
  }
  return c;
}

inline void write_filters(plat::fpga::Model& m, const Ipv4Setup& s) {
  const bool v = s.vlan;
  const std::vector<std::uint32_t> mac = {0x0F000100, 0x0F015E00, 0x0F020181};
  auto with = [&](std::vector<std::uint32_t> more) {
    std::vector<std::uint32_t> r = mac;
    for (std::uint32_t w : more) {
      r.push_back(rule(w, v));
    }
    return r;
  };
  const std::vector<std::uint8_t> ptp = {0x17, 0x19, 0x1A, 0x1B, 0x1C, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24};
  std::vector<std::uint8_t> hybrid = {0x03, 0x04, 0x05, 0x0D, 0x0E};
  hybrid.insert(hybrid.end(), ptp.begin(), ptp.end());
  const std::uint32_t domain = std::uint32_t{kDomain} << 8;
  // Slot 0: tagged multicast frames blocked without VLAN mode, untagged ones in it.
  write_filter(m, 0, 0x80000000, {mac[0], mac[1], mac[2], v ? 0xAF060800 : 0xAF068100}, {});
  const std::uint32_t list_on = s.addressing == Addressing::kUnicast ? 0x00000010 : 0x80000010;
  write_filter(m, 1, list_on,
               {rule(0x0F12013F, v), rule(0x05150102, v), rule(0x0C170000 | domain, v), rule(0x93240010, v)},
               captures(s.addressing == Addressing::kMulticast ? ptp : hybrid, v));
  write_filter(m, 2, 0x80000010, {rule(0x0F12013F, v), rule(0x05150102, v), rule(0xEC170000 | domain, v)},
               captures(s.addressing == Addressing::kHybrid ? hybrid : ptp, v));
  write_filter(m, 3, 0, {0x0F060800, 0xA30B0011}, {});
  write_filter(m, 4, 0, {0x0F068100, 0x0F080800, 0xA30D0011}, {});
  write_filter(m, 5, 0x80000000, with({0x0F12013F, 0xA5150002}), {});
  write_filter(m, 6, 0x80000000, with({0x0F120140, 0xA5150802}), {});
  write_filter(m, 7, 0x80000000, with({0x0F120140, 0xA5150902}), {});
}

inline std::uint32_t little_endian(const Ip& a) {
  return (std::uint32_t{a[3]} << 24) | (std::uint32_t{a[2]} << 16) | (std::uint32_t{a[1]} << 8) | a[0];
}

}  // namespace detail

// The address under which the engine finds the node's hash record: the client's own, the
// multicast group, or the port's own address for the hybrid node.
inline Ip node_key(Addressing a) {
  return a == Addressing::kUnicast ? kClientIp : a == Addressing::kMulticast ? kMulticastIp : kCardIp;
}

// Writes the engine; `hash` is the engine's hash of node_key(), under which the hash record is
// entered.
inline void program_ipv4_engine(plat::fpga::Model& m, const Ipv4Setup& s, std::uint16_t hash) {
  using namespace detail;
  const auto map = ptpengine::packetEngineMap(0);
  const bool v = s.vlan;
  const bool unicast = s.addressing == Addressing::kUnicast;
  const bool hybrid = s.addressing == Addressing::kHybrid;

  // Field-descriptor header.
  const std::array<std::uint32_t, 8> plain = {0x03010300, 0x00070302, 0x030E030D, 0x0310030F,
                                              0x0A186218, 0x52184A18, 0x0B256325, 0x57254B25};
  const std::array<std::uint32_t, 8> tagged = {0x03010300, 0x03070302, 0x0310030F, 0x03120311,
                                               0x0A1A621A, 0x521A4A1A, 0x0B276327, 0x57274B27};
  for (std::uint32_t i = 0; i < 8; ++i) {
    m.set_engine_word(map.clientRam.start + 4 * i, (v ? tagged : plain)[i]);
  }

  // Hash keys: the source address in Unicast addressing, the destination otherwise.
  const std::uint32_t first_key = unicast ? 26 : 30;
  for (std::uint32_t k = 0; k < 4; ++k) {
    m.set_engine_word(map.hashKeys.start + 4 * k, (first_key + k) | (k == 3 ? 0x8000 : 0));
  }

  for (const Message* msg : {&kDelayResp, &kAnnounce, &kSync, &kFollowUp}) {
    write_template(m, *msg, s);
  }
  write_protocol(m, kAnnounce.type, {0x3FA4, 0xC800, 0x0326, 0x0727, 0x0B28, 0x0F29, 0x132A}, v);
  write_protocol(m, kSync.type, {0x43A4, 0xC800, 0x0326, 0x0727, 0x0B28, 0x0F29, 0x132A}, v);
  write_protocol(m, kFollowUp.type, {0x4324, 0x1726, 0x1B27, 0x1F28, 0x2329, 0x272A}, v);
  if (hybrid) {
    write_protocol(m, kDelayResp.type,
                   {0x4700, 0x4B01, 0x4F02, 0x530F, 0x5710, 0x5B17, 0x5F19, 0x631A, 0x671B, 0x6B1C, 0x8324,
                    0x2B26, 0x2F27, 0x3328, 0x3729, 0x3B2A, 0x6F2B, 0x732C, 0x772D, 0x7B2E, 0x7F2F},
                   v, 3);
  } else {
    write_protocol(m, kDelayResp.type,
                   {0x4617, 0x4B19, 0x4F1A, 0x531B, 0x571C, 0x6F24, 0x2B26, 0x2F27, 0x3328, 0x3729, 0x3B2A, 0x5B2B,
                    0x5F2C, 0x632D, 0x672E, 0x6B2F},
                   v);
  }
  write_filters(m, s);

  // The node's client record.
  const std::uint16_t f = unicast ? kFlagField : static_cast<std::uint16_t>(kFlagField & ~0x0400);
  const Mac mac = unicast ? kClientMac : hybrid ? Mac{} : kMulticastMac;
  const Ip client = unicast ? kClientIp : hybrid ? Ip{} : kMulticastIp;
  const std::uint16_t sync_interval = unicast ? 0x7F : 0xFC;  // -4 in multicast and hybrid
  const std::array<std::uint16_t, 20> record = {
      0,
      0x8000,
      kAnnounceSeq,
      kSyncSeq,
      plat::get_be16(&mac[0]),
      plat::get_be16(&mac[2]),
      plat::get_be16(&mac[4]),
      v ? kVlanTag : std::uint16_t{0},
      plat::get_be16(&kCardIp[0]),
      plat::get_be16(&kCardIp[2]),
      plat::get_be16(&client[0]),
      plat::get_be16(&client[2]),
      static_cast<std::uint16_t>(f & 0xFD00),
      static_cast<std::uint16_t>(f & 0xFF00),
      static_cast<std::uint16_t>(f & 0xFD00),
      static_cast<std::uint16_t>(hybrid ? (f & 0xF900) | 0x0400 : f & 0xFD00),
      0x0501,  // Announce every 2 s
      sync_interval,
      static_cast<std::uint16_t>(0x0200 | sync_interval),
      static_cast<std::uint16_t>(s.addressing == Addressing::kMulticast ? 0x03FC : 0x037F),
  };
  write_halves(m, map.clientRam.start + kRecordOffset, record);

  // Its hash record (twenty answers a second for a client, no allowance for a pseudo-node) and
  // scheduler entries (Sync at -4, two-step; Announce at 1).
  const std::uint32_t allowance = unicast ? 20u << 8 : 0;
  const std::uint32_t h = map.hashRecords.start + kHashRecordOffset;
  m.set_engine_word(h, 0x80000000 | 0x00C00000 | allowance);
  m.set_engine_word(h + 4, kRecordOffset / 4);
  m.set_engine_word(h + 8, little_endian(node_key(s.addressing)));
  m.set_engine_word(map.hashTable.start + 4 * hash, 0x8000 | (kHashRecordOffset / 4));
  m.set_engine_word(map.scheduler.start + kSyncEntry, 0x80000000 | 0x40C00000 | 0x0100 | 0xFC);
  m.set_engine_word(map.scheduler.start + kSyncEntry + 4, 0x00800000 | (kRecordOffset / 4));
  m.set_engine_word(map.scheduler.start + kAnnounceEntry, 0x80000000 | 0x0200 | 0x01);
  m.set_engine_word(map.scheduler.start + kAnnounceEntry + 4, 0x00400000 | (kRecordOffset / 4));

  // Out of reset, transmitting and receiving, page 0 active.
  m.set_engine_word(map.command.start, 0x60000000);
}

// A client's Delay_Req over UDP/IPv4: sequence `seq`, correctionField 1.5 ns, domain 4, port
// identity AA BB CC FF FE DD EE FF / 1; its checksums hold.
inline std::vector<std::uint8_t> delay_req(const Mac& to_mac, const Mac& from_mac, const Ip& from, const Ip& to,
                                           std::uint16_t seq, bool vlan) {
  std::vector<std::uint8_t> f(86, 0);
  std::copy(to_mac.begin(), to_mac.end(), f.begin());
  std::copy(from_mac.begin(), from_mac.end(), f.begin() + 6);
  plat::put_be16(&f[12], 0x0800);
  f[14] = 0x45;
  plat::put_be16(&f[16], 72);
  plat::put_be16(&f[20], 0x4000);
  f[22] = 64;
  f[23] = 17;
  std::copy(from.begin(), from.end(), f.begin() + 26);
  std::copy(to.begin(), to.end(), f.begin() + 30);
  plat::put_be16(&f[24], static_cast<std::uint16_t>(~detail::ones_sum(std::span(f).subspan(14, 20))));
  plat::put_be16(&f[34], 319);
  plat::put_be16(&f[36], 319);
  plat::put_be16(&f[38], 52);
  const std::vector<std::uint8_t> ptp = {0x01, 0x02, 0x00, 0x2C, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0xAA, 0xBB, 0xCC, 0xFF, 0xFE, 0xDD, 0xEE, 0xFF, 0x00, 0x01};
  std::copy(ptp.begin(), ptp.end(), f.begin() + 42);
  plat::put_be16(&f[72], seq);
  f[74] = 0x01;
  f[75] = 0x7F;
  std::vector<std::uint8_t> pseudo(f.begin() + 26, f.begin() + 34);
  pseudo.insert(pseudo.end(), {0, 17, 0, 52});
  pseudo.insert(pseudo.end(), f.begin() + 34, f.end());
  plat::put_be16(&f[40], static_cast<std::uint16_t>(~detail::ones_sum(pseudo)));
  if (vlan) {
    const std::array<std::uint8_t, 4> tag = {0x81, 0x00, kVlanTag >> 8, kVlanTag & 0xFF};
    f.insert(f.begin() + 12, tag.begin(), tag.end());
  }
  return f;
}

// Checks of a frame's checksums made afresh, apart from the engine's way of completing them:
// 0 when the IPv4 header checksum, or the UDP checksum over the pseudo-header, holds.
inline std::uint16_t ip_header_residue(std::span<const std::uint8_t> f) {
  const std::size_t t = plat::get_be16(&f[12]) == 0x8100 ? 4 : 0;
  return static_cast<std::uint16_t>(~detail::ones_sum(f.subspan(14 + t, 20)));
}
inline std::uint16_t udp_residue(std::span<const std::uint8_t> f) {
  const std::size_t t = plat::get_be16(&f[12]) == 0x8100 ? 4 : 0;
  const std::uint16_t length = plat::get_be16(&f[38 + t]);
  std::vector<std::uint8_t> pseudo(f.begin() + 26 + static_cast<long>(t), f.begin() + 34 + static_cast<long>(t));
  pseudo.insert(pseudo.end(), {0, 17, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
  pseudo.insert(pseudo.end(), f.begin() + 34 + static_cast<long>(t), f.begin() + 34 + static_cast<long>(t) + length);
  return static_cast<std::uint16_t>(~detail::ones_sum(pseudo));
}

}  // namespace peemu::test4
