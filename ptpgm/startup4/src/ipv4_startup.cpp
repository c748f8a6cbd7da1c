/*
 * Reads the IPv4 settings into the start-up state and the clock interface, starts the packet
 * engine, and turns the configured clients or the multicast entries into command lines for the
 * stack. The profile has to be read before the interfaces and before any client is added, because
 * it fixes the addressing mode that both depend on. In Unicast the static rows become clients; in
 * Multicast and Hybrid the entries are built from the own clock identity and the multicast
 * intervals. Most steps return -1 when a parameter cannot be read, while a static row whose text
 * does not parse is only flagged.
 */
#include "ptpgm/ipv4_startup.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/log.h"
#include "ptpgm/trace.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm {

namespace {

// Thirty years of 365 days for the multicast and hybrid entries' grants: in practice they do not
// expire.
constexpr const char* kMulticastLease = "946080000";
// Used both as text in the command line and, once parsed, for the look-up in the client list, so
// the two cannot drift apart.
constexpr const char* kMulticastGroupText = "224.0.1.129";
// The highest usable VLAN id: the field has 12 bits and IEEE 802.1Q reserves 4095. 0 is accepted
// too and stands for no VLAN.
constexpr long kVlanIdMax = 4094;

using ClockIdentity = std::array<std::uint8_t, 8>;

// Two digits for each byte, so 0x05 gives "05". The text has 23 characters and a NUL, which fits
// the buffer.
std::string identityText(const ClockIdentity& id) {
  char text[32];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x", id[0], id[1], id[2], id[3], id[4], id[5],
                id[6], id[7]);
  return text;
}

// The own identity as the port-enable command writes it: no zero padding.
std::string identityTextUnpadded(const ClockIdentity& id) {
  char text[32];
  std::snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x:%x:%x", id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7]);
  return text;
}

std::string addressText(const std::array<std::uint8_t, 4>& a) {
  char text[INET_ADDRSTRLEN] = {};
  (void)::inet_ntop(AF_INET, a.data(), text, sizeof text);
  return text;
}

// Returns -1 for any other character, by which parseClockIdentity recognises the end of a byte.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// The IPv4 build's run: its interface table, start-up and the stack's view of them.
class Ipv4Startup : public BuildStartup {
 public:
  explicit Ipv4Startup(const StartupContext& c)
      : startup_(c.api, c.housekeeping, table_, c.params, c.links),
        startupFacts_(startup_),
        facts_(table_, startupFacts_) {}
  StartupModule& startup() override { return startup_; }
  DaemonFacts& facts() override { return facts_; }

 private:
  // What the table does not hold: the PTP interface, the interface-rate TLV switch, the link speed.
  class StartupFacts : public DaemonFacts {
   public:
    explicit StartupFacts(const StartupModule& s) : s_(s) {}
    // Points into the start-up's own state, so it is valid only as long as the start-up exists.
    // This and the two methods below read at each call and therefore show values that are set
    // after construction.
    const char* ptpIfaceName() override { return s_.state().ptpIfaceName.data(); }
    bool interfaceRateTlv() override { return s_.getIfaceRateTLVEnable() != 0; }
    std::uint8_t linkSpeedCode() override { return s_.getEthLinkSpeed(); }

   private:
    const StartupModule& s_;
  };

  // The order of these members matters: they are constructed in the order they are declared, and
  // each later one takes references to earlier ones. The table comes first and the facts that join
  // the table and the start-up come last.
  Ipv4IfaceTable table_;
  Ipv4StartupParams startup_;
  StartupFacts startupFacts_;
  Ipv4TableFacts facts_;
};

}  // namespace

std::unique_ptr<BuildStartup> makeBuildStartup(const StartupContext& ctx) { return std::make_unique<Ipv4Startup>(ctx); }

std::optional<std::uint8_t> addressingOfProfile(long profile) {
  switch (profile) {
    case 0:
    case 3:
    case 6:
    case 99:
      return kAddressingUnicast;
    case 1:
      return kAddressingMulticast;
    case 2:
      return kAddressingHybrid;
    // Profiles such as 4 and 5 end here. There is no fallback to Unicast: readProfile takes the
    // empty result as an error and the start-up stops.
    default:
      return std::nullopt;
  }
}

