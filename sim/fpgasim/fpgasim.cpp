/*
 * Runs one command from the command line against the simulated FPGA model of a card root. run()
 * settles the root, attaches to the model and passes the remaining words to command(), which
 * handles short commands itself and sends the rest to get(), set() or show(). The helpers report
 * success as 0 and a word they cannot use as 1, which run() turns into the usage text and exit
 * status 1. Arguments are views into argv, and the text parsers check form and range before a
 * value reaches the model.
 */
#include "fpgasim.h"

#include <time.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/fpga.h"
#include "platform/paths.h"

namespace fpgasim {
namespace {

using plat::fpga::Model;

constexpr const char* kUsage =
    "usage: fpgasim [--root DIR] COMMAND   (DIR defaults to CARD_ROOT)\n"
    "  show                        the whole model\n"
    "  get status|leap|time-status|tod-offset|tod|gps|upgrade|pre-reboot\n"
    "  get led REQ | get count REQ | get word ENGINE OFFSET\n"
    "  set status WORD | set leap N | set time-status WORD | set tod-offset NS | set upgrade WORD\n"
    "  set word ENGINE OFFSET VALUE  (OFFSET from the engine's base)\n"
    "  set led-status WORD | set fpga-version WORD    the front LEDs' word, the version block's\n"
    "  set port-counters PORT W0 .. W8                the counters of packet port 0 or 1 (request 56)\n"
    "  get bar BAR OFFSET | set bar BAR OFFSET VALUE   a word of PCI window 0-2 (fpgareg's r, w)\n"
    "  set gps SECONDS [SCALE]     the card's time of day in GPS seconds, running SCALE times\n"
    "                              real time from now (default CARD_TIME_SCALE)\n"
    "  set ptp-error N             the PTP clock's seconds run N ahead of GPS + 315964819\n"
    "  bit NAME [on|off]           show or set a status bit: active peer-active\n"
    "                              peer-present peer-ready slot-ioc2 imc-absent\n"
    "  fail REQ TIMES              fail the next TIMES requests REQ (-1 for ever, 0 stop)\n"
    "  fail-address ADDR|off       fail word requests at this window address\n"
    "  page-toggle on|off          a command-word write with bit 27 flips bit 26\n"
    "  latency-clear on|off        a command-word write clears bit 22\n"
    "  reset-counts                zero the request counters\n"
    "  tick                        give one tick (request 29) in manual mode\n"
    "  tick-mode clock|manual      ticks at each second of the card's clock, or by 'tick'\n"
    "  get dti-setall PORT | get dti-inget PORT | get dti-reg OFFSET    (blocks in hex)\n"
    "  set dti-outget PORT HEX | set dti-inget PORT HEX   scripted get-all blocks (40 / 100 bytes)\n"
    "  set dti-download-state N | set dti-status N | set dti-reg OFFSET VALUE\n"
    "  dti-bad-magic out|in PORT on|off   the get-all blocks of the port lose their magic word\n"
    "  dti-loopback on|off         input get-all blocks from the set-all blocks of the same port\n"
    "  pair DIR|off                this card and the card at root DIR are the chassis' pair\n"
    "  reset                       power-on defaults\n";

// Ties a name typed on the command line to the mask of its bit in the status word.
struct StatusBit {
  const char* name;
  std::uint32_t mask;
};

// The bit command looks names up here and show prints them in this order. A row added here works
// in both, but the name list in the usage text is kept separately.
constexpr StatusBit kStatusBits[] = {
    {"active", plat::fpga::kStatusActive},
    {"peer-active", plat::fpga::kStatusPeerActive},
    {"peer-present", plat::fpga::kStatusPeerPresent},
    {"peer-ready", plat::fpga::kStatusPeerReady},
    {"slot-ioc2", plat::fpga::kStatusSlotIoc2},
    {"imc-absent", plat::fpga::kStatusImcAbsent},
};

// The requests whose byte the model keeps (LED test, LEDs, 40 and 53).
constexpr unsigned kLedRequests[] = {10, 11, 12, 13, 14, 15, 40, 53};
// Request numbers run from 0 to 127; the same bound limits the loops in show().
constexpr unsigned kRequestCount = 128;
// LED requests have a tighter bound: "get count 64" is accepted while "get led 64" is refused.
constexpr unsigned kLedRequestCount = 64;

// Base 0 lets the prefix choose the radix, so 16, 0x10 and 020 are the same value. The whole text
// must be a number, and max itself is allowed. A leading minus is refused up front because
// strtoull would wrap it to a huge positive number instead of failing. out keeps its value on
// failure.
bool parse_u64(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  // strtoull needs a terminated string, which a view does not promise.
  std::string s(text);
  if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') {
    return false;
  }
  // strtoull sets errno on overflow but never clears it, so a leftover error would make a good
  // number look bad.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || end == s.c_str() || *end != '\0' || v > max) {
    return false;
  }
  out = v;
  return true;
}

