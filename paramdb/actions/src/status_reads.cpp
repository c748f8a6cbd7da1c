/*
 * Answers read-only parameters as text: each getter writes its value into the caller's buffer and
 * returns 0, or returns a negative result and leaves no answer. Some getters take a stored row and
 * replace out-of-range values with a default in the answer, leaving the row as it is; others ask
 * the network driver, the FPGA, the clock and standby libraries or the timing engine. The
 * exception to pure reading is the clock identity, which is worked out from a hardware address and
 * written back to the store under the database mutex. The engine is asked under its own mutex. The
 * registration function at the end ties getter names to the functions.
 */
#include "paramdb/status_reads.h"

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

#include "korv_clock.h"
#include "korv_hsbd.h"
#include "korv_rcom.h"
#include "paramdb/callbacks.h"
#include "paramdb/daemon_action_guards.h"
#include "paramdb/daemon_state.h"
#include "paramdb/db_bindings.h"
#include "paramdb/descriptor.h"
#include "paramdb/net_ioctl.h"
#include "paramdb/records.h"
#include "paramdb/report_file.h"
#include "platform/ethdrv.h"
#include "platform/fd.h"
#include "platform/fpga.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "status_reads_internal.h"

namespace paramdb {

namespace {

using detail::kRedundancy;
using detail::kRedundancyPort;
constexpr std::uint16_t kMaxClients = 1023;
using detail::kClockId;
constexpr std::uint16_t kDscp = 1029;
constexpr std::uint16_t kTimescale = 1060;
constexpr std::uint16_t kPaddedFrame = 1158;
constexpr std::uint16_t kReflectorTimeout = 1159;
constexpr std::uint16_t kReflectorVlanId = 1160;
constexpr std::uint16_t kReflectorAnnounce = 1161;
constexpr std::uint16_t kReflectorSyncDelay = 1162;
constexpr std::uint16_t kLeaseExtension = 1163;
constexpr std::uint16_t kIpv6VlanConfig = 1179;
constexpr std::uint16_t kOverrideFirst = 1200;  // clock class; the record's fields follow in id order
constexpr std::uint16_t kOverrideLast = 1207;   // UTC offset valid

constexpr std::int16_t kRteOscillator = 42;
constexpr std::uint32_t kLeapBase = 19;  // the FPGA counts GPS - UTC; UTC - TAI is 19 s more

// Both letter cases are listed because the comparison is case-sensitive; a mixed-case spelling
// does not count as all ones.
constexpr const char* kAllOnes[] = {"FF:FF:FF:FF:FF:FF:FF:FF", "ff:ff:ff:ff:ff:ff:ff:ff"};

// Returns 0 so that a getter can end with this call; a getter that can fail has to return its
// error before reaching it.
int answer_number(char* out, std::int64_t v) {
  std::snprintf(out, kParamGetterOutSize, "%lld", static_cast<long long>(v));
  return 0;
}

bool redundancy_on(Database& db) { return stored_number(db, kRedundancy, 0, 0, 0) != 0; }

// The ports of the card's own row are bonded.
bool own_ports_bonded(Database& db) { return stored_number(db, kRedundancyPort, effective_card(db), 0, 0) != 0; }

// The whole text has to match, so an empty or partly filled identity is not all ones.
bool is_all_ones(const char* text) {
  for (const char* ones : kAllOnes) {
    if (std::strcmp(text, ones) == 0) {
      return true;
    }
  }
  return false;
}

// The identity from the factory MAC file of "eth<port + 2>" (aa:bb:cc:FF:FE:dd:ee:ff with the
// file's own letters); empty when the file is missing or shorter than a MAC address.
std::string factory_identity(std::uint16_t port) {
  char name[32];
  // Port 0 reads /factory/.eth2.mac and port 1 reads /factory/.eth3.mac.
  std::snprintf(name, sizeof name, "/factory/.eth%d.mac", port + 2);
  std::ifstream in(plat::card_path(name));
  std::string line;
  // 17 is the length of aa:bb:cc:dd:ee:ff. The check also keeps the substr at offset 9 below
  // within the line, as substr throws when it starts past the end.
  if (!std::getline(in, line) || line.size() < 17) {
    return {};
  }
  // "00:11:22:33:44:55" gives "00:11:22:" + "FF:FE:" + "33:44:55". Characters after the 17th, such
  // as a carriage return, are dropped.
  return line.substr(0, 9) + "FF:FE:" + line.substr(9, 8);
}

// Copies the text into the row's element, cut to the element's size and terminated. An unknown row
// or index is passed over silently, so the caller still answers the identity it worked out.
void store_clock_id(Database& db, std::uint16_t ind1, std::uint16_t ind2, const std::string& text) {
  const ParamDescriptor* row = find_param(kClockId);
  char* element = row != nullptr ? static_cast<char*>(param_element(db, *row, ind1, ind2, 0)) : nullptr;
  if (element == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> lock(db.state.db_mutex);
  std::snprintf(element, param_element_size(*row), "%s", text.c_str());
}

}  // namespace

int istate_read_ptp_port(Database& db, std::uint16_t, std::uint16_t ind2, std::uint16_t, char* out) {
  // Index 0 answers 2 and index 1 answers 3, the numbers of eth2 and eth3. With bonded ports both
  // indexes give the one bonded code.
  return answer_number(out, own_ports_bonded(db) ? kApiPortBonded : ind2 + 2);
}

int istate_read_ptp_max_clients(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, char* out) {
  const std::int64_t v = stored_number(db, kMaxClients, ind1, ind2, 0);
  // The cap applies to the answer alone: a stored 2000 reads as 1500 here and remains 2000 in its
  // row.
  return answer_number(out, v > 1500 ? 1500 : v);
}

// An all-ones identity is the request to derive one from the interface's hardware address. The
// result replaces the all-ones text in the store, so later reads return the stored identity
// without asking the interface again.
int clock_id_from_mac(Database& db, NetIoctl* net, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, char* out) {
  const ParamDescriptor* row = find_param(kClockId);
  const char* stored = row != nullptr ? static_cast<const char*>(param_element(db, *row, ind1, ind2, 0)) : nullptr;
  if (stored == nullptr) {
    return -1;
  }
  // Another card's identity cannot be derived from this card's interfaces, so it is answered as
  // stored, even when it is all ones.
  if (!card_guard(db, ind1) || !is_all_ones(stored)) {
    std::snprintf(out, kParamGetterOutSize, "%s", stored);
    return 0;
  }
  std::uint8_t mac[6] = {};
  // Failing here leaves the all-ones text in the store, so the next read tries again.
  if (net == nullptr || net->get_hwaddr(ind2 == 0 ? "eth2" : "eth3", mac) != 0) {
    return -1;
  }
  // Eight two-digit groups and seven colons make 23 characters, plus the terminator. FF:FE goes in
  // the middle of the six address bytes to form the eight-byte identity.
  char text[24];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:FF:FE:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                mac[5]);
  std::string identity = text;
  // Two ports that report the same hardware address would end up with the same clock identity, so
  // port 1 then falls back to its factory address. The comparison is against port 0's stored text
  // and can match only after port 0's own identity has been stored.
  if (ind2 == 1) {
    const char* port0 = static_cast<const char*>(param_element(db, *row, ind1, 0, 0));
    if (port0 != nullptr && identity == port0) {
      const std::string factory = factory_identity(ind2);
      // Without a usable factory file the address read from the interface is kept.
      if (!factory.empty()) {
        identity = factory;
      }
    }
  }
  store_clock_id(db, ind1, ind2, identity);
  std::snprintf(out, kParamGetterOutSize, "%s", identity.c_str());
  return 0;
}

int istate_read_current_timescale(Database& db, std::uint16_t, std::uint16_t, std::uint16_t, char* out) {
  return answer_number(out, stored_number(db, kTimescale, 0, 0, 0));
}

int istate_read_shifted_ptp_dscp(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, char* out) {
  // The DSCP is the upper six bits of the IP traffic class byte, so multiplying by 4 moves it into
  // place: 46 answers 184. The mask keeps the answer within one byte.
  return answer_number(out, (stored_number(db, kDscp, ind1, ind2, 0) * 4) & 0xFF);
}

int istate_read_ptp_reflector_vlanid(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, char* out) {
  const std::int64_t v = stored_number(db, kReflectorVlanId, ind1, ind2, 0);
  // 1 and anything above 4094 answer 0; 2 and 4094 are passed through.
  return answer_number(out, v == 1 || v > 4094 ? 0 : v);
}

int istate_read_ptp_padded_frame(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, char* out) {
  const std::int64_t v = stored_number(db, kPaddedFrame, ind1, ind2, 0);
  return answer_number(out, v == 0 || v == 1 ? v : 0);
}

int istate_read_ptp_reflector_client_timeout(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t,
                                             char* out) {
  // Both limits are allowed: 60 and 1000 are kept, while 59, 1001 and an unset 0 answer 100.
  const auto v = static_cast<std::int32_t>(stored_number(db, kReflectorTimeout, ind1, ind2, 0));
  return answer_number(out, v >= 60 && v <= 1000 ? v : 100);
}

int istate_read_ptp_reflector_announce_int(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t,
                                           char* out) {
  const std::int64_t v = stored_number(db, kReflectorAnnounce, ind1, ind2, 0);
  // Values from -3 to 0 are kept; a stored 1 or -4 answers -2.
  return answer_number(out, v >= -3 && v <= 0 ? v : -2);
}

int istate_read_ptp_reflector_sync_delay_int(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t,
                                             char* out) {
  const std::int64_t v = stored_number(db, kReflectorSyncDelay, ind1, ind2, 0);
  // Values from -7 to -4 are kept. A row still at 0 is out of range and answers -6.
  return answer_number(out, v >= -7 && v <= -4 ? v : -6);
}

int istate_read_ptp_unicast_lease_extension(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t,
                                            char* out) {
  // The value is a signed count of seconds, whatever width the store gives it.
  const auto v = static_cast<std::int32_t>(stored_number(db, kLeaseExtension, ind1, ind2, 0));
  // A stored 0xFFFFFFFF becomes -1 in the cast and answers 0; 1000 is the largest value passed
  // through.
  return answer_number(out, v < 0 || v > 1000 ? 0 : v);
}

// Joins the eight override rows with commas in id order, so the position in the answer identifies
// the field. The card index is ignored and the rows are read at first index 0.
int istate_read_ptp_ovrd_config_items(Database& db, std::uint16_t, std::uint16_t ind2, std::uint16_t ind3, char* out) {
  std::string text;
  for (std::uint16_t id = kOverrideFirst; id <= kOverrideLast; ++id) {
    if (!text.empty()) {
      text += ',';
    }
    text += std::to_string(stored_number(db, id, 0, ind2, ind3));
  }
  std::snprintf(out, kParamGetterOutSize, "%s", text.c_str());
  return 0;
}

int istate_read_current_ipv6_vlan_config(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                                         char* out) {
  const VlanV6Record* r = param_element_as<VlanV6Record>(db, kIpv6VlanConfig, ind1, ind2, ind3);
  // The fallback has the same five comma-separated fields as a real record, with the address and
  // gateway empty.
  if (r == nullptr) {
    std::snprintf(out, kParamGetterOutSize, "0,0,,0,");
    return 0;
  }
  // The precision stops each text after 32 characters even if no terminator has been met by then.
  std::snprintf(out, kParamGetterOutSize, "%d,%d,%.32s,%d,%.32s", r->vlan_id, r->priority, r->address, r->prefix,
                r->gateway);
  return 0;
}

int istate_read_effective_card_id(Database& db, std::uint16_t, std::uint16_t, std::uint16_t, char* out) {
  // With redundancy on, the cards answer as card 0 whatever slot they sit in.
  return answer_number(out, redundancy_on(db) ? 0 : db.state.own_slot.load());
}

int istate_read_active_packet_engine(Database& db, std::uint16_t, std::uint16_t ind2, std::uint16_t, char* out) {
  // Unbonded ports work independently, so the index asked for is itself the answer.
  if (!own_ports_bonded(db)) {
    return answer_number(out, ind2);
  }
  std::string word;
  (void)detail::active_slave(&word);
  // Anything but "eth3" answers 0, including the empty word left when the active interface could
  // not be found.
  return answer_number(out, word == "eth3" ? 1 : 0);
}

// Codes the speed as 1 for 100, 2 for 1000 and 0 for any other value. When the driver read fails
// the caller's code is left untouched.
int istate_check_curr_link_speed(std::uint16_t port, std::uint32_t* code) {
  char ifname[IFNAMSIZ];
  std::snprintf(ifname, sizeof ifname, "eth%d", port + 2);
  std::uint32_t speed = 0;
  if (plat::ethdrv::read_link_speed(ifname, &speed) != 0) {
    return -1;
  }
  *code = speed == 100 ? 1 : speed == 1000 ? 2 : 0;
  return 0;
}

int istate_read_curr_link_speed(Database&, std::uint16_t, std::uint16_t ind2, std::uint16_t, char* out) {
  std::uint32_t code = 0;
  if (istate_check_curr_link_speed(ind2, &code) != 0) {
    return -1;
  }
  return answer_number(out, code);
}

// Fails only for a port other than 0 or 1. A driver that does not answer is logged and reported as
// type 0 with result 0, the same answer as both bits set.
int check_sfp_type(int port, std::uint32_t* type) {
  if (port != 0 && port != 1) {
    plat::log_msg(plat::kLogLocal4Debug, "check_sfp_type, invalid port number %d\n", port);
    *type = 0;
    return -1;
  }
  *type = 0;
  std::uint32_t word = 0;
  if (plat::ethdrv::read_word(port == 0 ? "eth2" : "eth3", plat::ethdrv::kGetSfp, &word) != 0) {
    plat::log_msg(plat::kLogLocal4Debug, "ioctl KORVSIOCGSFP, failed, Port%d\n", port);
    return 0;
  }
  // Both SFP bits: unknown; one of them: electrical; neither: optical.
  const std::uint32_t bits = word & 0x03000000u;
  *type = bits == 0x03000000u ? 0 : bits != 0 ? 1 : 2;
  return 0;
}

int istate_read_sfp_type(Database&, std::uint16_t, std::uint16_t ind2, std::uint16_t, char* out) {
  std::uint32_t type = 0;
  // An invalid port index is answered as type 0 instead of an error.
  if (check_sfp_type(ind2, &type) != 0 && check_sfp_type(ind2, &type) != 0) {
    type = 0;
  }
  return answer_number(out, type);
}

int istate_read_ioc_standby(Database&, std::uint16_t, std::uint16_t, std::uint16_t, char* out) {
  unsigned state = 0;
  if (hsbd_get_state(&state) != 0) {
    return -1;
  }
  return answer_number(out, state & 0xFF);
}

int istate_read_leap_sec(Database& db, std::uint16_t, std::uint16_t, std::uint16_t, char* out) {
  // A failed request leaves the count at 0: the answer is then the base alone.
  std::uint32_t count = 0;
  (void)plat::fpga::request(db.state.fpga_fd.load(), plat::fpga::kLeapRead, &count);
  // The count is widened to 64 bits before the base is added, so the sum cannot wrap. A count of
  // 18 answers 37.
  return answer_number(out, static_cast<std::int64_t>(count) + kLeapBase);
}

int istate_read_holdover_time(Database&, std::uint16_t, std::uint16_t, std::uint16_t, char* out) {
  std::uint32_t seconds = 0;
  if (clk_get_holdover_time(&seconds) != 0) {
    return -1;
  }
  return answer_number(out, seconds);
}

int istate_read_oscillator_type(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, char* out) {
  std::uint32_t v = 0;
  int ret = -1;
  {
    // The lock is taken inside the try because mutex locking reports failure by throwing; the
    // getter turns that into -1. The block ends the hold before the answer is formatted.
    std::unique_lock<std::mutex> lock(db.state.rcom_mutex, std::defer_lock);
    try {
      lock.lock();
    } catch (const std::system_error&) {
      return -1;
    }
    ret = rcom_get_value(kRteOscillator, static_cast<std::int16_t>(ind1), static_cast<std::int16_t>(ind2), &v);
  }
  // The engine's own negative code is passed on, unlike the -1 used when the lock fails.
  if (ret < 0) {
    return ret;
  }
  // The engine's codes 3 and 4 are the oscillator types 2 and 1; anything else is unknown.
  return answer_number(out, v == 3 ? 2 : v == 4 ? 1 : 0);
}

int register_status_reads(Database& db) {
  // The functions listed share one signature. clock_id_from_mac takes an extra NetIoctl argument
  // and therefore cannot be bound through this table.
  static constexpr DbGetBinding kBindings[] = {
      {"istate_read_ptp_port", istate_read_ptp_port},
      {"istate_read_ptp_max_clients", istate_read_ptp_max_clients},
      {"istate_read_current_timescale", istate_read_current_timescale},
      {"istate_read_shifted_ptp_dscp", istate_read_shifted_ptp_dscp},
      {"istate_read_ptp_reflector_vlanid", istate_read_ptp_reflector_vlanid},
      {"istate_read_ptp_unicast_lease_extension", istate_read_ptp_unicast_lease_extension},
      {"istate_read_ptp_padded_frame", istate_read_ptp_padded_frame},
      {"istate_read_ptp_reflector_client_timeout", istate_read_ptp_reflector_client_timeout},
      {"istate_read_ptp_reflector_announce_int", istate_read_ptp_reflector_announce_int},
      {"istate_read_ptp_reflector_sync_delay_int", istate_read_ptp_reflector_sync_delay_int},
      {"istate_read_ptp_ovrd_config_items", istate_read_ptp_ovrd_config_items},
      {"istate_read_current_ipv6_vlan_config", istate_read_current_ipv6_vlan_config},
      {"istate_read_effective_card_id", istate_read_effective_card_id},
      {"istate_read_active_packet_engine", istate_read_active_packet_engine},
      {"istate_read_curr_link_speed", istate_read_curr_link_speed},
      {"istate_read_sfp_type", istate_read_sfp_type},
      {"istate_read_ioc_standby", istate_read_ioc_standby},
      {"istate_read_leap_sec", istate_read_leap_sec},
      {"istate_read_holdover_time", istate_read_holdover_time},
      {"istate_read_oscillator_type", istate_read_oscillator_type},
  };
  return register_db_getters(db, kBindings);
}

}  // namespace paramdb