bool parseClockIdentity(std::string_view text, std::array<std::uint8_t, 8>& id) {
  // Collected in a local array, so the caller's identity stays untouched when a later byte turns
  // out to be wrong.
  std::array<std::uint8_t, 8> out{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != ':') {
        return false;
      }
      ++pos;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    // Reads up to three digits although two are allowed, so that a third one is noticed and
    // refused below. "5" gives 0x05 and "b0" gives 0xB0, while "123" stops with three digits and
    // fails.
    while (pos < text.size() && digits < 3 && hexDigit(text[pos]) >= 0) {
      value = (value << 4) | static_cast<unsigned>(hexDigit(text[pos]));
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 2) {
      return false;
    }
    out[i] = static_cast<std::uint8_t>(value);
  }
  // Refuses anything left after the eighth byte, be it a ninth byte, a blank or further words.
  if (pos != text.size()) {
    return false;
  }
  id = out;
  return true;
}

bool parseIpv4(std::string_view text, std::array<std::uint8_t, 4>& address) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise. The buffer
  // starts as zeros and the size check keeps its last byte free, so the copy is terminated.
  char buf[INET_ADDRSTRLEN] = {};
  if (text.empty() || text.size() >= sizeof buf) {
    return false;
  }
  text.copy(buf, text.size());
  return ::inet_pton(AF_INET, buf, address.data()) == 1;
}

bool parseNumber(std::string_view text, long low, long high, long& value) {
  std::size_t pos = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    pos = 1;
  }
  // Refuses an empty text, a sign on its own and more than six digits. The digit limit keeps the
  // sum far from overflowing a long, but it counts leading zeros too: "0000005" is refused
  // although its value is 5.
  if (pos >= text.size() || text.size() - pos > 6) {
    return false;
  }
  long v = 0;
  for (; pos < text.size(); ++pos) {
    if (text[pos] < '0' || text[pos] > '9') {
      return false;
    }
    v = v * 10 + (text[pos] - '0');
  }
  // The sign is applied before the range check, so "-128" passes for [-128, 127] while "128" does
  // not. `value` is written only on success.
  v = negative ? -v : v;
  if (v < low || v > high) {
    return false;
  }
  value = v;
  return true;
}

int Ipv4StartupParams::readProfile() {
  const bool debug = shell_.debug != 0;
  long v = 0;
  if (readPort(kParamProfile, &v) != 0) {
    return -1;
  }
  std::optional<std::uint8_t> mode = addressingOfProfile(v);
  // The reflector serves its clients in Unicast addressing only.
  if (BuildTraits::kReflector && mode != kAddressingUnicast) {
    // An emptied mode takes the same error path as an unknown profile.
    mode.reset();
  }
  if (!mode) {
    gmTrace(debug, "PreParam: Error, incorrect ptp profile. Profile = %ld\n", v);
    return -1;
  }
  // Nothing is stored until the profile is accepted. The start-up keeps its own copy for the later
  // steps, and the clock interface gets the same values for the stack.
  state_.profile = static_cast<std::uint8_t>(v);
  state_.addressingMode = *mode;
  shell_.reflectorMode = 0;
  PTP2_ClockItf_T_setProfile(state_.profile);
  PTP2_ClockItf_T_setAddressingMode(state_.addressingMode);
  if (state_.profile != 99) {
    gmTrace(debug, "PreParam: Profile: %s\n", profileName(state_.profile));
  }
  gmTrace(debug, "PreParam: Addressing: %s\n", addressingName(state_.addressingMode));
  // Unicast ends here, so the three multicast interval parameters need not exist in that mode.
  if (state_.addressingMode == kAddressingUnicast) {
    return 0;
  }
  const struct {
    int param;
    void (*set)(std::int8_t);
    const char* line;
  } intervals[] = {
      {kParamMcastAnnounceIntv, PTP2_ClockItf_T_setMcastAnnounceInterval,
       "PreParam: Multicast Announce Interval: %d\n"},
      {kParamMcastSyncIntv, PTP2_ClockItf_T_setMcastSyncInterval, "PreParam: Multicast Sync Interval: %d\n"},
      {kParamMcastDelayIntv, PTP2_ClockItf_T_setMcastDelayRespInterval, "PreParam: Multicast Delay Interval: %d\n"},
  };
  for (const auto& i : intervals) {
    // The first parameter that cannot be read ends the loop with an error; the intervals before it
    // are already set by then.
    if (readPort(i.param, &v) != 0) {
      return -1;
    }
    i.set(static_cast<std::int8_t>(v));
    // Prints the value after the cast to eight bits, so the trace shows what the clock was given.
    gmTrace(debug, i.line, static_cast<int>(static_cast<std::int8_t>(v)));
  }
  return 0;
}

int Ipv4StartupParams::readInterfaces() {
  const bool debug = shell_.debug != 0;
  Ipv4IfaceContext ctx;
  // The table is told the addressing mode, so readProfile must have run before this.
  ctx.addressingMode = state_.addressingMode;
  ctx.debug = debug;
  if (table_.readIfaceConfig(params_, shell_.ethIface, state_.card, shell_.engine, state_.vlanMode, ctx) < 0) {
    gmTrace(debug, "PreParam: Initializing VLAN List returned error!!!");
    return -1;
  }
  // Taken over only after a successful read; on an error the flag keeps its former value.
  shell_.noInterface = table_.noInterface() ? 1 : 0;
  return 0;
}