// The bound is checked in 64 bits first, so the narrowing cast cannot lose anything: 0xFFFFFFFF
// passes and 0x100000000 is refused. On failure out is untouched.
bool parse_u32(std::string_view text, std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!parse_u64(text, 0xFFFFFFFFu, v)) {
    return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

// The signed counterpart of parse_u64: a sign is accepted and both limits are inclusive. Text
// beyond 64 bits is caught through errno, since strtoll then returns a clamped value that could
// lie within the limits.
bool parse_i64(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& out) {
  std::string s(text);
  if (s.empty() || s[0] == ' ') {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || end == s.c_str() || *end != '\0' || v < min || v > max) {
    return false;
  }
  out = v;
  return true;
}

// Leaves out alone when the word is unknown, so the caller must test the result.
bool parse_on_off(std::string_view text, bool& out) {
  if (text == "on" || text == "1") {
    out = true;
    return true;
  }
  if (text == "off" || text == "0") {
    out = false;
    return true;
  }
  return false;
}

// Keeps the number below kRequestCount, so 127 is the last one accepted.
bool parse_request(std::string_view text, unsigned& out) {
  std::uint32_t v = 0;
  if (!parse_u32(text, v) || v >= kRequestCount) {
    return false;
  }
  out = v;
  return true;
}

// ENGINE OFFSET -> window address: engine 0 or 1, a word offset inside the engine's half.
bool parse_engine_address(std::string_view engine, std::string_view offset, std::uint32_t& address) {
  std::uint32_t e = 0;
  std::uint32_t off = 0;
  if (!parse_u32(engine, e) || e > 1 || !parse_u32(offset, off)) {
    return false;
  }
  // The base of engine 1 doubles as the size of one engine's half, which keeps an offset for
  // engine 0 from reaching into engine 1. The low two bits must be clear because words are 4
  // bytes: 8 passes, 6 does not.
  if (off >= plat::fpga::kEngineBase[1] || (off & 3u) != 0) {
    return false;
  }
  address = plat::fpga::kEngineBase[e] + off;
  return true;
}

// BAR OFFSET -> bar 0-2 and a word offset inside the model's window.
bool parse_bar_address(std::string_view bar, std::string_view offset, unsigned& b, std::uint32_t& off) {
  std::uint32_t v = 0;
  // off is written as soon as its text parses, before the range check below, while b is set at the
  // very end. Both are meaningful only after a true result.
  if (!parse_u32(bar, v) || v >= plat::fpga::kBars || !parse_u32(offset, off)) {
    return false;
  }
  if (off >= plat::fpga::kBarBytes || (off & 3u) != 0) {
    return false;
  }
  b = v;
  return true;
}

// The words of a bar that are not zero, as "OFFSET=VALUE"; the first few, then how many more.
std::string bar_words(const Model& m, unsigned bar) {
  constexpr int kShown = 8;
  std::string s;
  int found = 0;
  char item[32];
  for (std::uint32_t off = 0; off < plat::fpga::kBarBytes; off += 4) {
    const std::uint32_t v = m.bar_word(bar, off);
    if (v == 0) {
      continue;
    }
    // The counter moves on for each non-zero word, also past the limit, so the remainder can be
    // reported: 11 such words give eight items and " (3 more)".
    if (found++ < kShown) {
      std::snprintf(item, sizeof item, " 0x%04" PRIx32 "=0x%08" PRIx32, off, v);
      s += item;
    }
  }
  if (found > kShown) {
    std::snprintf(item, sizeof item, " (%d more)", found - kShown);
    s += item;
  }
  // Each item brings its own leading space, and so does this text, so the caller can append the
  // result directly to its label.
  return s.empty() ? " all zero" : s;
}

// The packet ports of "set port-counters" go through this check too, so the DTI port count bounds
// them as well.
bool parse_port(std::string_view text, unsigned& out) {
  std::uint32_t v = 0;
  if (!parse_u32(text, v) || v >= plat::fpga::kDtiPorts) {
    return false;
  }
  out = v;
  return true;
}

// Two lower-case digits per byte with no separators, the form parse_hex reads. The output of "get
// dti-inget" can therefore be given back to "set dti-inget".
std::string hex_of(const std::uint8_t* b, std::size_t n) {
  std::string s;
  char two[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", b[i]);
    s += two;
  }
  return s;
}

// Needs exactly two digits per byte, in either case and without a 0x prefix; "a5" becomes 10 * 16
// + 5 = 165. A bad digit stops the loop with earlier bytes already written, so callers parse into
// a local buffer and drop it on failure.
bool parse_hex(std::string_view text, std::uint8_t* out, std::size_t n) {
  if (text.size() != 2 * n) {
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    unsigned v = 0;
    for (char c : text.substr(2 * i, 2)) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) {
        return false;
      }
      v = v * 16 + static_cast<unsigned>(d);
    }
    out[i] = static_cast<std::uint8_t>(v);
  }
  return true;
}

