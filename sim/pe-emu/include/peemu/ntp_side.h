// The packet engine's NTP behaviour, as the NTP daemon programs it.
//
// The daemon's IP version shows in the IP bits of the templates' metadata (0x0060 IPv6, 0x00A0
// IPv4); they select the frame's field offsets and the client RAM layout: 21 field descriptors
// and 50-byte records for IPv6, 9 descriptors and 26-byte records for IPv4.
//
// Server: a request that an NTP filter takes (UDP port 123, UDP length 56, mode 3) and whose
// destination address has a valid hash record is answered from the active page's version 4
// template, or the version 3 one when the filter says so (its control word's bit 22). The
// client record's units go where the client RAM's field descriptors say, then the server
// protocol entry (entry 1) places the engine's values: the request's source MAC, address, UDP
// source port, poll and transmit time (as the originate time), the receive time and, last, the
// transmit time; the UDP checksum is completed from the template's seed, and an IPv4 header gets
// its header checksum. Each answer is counted in the response count register, which holds the
// answers of the last second (a window that slides with the engine's clock, so a reader sees the
// same rate whenever in the second it reads), and a request beyond the response limit register's
// number in one second of the engine's clock is dropped. The IPv4 daemon's filters hand their
// requests to the hash lookup as the grandmaster's do; a server template on the active page makes
// them NTP requests.
//
// Probe: a scheduler entry in front of the active page's probe template sends the probe's
// request to its client record (the server's MAC, address and port 123) with the transmit time
// placed by the probe protocol entry (entry 2).
//
// Timestamps are NTP timestamps (seconds since 1900 and a 32-bit fraction). With the NTP
// timebase bit of the command word set they count UTC: the card's clock (the PTP timescale)
// less its UTC offset.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "peemu/engine_window.h"
#include "ptpengine/engine_map.h"

namespace peemu {

class WireOut;
class TodSource;

struct NtpStats {
  std::uint64_t answers = 0;
  std::uint64_t requests = 0;  // probe requests sent
  std::uint64_t refused = 0;   // beyond the response limit
};

class NtpSide {
 public:
  using Fault = std::function<void(const std::string&)>;
  NtpSide(EngineWindow& window, WireOut& wire, TodSource& tod, const ptpengine::PacketEngineMap& map, Fault fault);

  enum class Outcome { kPass, kDrop, kAnswered };
  struct Geometry;

  // True when the active page holds an NTP server's templates: a filter that hands its requests
  // to the hash lookup then asks for an NTP answer (the IPv4 daemon's filters do so).
  bool answers_requests(std::uint32_t command);

  // A request an NTP filter took, with the fields it picked out.
  Outcome answer(std::span<const std::uint8_t> frame, const std::vector<std::uint16_t>& extracts, bool version3,
                 std::int64_t rx_tod_ns, std::uint32_t command);
  // True when a scheduler entry of this command word's active page is the NTP probe's (its
  // page holds a probe template); the request has then been sent when the engine allowed it.
  bool serve_entry(std::uint32_t word1, std::uint32_t command);
  // Called with the time of day as the schedule runs: answers older than a second leave the
  // count register.
  void tick(std::int64_t tod_ns);

  const NtpStats& stats() const { return stats_; }

 private:
  struct Template;
  bool load_template(std::uint32_t slot, std::uint16_t kind, Template& t);
  bool read_record(const Geometry& ip, std::uint32_t link, std::vector<std::uint16_t>& units, const std::string& what);
  bool place_record(Template& t, const std::vector<std::uint16_t>& units);
  bool place_values(Template& t, std::uint32_t entry, std::span<const std::uint8_t> request,
                    const std::vector<std::uint16_t>& extracts, std::int64_t rx_ntp, std::uint32_t command);
  std::int64_t ntp_time(std::int64_t tod_ns, std::uint32_t command) const;
  bool within_limit(std::int64_t rx_tod_ns);
  void count_answers(std::int64_t tod_ns);

  EngineWindow& window_;
  WireOut& wire_;
  TodSource& tod_;
  ptpengine::PacketEngineMap map_;
  Fault fault_;
  std::int64_t second_ = -1;
  std::uint32_t answered_ = 0;       // answers in second_
  std::deque<std::int64_t> recent_;  // times of the answers of the last second
  NtpStats stats_;
};

}  // namespace peemu