int Ipv4StartupParams::readBuildSettings() {
  long v = 0;
  if (readPort(kParamPaddedFrame, &v) != 0) {
    return -1;
  }
  // Any value other than 0 turns the switch on.
  setJumboPktEnable(v != 0 ? 1 : 0);
  gmTrace(shell_.debug != 0, "PreParm: Unicast Turbo Mode: %s\n", v != 0 ? "TRUE" : "FALSE");
  return 0;
}

int Ipv4StartupParams::startPacketEngine() {
  // The engine is started only if init returned 0, since || stops at the first failure. Either
  // failure gives -1.
  return deps_.engine.init(shell_.engine, 0, 0) != 0 ||
                 deps_.engine.start(state_.ptpEnabled, state_.vlanMode, 0, 0) != 0
             ? -1
             : 0;
}

void Ipv4StartupParams::inject(const char* label, const std::string& line) {
  (void)links_.injectCommandLine(line);
  // Without a label the line is injected but not traced; the port-enable line uses this.
  if (label != nullptr) {
    gmTrace(shell_.debug != 0, "%s%s\n", label, line.c_str());
  }
}

// Every text is parsed and the lines printed from the parsed values.
int Ipv4StartupParams::readStaticClient(int row, StaticClient& out) {
  // The result tells three cases apart: 1 for a row in use, 0 for one switched off and -1 for a
  // parameter that cannot be read. A text that does not parse still gives 1, with its valid flag
  // false, so that the caller can report the row and go on.
  long on = 0;
  if (readInt(kParamUnicastState, state_.card, shell_.engine, row, &on) != 0) {
    return -1;
  }
  if (on == 0) {
    return 0;
  }
  std::string clockId;
  if (params_.get(kParamUnicastClockId, state_.card, shell_.engine, row, clockId, true) != 0 ||
      params_.get(kParamUnicastAddr, state_.card, shell_.engine, row, out.address, true) != 0) {
    return -1;
  }
  // A dotted IPv4 text has at most 15 characters.
  out.address = out.address.substr(0, 15);
  ClockIdentity id{};
  out.identityValid = parseClockIdentity(clockId, id);
  if (out.identityValid) {
    // Printed from the parsed bytes, which also makes the form uniform: a configured
    // "0:11:22:ff:fe:5:a:b0" becomes "00:11:22:ff:fe:05:0a:b0".
    out.identity = identityText(id);
  }
  std::array<std::uint8_t, 4> address{};
  out.addressValid = parseIpv4(out.address, address);
  if (out.addressValid) {
    std::copy(address.begin(), address.end(), out.value.begin());
    out.addressLine = addressText(address);
    // The alarm's value: the address as a number in host order.
    out.alarmValue = static_cast<std::uint32_t>(address[0]) << 24 | static_cast<std::uint32_t>(address[1]) << 16 |
                     static_cast<std::uint32_t>(address[2]) << 8 | address[3];
  }
  return 1;
}

int Ipv4StartupParams::readStaticVlan(int row, long& vlanId, bool& valid) {
  std::string text;
  if (params_.get(kParamUnicastVlanId, state_.card, shell_.engine, row, text, true) != 0) {
    return -1;
  }
  // A text that is no VLAN id sets `valid` to false and leaves vlanId as it was, but still returns
  // 0; -1 is kept for a parameter that cannot be read.
  valid = parseNumber(text, 0, kVlanIdMax, vlanId);
  return 0;
}

bool Ipv4StartupParams::staticInterval(const std::string& text, std::string& out) const {
  long interval = 0;
  // The range is that of a signed 8-bit interval. The number is printed anew, so "+3" becomes "3"
  // and "-02" becomes "-2".
  if (!parseNumber(text, -128, 127, interval)) {
    return false;
  }
  out = std::to_string(interval);
  return true;
}