// Prints the tick mode and the DTI part of the model as the closing section of show(). The set-all
// block of each port is copied out and dumped in hex on that port's line.
void show_dti(const Model& m, std::FILE* out) {
  using namespace plat::fpga;
  std::fprintf(out, "tick          %s given %" PRIu32 "\n", m.manual_tick() ? "manual" : "clock", m.ticks_given());
  DtiDownload d = m.dti_download();
  std::fprintf(out,
               "dti-download  state %" PRIu32 " length %" PRIu32 " words %" PRIu32 " %" PRIu32 " sum 0x%08" PRIx32 "\n",
               m.dti_download_state(), d.length, d.word1, d.word2, d.checksum);
  std::fprintf(out,
               "dti-words     debug 0x%" PRIx32 " jamsync %" PRIu32 " gpssec %" PRIu32 " trigger 0x%" PRIx32
               " active-input %" PRIu32 " status 0x%" PRIx32 "\n",
               m.dti_word(kDtiDriverDebug), m.dti_word(kDtiJamSync), m.dti_word(kDtiGpsSec),
               m.dti_word(kDtiTriggerTime), m.dti_word(kDtiActiveInput), m.dti_status());
  std::fprintf(out, "dti-loopback  %s\n", m.dti_loopback() ? "on" : "off");
  for (unsigned p = 0; p < kDtiPorts; ++p) {
    std::uint8_t set[kDtiOutputSetAllSize];
    m.dti_setall(p, set);
    std::fprintf(out, "dti-port %u    enable %" PRIu32 " bad-magic out %s in %s setall %" PRIu32 " %s\n", p,
                 m.dti_output_enable(p), m.dti_output_bad_magic(p) ? "on" : "off",
                 m.dti_input_bad_magic(p) ? "on" : "off", m.dti_setall_count(p), hex_of(set, sizeof set).c_str());
  }
}

