// The simulator's stand-in of one FPGA packet engine: what the engine does with the memories
// that the packet-engine driver programs.
//
// Transmit: every valid scheduler entry sends its message (Sync, with a Follow_Up after it when
// the entry carries the two-step bits, or Announce) once per 2^interval seconds, in one of eight
// phase slots of the period, to the client record it names. The frame is the active template
// page's template with the record's units placed where the client RAM's field-descriptor header
// says, and the engine's own values (transmit time, the preceding Sync's transmit time,
// sequence counters) placed where the message's protocol entry says; the sequence counter
// marked for it is advanced in the record, and the UDP checksum is completed from the
// template's partial sum.
//
// Probe family (probe_side.cpp): a valid scheduler entry that names neither Sync nor Announce
// sends the template at the start of the active page to the client record it names. A layer-2
// template (the probe's Delay_Req) goes to the record's MAC address (and VLAN tag) with the
// record's sequence counter and the send time placed where the Delay_Req protocol entry says;
// the counter is advanced and (sequenceId, seconds, nanoseconds) of the send time is queued in
// the transmit-capture FIFO. An IP template (the metadata's IP bits) is sent the way the
// grandmaster's messages are: the record's units where the field-descriptor header places them
// for the Delay_Req, padded when the metadata says so, with the IPv4 header and UDP checksums
// completed; the Delay_Req protocol entry's values go into the PTP message behind the IP and
// UDP headers, and the send is captured as the layer-2 probe's is. A probe template to a UDP
// port other than 319 is the NTP probe's (ntp_side.h).
//
// NTP (ntp_side.h): requests that an NTP filter takes are answered from the NTP templates, and
// a scheduler entry in front of the NTP probe's template sends the probe's request.
//
// Receive: each frame from the wire goes through the enabled packet filters. A blocker drops
// it; the Delay_Req filter picks the request's fields out, the hash keys give the lookup key,
// and a valid hash record in the key's chain names the client record from which the engine
// answers with a Delay_Resp (receive time, fields of the request) and counts the answer in the
// response count register. Everything else goes on to the card.
//
// Reflector (a client RAM with a second descriptor set, reflector filters): a Delay_Req that no
// hash record answers is answered by the first reflector filter that takes it, from the
// messages that filter names (the reflector set's Delay_Resp, Sync with its Follow_Up, and
// Announce) addressed to the request's sender, through the reserved record; a reflector filter
// that compares the sequenceId under its mask takes only some requests (so that one in so many
// also gets an Announce, or reaches the card to keep the client alive). See emulator.cpp.
//
// The engine transmits only while it is out of reset with transmission enabled, and answers
// only when reception is enabled too; it reads the command register before every frame, so a
// pause or a page switch takes effect with the next one. Engine memory that the driver left
// inconsistent (an entry naming no record, a template longer than its slot, a UDP length beyond
// the frame, a looped hash chain, ...) is skipped with one log line per fault and never read
// beyond its area.
//
// The template's metadata says the frame's IP family (IPv6 or IPv4, the same bits in every
// family's metadata): the engine completes the UDP checksum of either from the partial sum, and
// fills the IPv4 header checksum of an IPv4 frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "peemu/engine_window.h"
#include "peemu/ntp_side.h"
#include "ptpengine/engine_map.h"

namespace peemu {

// Frames the engine transmits go to the wire through this. When asked, send returns the time
// of day at which the frame left (0 when that is not known); the engine asks for its Sync so that
// the Follow_Up carries when the Sync really went out.
class WireOut {
 public:
  virtual ~WireOut() = default;
  virtual std::int64_t send(std::span<const std::uint8_t> frame, bool want_tx_time) = 0;
};

// The card's time of day (the FPGA's clock), nanoseconds since the epoch.
class TodSource {
 public:
  virtual ~TodSource() = default;
  virtual std::int64_t now_ns() = 0;
  // How far the clock runs ahead of UTC (its UTC offset), nanoseconds.
  virtual std::int64_t utc_offset_ns() { return 0; }
};

// The engine's outside world.
struct EmulatorEnv {
  EngineWindow* window = nullptr;
  WireOut* wire = nullptr;
  TodSource* tod = nullptr;
};

// What became of a frame from the wire.
enum class Verdict {
  kPass,      // goes on to the card
  kDrop,      // a blocker, or a request beyond its allowance or the response limit
  kAnswered,  // a Delay_Req the engine answered; the card never sees it
};

struct EmulatorStats {
  std::uint64_t syncs = 0;
  std::uint64_t follow_ups = 0;
  std::uint64_t announces = 0;
  std::uint64_t delay_resps = 0;
  std::uint64_t passed = 0;
  std::uint64_t dropped = 0;
  std::uint64_t skipped = 0;  // frames not sent for inconsistent engine memory
  std::uint64_t delay_reqs = 0;
  std::uint64_t captures_lost = 0;  // transmit-capture entries a full FIFO had no room for
  std::uint64_t reflections = 0;    // Delay_Reqs answered from the reflector set
};

// The longest the schedule is left alone: a newly valid entry or a released pause is seen at
// most this late.
inline constexpr std::int64_t kMaxIdleNs = 10'000'000;

class Emulator {
 public:
  Emulator(const EmulatorEnv& env, std::uint16_t engine);