// With flag 1 the entries and their grants are injected; with another value only the
// announce-receipt timeout is set. The order of the lines counts: an entry is added with "s"
// before the "u" lines that address it by its identity.
int Ipv4StartupParams::addMulticastEntries(int flag) {
  const bool debug = shell_.debug != 0;
  if (flag == 1) {
    ClockIdentity own{};
    PTP2_ClockItf_T_getClockIdentity(own.data());
    long vlanId = 0;
    // The VLAN parameter is read only with VLANs switched on; otherwise the id stays 0 and the
    // commands carry "v 0".
    if (state_.vlanMode != 0 && readPort(Ipv4IfaceTable::kParamMcastVlanId, &vlanId) != 0) {
      return -1;
    }
    long announce = 0;
    long sync = 0;
    long delay = 0;
    // All three intervals are read before the first line is injected, so an unreadable parameter
    // leaves the client list as it was.
    if (readPort(kParamMcastAnnounceIntv, &announce) != 0 || readPort(kParamMcastSyncIntv, &sync) != 0 ||
        readPort(kParamMcastDelayIntv, &delay) != 0) {
      return -1;
    }
    std::array<std::uint8_t, 4> group{};
    (void)parseIpv4(kMulticastGroupText, group);
    // Only the adding of the entry depends on the look-up. The port-enable and grant lines below
    // go out at each call with flag 1, so a repeated call adds no second entry for the group but
    // grants anew.
    if (!links_.isAddressInClientList(group)) {
      const std::string line =
          "s " + identityText(own) + " a " + kMulticastGroupText + " v " + std::to_string(vlanId) + " n";
      gmTrace(debug, "PostParam: Multicast VLANID: %ld\n", vlanId);
      inject("PostParam: Adding Multicast Entry: ", line);
    }
    inject(nullptr, "u " + identityTextUnpadded(own) + " a p");
    inject("PostParam: Adding Multicast Announce: ",
           "u " + identityText(own) + " a s " + std::to_string(announce) + " " + kMulticastLease);
    inject("PostParam: Adding Multicast Sync: ",
           "u " + identityText(own) + " s s " + std::to_string(sync) + " " + kMulticastLease);
    // Hybrid sends Announce and Sync to the group but answers delay requests by unicast, so the
    // delay grant goes to an entry of its own with the interface's address. In Multicast it goes
    // to the group's entry.
    if (state_.addressingMode == kAddressingHybrid) {
      // Without VLANs the base row supplies the address; with them it is the row that carries the
      // multicast VLAN id.
      std::uint16_t slot = Ipv4IfaceTable::kBaseRow;
      if (state_.vlanMode != 0) {
        if (table_.findIfaceByVlan(static_cast<std::uint16_t>(vlanId), &slot) != 0) {
          plat::log_msg(LOG_ERR, "PTP: Error getting iface Index from VLAN ID: %ld ", vlanId);
          return -1;
        }
      } else {
        vlanId = 0;
      }
      Ipv4IfaceEntry::Text text{};
      std::array<std::uint8_t, 4> address{};
      if (table_.getIfaceIpAddr(slot, text) != 0 || !parseIpv4(text.data(), address)) {
        plat::log_msg(LOG_ERR, "PTP: Error getting IP Address form ifaceIndex: %d ", slot);
        return -1;
      }
      // Here the look-up covers both lines: when the address is already listed, neither the entry
      // nor its delay grant is injected again.
      if (!links_.isAddressInClientList(address)) {
        // The hybrid entry's identity differs from the multicast entry's in its fifth byte.
        ClockIdentity hybrid = own;
        // Without this step both entries would have the same identity, and the "u" lines could not
        // tell them apart. An own identity 02:11:22:ff:fe:33:44:55 gives 02:11:22:ff:ff:33:44:55;
        // the cast lets 0xFF wrap to 0.
        hybrid[4] = static_cast<std::uint8_t>(hybrid[4] + 1);
        inject("PostParam: Adding Hybrid Entry: ",
               "s " + identityText(hybrid) + " a " + addressText(address) + " v " + std::to_string(vlanId) + " n");
        inject("PostParam: Adding Hybrid Delay: ",
               "u " + identityText(hybrid) + " d s " + std::to_string(delay) + " " + kMulticastLease);
      }
    } else {
      inject("PostParam: Adding Multicast Delay: ",
             "u " + identityText(own) + " d s " + std::to_string(delay) + " " + kMulticastLease);
    }
  }
  (void)PTP2_Api_setAnnounceTimeout(&api_, state_.mcastAnnounceTimeout);
  gmTrace(debug, "PostParam: Announce-receipt timeout: %d\n", state_.mcastAnnounceTimeout);
  // Set at the very end, so an error return above leaves it at the 0 that PostParam_addClients
  // wrote.
  if (flag == 1) {
    state_.refreshPending = 1;
  }
  return 0;
}

int Ipv4StartupParams::PostParam_addClients(int flag) {
  // Cleared before any work, because addMulticastEntries sets it again once its lines are out.
  state_.refreshPending = 0;
  if (state_.addressingMode == kAddressingUnicast) {
    // The flag plays no part in Unicast: the static rows are gone through whatever its value.
    return addStaticClients();
  }
  return addMulticastEntries(flag);
}

}  // namespace ptpgm