// The pointer leads into the constant table, so it stays valid and must not be freed; an unknown
// name gives null.
const StatusBit* find_bit(std::string_view name) {
  for (const StatusBit& b : kStatusBits) {
    if (name == b.name) {
      return &b;
    }
  }
  return nullptr;
}

// Puts a space before each name, so the result fits straight behind the hex word and is empty when
// none of the known bits is set.
std::string status_names(std::uint32_t status) {
  std::string names;
  for (const StatusBit& b : kStatusBits) {
    if ((status & b.mask) != 0) {
      names += ' ';
      names += b.name;
    }
  }
  return names;
}

void show(const Model& m, std::FILE* out) {
  std::uint32_t status = m.status_word();
  std::fprintf(out, "status        0x%08" PRIx32 "%s\n", status, status_names(status).c_str());
  std::fprintf(out, "leds         ");
  for (unsigned r : kLedRequests) {
    std::fprintf(out, " %u=%u", r, static_cast<unsigned>(m.led(r)));
  }
  std::fprintf(out, "\n");
  std::fprintf(out, "leap          %" PRIu32 "\n", m.leap_count());
  std::fprintf(out, "time-status   0x%08" PRIx32 "\n", m.time_status());
  std::fprintf(out, "tod-offset    %" PRId64 "\n", m.tod_offset_ns());
  std::fprintf(out,
               "time-of-day   gps %" PRIu32 " scale %g ptp-error %" PRId32 " source %" PRIu32 " valid-flag %" PRIu32
               " leap-valid %" PRIu32 " leap-ind ptp %" PRIu32 " ntp %" PRIu32 " sync-window %" PRIu32
               " leaps-applied %" PRIu32 " jams %" PRIu32 "\n",
               m.gps_seconds(), m.gps_scale(), m.ptp_seconds_error(), m.tod_word(plat::fpga::kTodSource),
               m.tod_word(plat::fpga::kTimeValidFlag), m.tod_word(plat::fpga::kLeapValid),
               m.tod_word(plat::fpga::kPtpLeapIndicator), m.tod_word(plat::fpga::kNtpLeapIndicator),
               m.tod_word(plat::fpga::kSyncWindow), m.request_count(plat::fpga::kLeapApplied),
               m.request_count(plat::fpga::kJamPtpClock));
  std::fprintf(out, "upgrade       0x%08" PRIx32 "\n", m.upgrade_word());
  std::fprintf(out, "pre-reboot    %" PRIu32 "\n", m.pre_reboot_count());
  for (unsigned e = 0; e < 2; ++e) {
    // Model addresses are absolute within the window, so each register offset is added to the
    // engine's own base.
    std::uint32_t base = plat::fpga::kEngineBase[e];
    std::fprintf(out,
                 "engine %u      command 0x%08" PRIx32 " response-limit 0x%08" PRIx32 " response-count 0x%08" PRIx32
                 "\n",
                 e, m.engine_word(base + plat::fpga::kCommandWordOffset),
                 m.engine_word(base + plat::fpga::kResponseLimitOffset),
                 m.engine_word(base + plat::fpga::kResponseCountOffset));
  }
  for (unsigned b = 0; b < plat::fpga::kBars; ++b) {
    std::fprintf(out, "bar %u        %s\n", b, bar_words(m, b).c_str());
  }
  std::fprintf(out, "command-word  page-toggle %s latency-clear %s\n", m.toggles_page() ? "on" : "off",
               m.clears_latency() ? "on" : "off");
  std::uint32_t fa = m.failing_address();
  // The value with all bits set means that no address fails. It cannot clash with a chosen
  // address, because "fail-address" accepts only multiples of 4.
  if (fa == ~0u) {
    std::fprintf(out, "fail-address  off\n");
  } else {
    std::fprintf(out, "fail-address  0x%05" PRIx32 "\n", fa);
  }
  std::fprintf(out, "fail         ");
  for (unsigned r = 0; r < kRequestCount; ++r) {
    // Compared with zero rather than tested for a positive count, so that a request failing for
    // ever, count -1, is listed too.
    if (m.failing_times(r) != 0) {
      std::fprintf(out, " %u=%d", r, m.failing_times(r));
    }
  }
  std::fprintf(out, "\n");
  std::fprintf(out, "counts       ");
  for (unsigned r = 0; r < kRequestCount; ++r) {
    if (m.request_count(r) != 0) {
      std::fprintf(out, " %u=%" PRIu32, r, m.request_count(r));
    }
  }
  std::fprintf(out, "\n");
  show_dti(m, out);
}