  // Sends every periodic message that has fallen due by the current time of day. Returns the
  // time of day at which the next one falls due, at most kMaxIdleNs ahead.
  std::int64_t run_schedule();

  // A frame from the wire, received at the given time of day.
  Verdict receive(std::span<const std::uint8_t> frame, std::int64_t rx_tod_ns);

  const EmulatorStats& stats() const { return stats_; }
  const NtpStats& ntp_stats() const { return ntp_.stats(); }

 private:
  struct EntryState {
    std::uint32_t word0 = 0;
    std::uint32_t word1 = 0;
    bool seen = false;
    std::int64_t last_period = 0;
  };
  struct Allowance {
    std::int64_t second = -1;
    std::uint32_t used = 0;
  };
  struct RecordRef {
    std::uint32_t address = 0;  // window address of word 0
    std::uint32_t bytes = 0;
    std::uint32_t described = 0;  // record units the field-descriptor header places
    std::uint32_t header = 0;     // byte offset of that header's descriptor set in the client RAM
  };
  // The client RAM's descriptor sets as the engine reads them.
  struct ClientLayout {
    std::uint32_t described = 0;            // descriptors of the first set; 0 when it has no end
    std::uint32_t reflector_described = 0;  // of the second set; 0 when there is none
    std::uint32_t records_start = 0;        // byte offset of the first client record
    std::uint32_t second_set_at = 0;        // byte offset of the second set
    std::uint32_t record_align = 8;         // records are whole multiples of it (4 with a second set)
  };
  // The first reflector filter that took a request, with the fields it picked out.
  struct Reflection {
    std::uint32_t filter = 0;  // window address of the filter
    bool pass = false;         // the request goes on to the card as well
    std::vector<std::uint16_t> extracts;
  };
  struct Values;

  void serve_entry(std::uint32_t index, std::uint32_t word0, std::uint32_t word1);
  // An entry of the probe family (probe_side.cpp).
  void serve_probe_entry(std::uint32_t index, std::uint32_t word1);
  // True when the active page's probe template is a PTP probe's IP request (UDP to port 319),
  // which the NTP side leaves alone.
  bool ptp_probe_page();
  void send_delay_req(std::uint32_t slot, const std::string& where, const RecordRef& record);
  // The probe's Delay_Req from an IP template, through send_message; false when not sent.
  // *sequence receives the sequenceId it carries, *sent when it left.
  bool send_ip_delay_req(const RecordRef& record, std::uint16_t* sequence, std::int64_t* sent);
  // Queues (sequenceId, seconds, nanoseconds) of a sent Delay_Req in the transmit-capture FIFO.
  void capture_delay_req(std::uint16_t sequence, std::int64_t sent);
  // Builds and sends one message; false when engine memory did not allow it. *tx_time receives
  // when the frame left (0 when not known), when asked for.
  bool send_message(std::uint32_t template_slot, std::uint32_t protocol_type, const RecordRef& record,
                    const Values& values, std::uint16_t* announce_seq, std::uint16_t* sync_seq,
                    std::int64_t* tx_time = nullptr);
  bool read_record(const RecordRef& record, std::vector<std::uint16_t>& units);
  ClientLayout client_layout();
  bool resolve_record(std::uint32_t link, RecordRef& record, const std::string& what);
  // The fields a filter picks out of a frame; false when one lies beyond it.
  bool read_extracts(std::uint32_t filter, std::uint32_t count, std::span<const std::uint8_t> frame,
                     std::vector<std::uint16_t>& extracts);
  // The Delay_Resp from the client record of the request's hash record: none when the key names
  // no usable record, else kAnswered, or kDrop beyond the allowance or the response limit.
  std::optional<Verdict> answer(std::span<const std::uint8_t> frame, const std::vector<std::uint16_t>& extracts,
                                std::int64_t rx_tod_ns);
  // The messages of a reflector filter; kPass when none could be sent.
  Verdict reflect(std::span<const std::uint8_t> frame, const Reflection& reflection, std::int64_t rx_tod_ns);
  // An NTP request (no extracts: the filter could not pick its fields out): answered, dropped
  // beyond the response limit, or kPass for the filters after the NTP filter to decide.
  Verdict ntp_answer(std::span<const std::uint8_t> frame, const std::vector<std::uint16_t>* extracts, bool version3,
                     std::int64_t rx_tod_ns);
  bool within_limits(std::uint32_t hash_record, std::uint32_t allowance, std::int64_t rx_tod_ns);
  // Room for one more answer this second under the response limit register.
  bool response_room(std::int64_t rx_tod_ns);
  void fault(const std::string& text);

  EmulatorEnv env_;
  ptpengine::PacketEngineMap map_;
  std::uint16_t engine_;
  std::uint32_t command_ = 0;  // the command word of the frame under way
  std::vector<EntryState> entries_;
  std::vector<Allowance> allowances_;
  Allowance responses_;
  std::set<std::string> logged_;
  EmulatorStats stats_;
  NtpSide ntp_;
};

}  // namespace peemu