// Prints one value and returns 0, or prints nothing and returns 1. Forms are told apart by word
// count and then by name; an argument that does not parse makes its condition false, and control
// runs through the remaining forms to the final return 1.
int get(Model& m, const std::vector<std::string_view>& a, std::FILE* out) {
  // a[0] is "get".
  if (a.size() == 2) {
    std::string_view what = a[1];
    if (what == "status") {
      std::fprintf(out, "0x%08" PRIx32 "\n", m.status_word());
    } else if (what == "leap") {
      std::fprintf(out, "%" PRIu32 "\n", m.leap_count());
    } else if (what == "time-status") {
      std::fprintf(out, "0x%08" PRIx32 "\n", m.time_status());
    } else if (what == "tod-offset") {
      std::fprintf(out, "%" PRId64 "\n", m.tod_offset_ns());
    } else if (what == "tod") {
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      // The cast comes before the multiplication so that the seconds are scaled in 64 bits
      // whatever the width of time_t.
      std::int64_t ns = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec + m.tod_offset_ns();
      std::int64_t sec = ns / 1000000000;
      std::int64_t rem = ns % 1000000000;
      // Division rounds toward zero, which leaves a negative remainder for times before the epoch.
      // Borrowing a second keeps the fraction positive: -1500000000 ns first gives -1 and
      // -500000000, then -2 and 500000000, printed as -2.500000000, that is -2 plus half a second.
      if (rem < 0) {
        rem += 1000000000;
        sec -= 1;
      }
      std::fprintf(out, "%" PRId64 ".%09" PRId64 "\n", sec, rem);
    } else if (what == "gps") {
      std::fprintf(out, "%" PRIu32 "\n", m.gps_seconds());
    } else if (what == "upgrade") {
      std::fprintf(out, "0x%08" PRIx32 "\n", m.upgrade_word());
    } else if (what == "pre-reboot") {
      std::fprintf(out, "%" PRIu32 "\n", m.pre_reboot_count());
    } else {
      return 1;
    }
    return 0;
  }
  unsigned req = 0;
  unsigned port = 0;
  if (a.size() == 3 && a[1] == "dti-setall" && parse_port(a[2], port)) {
    std::uint8_t set[plat::fpga::kDtiOutputSetAllSize];
    m.dti_setall(port, set);
    std::fprintf(out, "%s\n", hex_of(set, sizeof set).c_str());
    return 0;
  }
  if (a.size() == 3 && a[1] == "dti-inget" && parse_port(a[2], port)) {
    std::uint8_t in[plat::fpga::kDtiInputGetAllSize];
    m.dti_input_getall(port, in);
    std::fprintf(out, "%s\n", hex_of(in, sizeof in).c_str());
    return 0;
  }
  std::uint32_t offset = 0;
  if (a.size() == 3 && a[1] == "dti-reg" && parse_u32(a[2], offset) && offset < plat::fpga::kDtiRegBytes) {
    std::fprintf(out, "0x%08" PRIx32 "\n", m.dti_register(offset));
    return 0;
  }
  // parse_request allows numbers up to 127, so the smaller LED bound has to be tested as well.
  if (a.size() == 3 && a[1] == "led" && parse_request(a[2], req) && req < kLedRequestCount) {
    std::fprintf(out, "%u\n", static_cast<unsigned>(m.led(req)));
    return 0;
  }
  if (a.size() == 3 && a[1] == "count" && parse_request(a[2], req)) {
    std::fprintf(out, "%" PRIu32 "\n", m.request_count(req));
    return 0;
  }
  std::uint32_t address = 0;
  if (a.size() == 4 && a[1] == "word" && parse_engine_address(a[2], a[3], address)) {
    std::fprintf(out, "0x%08" PRIx32 "\n", m.engine_word(address));
    return 0;
  }
  unsigned bar = 0;
  if (a.size() == 4 && a[1] == "bar" && parse_bar_address(a[2], a[3], bar, offset)) {
    std::fprintf(out, "0x%08" PRIx32 "\n", m.bar_word(bar, offset));
    return 0;
  }
  return 1;
}

// Changes one item of the model and returns 0, or returns 1 when the name, the word count or a
// value does not fit. Values are parsed before the model's setter is called, so a refused command
// changes nothing.
int set(Model& m, const std::vector<std::string_view>& a) {
  std::uint32_t v = 0;
  if (a.size() == 3) {
    std::string_view what = a[1];
    // The signed values and the scaled clock are dealt with before the common parse_u32 below,
    // which would refuse a minus sign or an offset wider than 32 bits.
    if (what == "tod-offset") {
      std::int64_t ns = 0;
      if (!parse_i64(a[2], INT64_MIN, INT64_MAX, ns)) {
        return 1;
      }
      m.set_tod_offset_ns(ns);
      return 0;
    }
    if (what == "ptp-error") {
      std::int64_t e = 0;
      // These limits make the narrowing cast below lossless.
      if (!parse_i64(a[2], INT32_MIN, INT32_MAX, e)) {
        return 1;
      }
      m.set_ptp_seconds_error(static_cast<std::int32_t>(e));
      return 0;
    }
    if (what == "gps") {
      if (!parse_u32(a[2], v)) {
        return 1;
      }
      // Without a SCALE word the clock runs at the platform's configured time scale; the four-word
      // form below takes the scale from the command.
      m.set_gps_seconds(v, plat::time_scale());
      return 0;
    }
    // The remaining three-word forms share one unsigned value, parsed before the name is looked
    // at. For example, "set leap 0x25" stores 37.
    if (!parse_u32(a[2], v)) {
      return 1;
    }
    if (what == "status") {
      m.set_status_word(v);
    } else if (what == "leap") {
      m.set_leap_count(v);
    } else if (what == "time-status") {
      m.set_time_status(v);
    } else if (what == "upgrade") {
      m.set_upgrade_word(v);
    } else if (what == "dti-download-state") {
      m.set_dti_download_state(v);
    } else if (what == "dti-status") {
      m.set_dti_status(v);
    } else if (what == "led-status") {
      m.set_led_status(v);
    } else if (what == "fpga-version") {
      m.set_fpga_version(v);
    } else {
      return 1;
    }
    return 0;
  }
  unsigned port = 0;
  // The count is the words "set", "port-counters" and the port, plus one word per counter: with W0
  // to W8 that is 3 + 9 = 12.
  if (a.size() == 3 + plat::fpga::kPortCounterWords && a[1] == "port-counters" && parse_port(a[2], port)) {
    std::uint32_t words[plat::fpga::kPortCounterWords] = {};
    for (std::size_t i = 0; i < plat::fpga::kPortCounterWords; ++i) {
      // The counters are gathered locally first, so a bad last word leaves the model's old set
      // whole instead of half replaced.
      if (!parse_u32(a[3 + i], words[i])) {
        return 1;
      }
    }
    m.set_port_counters(port, words);
    return 0;
  }
  if (a.size() == 4 && a[1] == "gps" && parse_u32(a[2], v)) {
    std::int64_t scale = 0;
    // The scale must be a whole number from 1 to 1000000, so the clock can be neither stopped nor
    // run backwards from here.
    if (!parse_i64(a[3], 1, 1000000, scale)) {
      return 1;
    }
    m.set_gps_seconds(v, static_cast<double>(scale));
    return 0;
  }
  if (a.size() == 4 && a[1] == "dti-outget" && parse_port(a[2], port)) {
    std::uint8_t b[plat::fpga::kDtiOutputGetAllSize];
    // The buffer size decides how many digits are needed, twice the byte count, so a shortened
    // block is refused rather than padded.
    if (!parse_hex(a[3], b, sizeof b)) {
      return 1;
    }
    m.set_dti_output_getall(port, b);
    return 0;
  }
  if (a.size() == 4 && a[1] == "dti-inget" && parse_port(a[2], port)) {
    std::uint8_t b[plat::fpga::kDtiInputGetAllSize];
    if (!parse_hex(a[3], b, sizeof b)) {
      return 1;
    }
    m.set_dti_input_getall(port, b);
    return 0;
  }
  // v holds the register offset in this form, which is why the new content goes into a separate
  // variable.
  if (a.size() == 4 && a[1] == "dti-reg" && parse_u32(a[2], v) && v < plat::fpga::kDtiRegBytes) {
    std::uint32_t value = 0;
    if (!parse_u32(a[3], value)) {
      return 1;
    }
    m.set_dti_register(v, value);
    return 0;
  }
  std::uint32_t address = 0;
  if (a.size() == 5 && a[1] == "word" && parse_engine_address(a[2], a[3], address) && parse_u32(a[4], v)) {
    m.set_engine_word(address, v);
    return 0;
  }
  unsigned bar = 0;
  // address is reused here for the offset within the PCI window; it is not an engine address in
  // this form.
  if (a.size() == 5 && a[1] == "bar" && parse_bar_address(a[2], a[3], bar, address) && parse_u32(a[4], v)) {
    m.set_bar_word(bar, address, v);
    return 0;
  }
  return 1;
}

// Needs at least one word in a, which run() guarantees. A known name with the wrong number of
// words matches no branch and ends in the same return 1 as an unknown name.
int command(Model& m, const std::vector<std::string_view>& a, std::FILE* out) {
  std::string_view cmd = a[0];
  bool on = false;
  if (cmd == "show" && a.size() == 1) {
    show(m, out);
    return 0;
  }
  if (cmd == "get") {
    return get(m, a, out);
  }
  if (cmd == "set") {
    return set(m, a);
  }
  if (cmd == "bit" && (a.size() == 2 || a.size() == 3)) {
    const StatusBit* b = find_bit(a[1]);
    if (b == nullptr) {
      return 1;
    }
    if (a.size() == 2) {
      // The masked bit can sit anywhere in the word, so it is reduced to 1 or 0 for printing.
      std::fprintf(out, "%d\n", (m.status_word() & b->mask) != 0 ? 1 : 0);
      return 0;
    }
    if (!parse_on_off(a[2], on)) {
      return 1;
    }
    // Hands over just the mask of the named bit, whereas "set status" supplies the whole word.
    m.set_status_bits(b->mask, on);
    return 0;
  }
  if (cmd == "fail" && a.size() == 3) {
    unsigned req = 0;
    std::int64_t times = 0;
    // -1 is the lowest count accepted and stands for failing for ever, while 0 ends the failures.
    // The upper limit keeps the cast to int below lossless.
    if (!parse_request(a[1], req) || !parse_i64(a[2], -1, INT32_MAX, times)) {
      return 1;
    }
    m.fail_request(req, static_cast<int>(times));
    return 0;
  }
  if (cmd == "fail-address" && a.size() == 2) {
    std::uint32_t address = 0;
    if (a[1] == "off") {
      m.fail_address(~0u);
      return 0;
    }
    // The address must be inside the window and on a word boundary, which also keeps it apart from
    // the all-ones value that switches the failure off.
    if (!parse_u32(a[1], address) || address >= plat::fpga::kWindowBytes || (address & 3u) != 0) {
      return 1;
    }
    m.fail_address(address);
    return 0;
  }
  // The model takes both switches in one call, so the one not named is read back and passed on
  // unchanged; otherwise turning one on would overwrite the other.
  if ((cmd == "page-toggle" || cmd == "latency-clear") && a.size() == 2 && parse_on_off(a[1], on)) {
    if (cmd == "page-toggle") {
      m.set_command_word_behaviour(on, m.clears_latency());
    } else {
      m.set_command_word_behaviour(m.toggles_page(), on);
    }
    return 0;
  }
  if (cmd == "tick" && a.size() == 1) {
    m.give_tick();
    return 0;
  }
  if (cmd == "tick-mode" && a.size() == 2 && (a[1] == "clock" || a[1] == "manual")) {
    m.set_manual_tick(a[1] == "manual");
    return 0;
  }
  if (cmd == "dti-loopback" && a.size() == 2 && parse_on_off(a[1], on)) {
    m.set_dti_loopback(on);
    return 0;
  }
  unsigned port = 0;
  // The parsers run last, after the name and direction match, so port and on are both set when the
  // body uses them.
  if (cmd == "dti-bad-magic" && a.size() == 4 && (a[1] == "out" || a[1] == "in") && parse_port(a[2], port) &&
      parse_on_off(a[3], on)) {
    if (a[1] == "out") {
      m.set_dti_output_bad_magic(port, on);
    } else {
      m.set_dti_input_bad_magic(port, on);
    }
    return 0;
  }
  if (cmd == "reset-counts" && a.size() == 1) {
    m.reset_counts();
    return 0;
  }
  if (cmd == "pair" && a.size() == 2) {
    // The word "off" is taken as the request to end the pairing, so a card directory with that
    // relative name must be spelled another way, such as ./off. pair_with reports success as true,
    // which is turned into 0 here.
    return m.pair_with(a[1] == "off" ? std::string() : std::string(a[1])) ? 0 : 1;
  }
  if (cmd == "reset" && a.size() == 1) {
    m.reset();
    return 0;
  }
  return 1;
}

}  // namespace

// Returns the exit status and writes to the two given streams, so a caller other than the
// program's main can collect the output.
int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  // Skips the program name; an argc of 0 gives an empty list instead of reading past argv.
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  // --root counts only as the first argument and must come before the model is attached, because
  // the root decides which model is opened. Its two words are then removed so that the command
  // starts at index 0.
  if (args.size() >= 2 && args[0] == "--root") {
    if (args[1].empty()) {
      std::fprintf(err, "fpgasim: empty root\n");
      return 1;
    }
    plat::set_card_root(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    // Help is answered before the root check, so it works without a card. Asked for, it goes to
    // the normal output with status 0; with no command at all it goes to the error stream with
    // status 1.
    std::fputs(kUsage, args.empty() ? err : out);
    return args.empty() ? 1 : 0;
  }
  // Without a root the model would land in the machine's own /dev.
  if (plat::card_root().empty()) {
    std::fprintf(err, "fpgasim: no card root (set CARD_ROOT or use --root DIR)\n");
    return 1;
  }
  Model* m = Model::attach();
  if (m == nullptr) {
    std::fprintf(err, "fpgasim: cannot open the model at %s: %s\n", plat::card_path(plat::fpga::kDevicePath).c_str(),
                 std::strerror(errno));
    return 1;
  }
  // Any non-zero result is reported as a bad command, including a pairing that the model refused.
  if (command(*m, args, out) != 0) {
    std::fprintf(err, "fpgasim: bad command\n%s", kUsage);
    return 1;
  }
  return 0;
}

}  // namespace fpgasim
