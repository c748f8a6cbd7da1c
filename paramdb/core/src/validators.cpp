// Value validators of the parameter rows.
#include "paramdb/validators.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "paramdb/detail/internal.h"
#include "platform/fd.h"
#include "platform/ip_address.h"
#include "platform/log.h"

namespace paramdb {

namespace {

using detail::set_field;

// Turns the text of a parameter request into a checked value. The field checks judge one address,
// mask, route or number; the row validators cut the text at its separators, run those checks, and
// on success return 0 with *out pointing either into db.parsed or at the request's own text. A
// refusal returns a negative code and leaves *out and the parsed records as they were, because
// storing comes after the last check. db.parsed is shared, so a later validation that fills the
// same record overwrites the result of an earlier one. The IPv4 address, mask and route checks
// also rewrite their argument into canonical form, and that form is what gets stored.
constexpr int kLogDefaultDebug = LOG_DEBUG;  // facility left to the system default

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that is_hex accepts. Setting bit 0x20 folds upper case onto lower case, so 'B'
// becomes 'b' and gives 11.
int hex_digit(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// True for empty text as well, here and in the two helpers below, so a caller that needs digits
// must check the length separately.
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }
bool all_hex(std::string_view s) { return std::all_of(s.begin(), s.end(), is_hex); }
bool all_zero(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; });
}

// Splits text at its first n - 1 commas into n fields, the last taking the rest; false when the
// text has fewer commas.
template <std::size_t N>
bool split(std::string_view text, std::string_view (&fields)[N]) {
  // With three fields, "a,b,c,d" gives "a", "b" and "c,d"; surplus commas are left for the check
  // of the last field to judge. Fields found before a missing comma have already been written when
  // this returns false.
  for (std::size_t i = 0; i + 1 < N; ++i) {
    std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) {
      return false;
    }
    fields[i] = text.substr(0, comma);
    text.remove_prefix(comma + 1);
  }
  fields[N - 1] = text;
  return true;
}

// Takes the text up to the next separator as field and leaves rest after it; false (rest
// unchanged) when no separator follows.
bool take_field(std::string_view& rest, char separator, std::string_view& field) {
  std::size_t at = rest.find(separator);
  if (at == std::string_view::npos) {
    return false;
  }
  // The field may be empty, when the separator comes first. The separator itself goes to neither
  // part.
  field = rest.substr(0, at);
  rest.remove_prefix(at + 1);
  return true;
}

// A number field read as "%d" reads it, within [lo, hi].
bool number_in(std::string_view field, std::int32_t lo, std::int32_t hi, std::int32_t& out) {
  std::int32_t v = 0;
  // Reading stops at the first character after the digits, so "12abc" counts as 12, while an empty
  // field fails. A number too large for 32 bits arrives here saturated and not wrapped, so it
  // cannot slip back into a small range. out is written only on success.
  if (!parse_long32(field, v) || v < lo || v > hi) {
    return false;
  }
  out = v;
  return true;
}

// Dotted IPv4 text: one to four parts, each at most 255, combined from the left into the
// low-order bytes as the C library's inet_network combines them; a part is decimal, or
// hexadecimal after 0x or a bare x (inet_network reads "x0A" as 10 too). Anything after a blank
// is ignored. A part with leading zeros is read as the decimal number it shows (010 is 10), the
// way the canonical rewrite reads it, so that the address checked is the address stored.
// 255.255.255.255 is the library's error value and fails.
bool parse_inet_network(std::string_view s, std::uint32_t& out) {
  std::uint32_t parts[4];
  std::size_t n = 0;
  std::size_t i = 0;
  for (;;) {
    std::uint32_t val = 0;
    std::uint32_t base = 10;
    // Records that the part had at least one digit; without it "1..2", "1." and a lone "0x" would
    // pass with a part of zero.
    bool digit = false;
    // The test for a second character comes first, so that a text ending in "0" is not read past
    // its end.
    if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
      base = 16;
      i += 2;
    } else if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
      base = 16;
      i += 1;
    }
    while (i < s.size()) {
      char c = s[i];
      if (is_digit(c)) {
        val = val * base + static_cast<std::uint32_t>(c - '0');
      } else if (base == 16 && is_hex(c)) {
        val = val * 16 + static_cast<std::uint32_t>(hex_digit(c));
      } else {
        break;
      }
      // Tested after each digit, so val never exceeds 255 * 16 + 15 before it is refused and a
      // long run of digits cannot wrap around to a small value.
      if (val > 0xff) {
        return false;
      }
      digit = true;
      ++i;
    }
    // Refuses a fifth part before it could be written beyond parts[3].
    if (!digit || n >= 4) {
      return false;
    }
    parts[n++] = val;
    if (i < s.size() && s[i] == '.') {
      ++i;
      continue;
    }
    if (i < s.size() && !is_space(s[i])) {
      return false;
    }
    break;
  }
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    v = (v << 8) | parts[k];
  }
  if (v == 0xFFFFFFFFu) {
    return false;
  }
  out = v;
  return true;
}

std::string dotted(std::uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (a >> 24) & 0xff, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
  return buf;
}

// Copies an accepted canonical text back over the request's text (never longer than it).
int rewrite(char* text, const std::string& canonical) {
  // The room available is known only from the present text, so a longer canonical form is refused
  // instead of being written past the end.
  if (canonical.size() > std::strlen(text)) {
    return -1;
  }
  std::memcpy(text, canonical.c_str(), canonical.size() + 1);
  return 0;
}

// An address field of a configuration: required or optional, never 0.0.0.0 once canonical.
bool config_address(Database& db, std::string& s) { return istate_check_ip_addr(db, s) == 0 && s != "0.0.0.0"; }

// This and the next three helpers let an empty field pass and leave it empty, so the caller stores
// an empty string for it. A field that is present gets the same check, and the same canonical
// rewrite, as a required one.
bool optional_config_address(Database& db, std::string& s) { return s.empty() || config_address(db, s); }
bool optional_netmask(std::string& s) { return s.empty() || istate_check_netmask(s) == 0; }
// Used for gateways: unlike the configuration address above, a gateway may be 0.0.0.0.
bool optional_ip_addr(Database& db, std::string& s) { return s.empty() || istate_check_ip_addr(db, s) == 0; }
bool optional_route(Database& db, std::string& s) { return s.empty() || istate_check_route_dest(db, s) == 0; }

// Exactly 32 hexadecimal digits.
bool hex32(std::string_view s) { return s.size() == 32 && all_hex(s); }

// An IPv6 address or gateway field of a record: the hexadecimal field check (which logs its own
// refusal) and exactly 32 characters, so that the field fits its record.
bool hex_address_field(std::string_view s) { return istate_check_hex_value(s) == 0 && s.size() == 32; }

// The address, prefix and gateway form shared by the IPv6 port configuration and the fixed IPv6
// VLAN modify.
bool check_v6_address_prefix_gateway(std::string_view t, bool refuse_zero_address, std::string_view& address,
                                     std::uint8_t& prefix, std::string_view& gateway) {
  // Two blocks of 32 digits and two commas make 66 characters, which leaves zero to four
  // characters for the prefix. The lower bound also makes the access to t[32] below valid.
  if (t.size() < 66 || t.size() > 70) {
    plat::log_msg(kLogDefaultDebug, "check ip v6 value size (%d) fail \n", static_cast<int>(t.size()));
    return false;
  }
  // Looks at the first 32 characters only, so the whole text can be passed; the comma test that
  // follows fixes where the address ends.
  if (istate_check_hex_value(t) != 0) {
    plat::log_msg(plat::kLogLocal4Debug, "check hex value 1st fail \n");
    return false;
  }
  if (t[32] != ',') {
    return false;
  }
  std::size_t second = t.find(',', 33);
  if (second == std::string_view::npos) {
    plat::log_msg(plat::kLogLocal4Debug, "p_second_comma is null \n");
    return false;
  }
  // May be empty when the text is exactly 66 characters long; the prefix is then 0.
  std::string_view p = t.substr(33, second - 33);
  for (char c : p) {
    if (!is_digit(c)) {
      plat::log_msg(plat::kLogLocal4Debug, "integer check fail p_char (%c)\n", c);
      return false;
    }
  }
  std::string_view gw = t.substr(second + 1);
  // Together with the overall length this limits the prefix to four digits. A third comma would
  // fall inside this part and is refused by the hexadecimal test below.
  if (gw.size() != 32) {
    plat::log_msg(plat::kLogLocal4Debug, "ipv6 default-router error, %.*s\n", static_cast<int>(gw.size()), gw.data());
    return false;
  }
  if (!all_hex(gw)) {
    plat::log_msg(plat::kLogLocal4Debug, "check_hex_values 2nd portion fail \n");
    return false;
  }
  // The port configuration asks for this refusal; the VLAN modify does not, so an all-zero address
  // passes there.
  if (refuse_zero_address && all_zero(t.substr(0, 32))) {
    plat::log_msg(plat::kLogLocal4Debug, "ipv6 all zeros\n");
    return false;
  }
  std::int32_t value = 0;
  for (char c : p) {
    value = value * 10 + (c - '0');  // at most four digits fit the size bounds
  }
  if (value > 128) {
    plat::log_msg(plat::kLogLocal4Debug, "ipv6 prefix error, %d\n", value);
    return false;
  }
  // The results are handed over only here, after the last check. address and gateway are views
  // into the caller's text and must not outlive it.
  address = t.substr(0, 32);
  prefix = static_cast<std::uint8_t>(value);
  gateway = gw;
  return true;
}

// A 32-digit IPv6 address field of a VLAN record: hexadecimal and not all zeros.
bool vlan_v6_address(std::string_view a) {
  if (!hex_address_field(a)) {
    plat::log_msg(plat::kLogLocal4Debug, "check hex value 1st fail \n");
    return false;
  }
  if (all_zero(a)) {
    plat::log_msg(plat::kLogLocal4Debug, "ipv6 all zeros\n");
    return false;
  }
  return true;
}

// Accepts an all-zero gateway, which is the difference from the address check above.
bool vlan_v6_gateway(std::string_view g) {
  if (!hex_address_field(g)) {
    plat::log_msg(plat::kLogLocal4Debug, "check hex value 1st fail \n");
    return false;
  }
  return true;
}

// A PTP node address: at most 15 characters, a valid address other than 0.0.0.0.
bool node_address(Database& db, std::string_view field, char (&out)[16]) {
  std::string s(field);
  if (s.size() > 15 || !config_address(db, s)) {
    return false;
  }
  // Stores the canonical text that config_address left in s, not the field as it was sent. At 15
  // characters or fewer it fits the 16-byte array with its terminator.
  set_field(out, s);
  return true;
}

// The card block of the chassis network selected by eth0's first octet (or by IOC Intra Comm).
bool in_chassis_block(Database& db, std::uint32_t a) {
  int network = -1;
  // The address is in host byte order, so the shift leaves the first octet.
  switch (db.eth0_addr() >> 24) {
    case 10:
      network = 0;
      break;
    case 172:
      network = 1;
      break;
    case 192:
      network = 2;
      break;
    default: {
      // Consulted only when the first octet matches none of the three networks. If the element is
      // absent, network stays -1 and no address counts as inside the block.
      const std::uint8_t* intra = param_element_as<std::uint8_t>(db, 1017);
      network = intra != nullptr ? *intra : -1;
      break;
    }
  }
  static constexpr std::uint32_t kBlockBase[] = {0x0A00FA00u, 0xAC10FA00u, 0xC0A8FA00u};  // x.x.250.0
  if (network < 0 || network > 2) {
    return false;
  }
  std::uint32_t base = kBlockBase[network];
  return a >= base + 8 && a <= base + 63;
}

}  // namespace

// Asks the kernel for the IPv4 address of an interface and returns it in host byte order. A failed
// socket or ioctl call, such as for an unknown interface or one without an address, gives 0, so
// callers must read 0 as no address.
std::uint32_t detail::kernel_iface_addr(const char* ifname) {
  plat::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return 0;
  }
  ifreq ifr{};
  // Copying at most IFNAMSIZ - 1 bytes into the zeroed structure keeps the name terminated even
  // when ifname is longer; such a name is cut short.
  std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  ifr.ifr_addr.sa_family = AF_INET;
  if (::ioctl(fd.get(), SIOCGIFADDR, &ifr) != 0) {
    return 0;
  }
  sockaddr_in sin{};
  // Copied out instead of read through a cast pointer, since ifr_addr is declared as the generic
  // sockaddr.
  std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
  return ntohl(sin.sin_addr.s_addr);
}

// Reads a decimal number as "%d" would: leading blanks, one optional sign, at least one digit,
// then it stops at the first other character. " -7,x" gives -7; "" and "-" fail and leave out
// unchanged. Values beyond 32 bits are clamped, so 99999999999 reads as 2147483647.
bool parse_long32(std::string_view text, std::int32_t& out) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || !is_digit(text[i])) {
    return false;
  }
  // Accumulate the magnitude, saturating just past the 32-bit range.
  constexpr std::int64_t kCap = static_cast<std::int64_t>(INT32_MAX) + 1;
  std::int64_t magnitude = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    // Capping at every step keeps the next multiplication within 64 bits however many digits
    // follow. The cap is 2147483648, one above INT32_MAX, so that -2147483648 can still be reached
    // exactly.
    magnitude = std::min<std::int64_t>(magnitude * 10 + (text[i] - '0'), kCap);
  }
  std::int64_t v = negative ? -magnitude : magnitude;
  out = static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
  return true;
}

// ---- field checks ----

int istate_check_ip_addr(Database& db, std::string& text) {
  if (text.size() < 7 || text.size() > 15) {
    plat::log_msg(plat::kLogLocal4Debug, "%s: Failed at length", "istate_check_ip_addr");
    return -1;
  }
  std::uint32_t a = 0;
  if (!parse_inet_network(text, a) || a == 0x7E000000u || a > 0xDFFFFFFFu || (a >> 24) == 127 ||
      (a != 0 && a < 0x01000000u)) {
    plat::log_msg(plat::kLogLocal4Debug, "%s: Failed at invalid IP", "istate_check_ip_addr");
    return -1;
  }
  // Keeps the addresses of the card block from being assigned through a parameter.
  if (in_chassis_block(db, a)) {
    plat::log_msg(plat::kLogLocal4Debug, "%s: Failed at in_addr= 0x%08x", "istate_check_ip_addr", a);
    return -1;
  }
  text = dotted(a);
  return 0;
}

int istate_check_netmask(std::string& text) {
  if (text.size() < 7 || text.size() > 15) {
    return -1;
  }
  std::uint32_t a = 0;
  if (!parse_inet_network(text, a) || a == 0) {
    return -1;
  }
  std::uint32_t host = ~a;
  if ((host & (host + 1)) != 0) {  // the ones must run contiguously from the top bit
    return -1;
  }
  text = dotted(a);
  return 0;
}

int istate_check_route_dest(Database& db, std::string& text) {
  if (text.size() > 19) {
    return -1;
  }
  std::size_t slash = text.find('/');
  if (slash == std::string::npos) {
    return -1;
  }
  std::string address = text.substr(0, slash);
  // Works on a copy, which it makes canonical; the copy is parsed again below to get the number.
  if (istate_check_ip_addr(db, address) != 0) {
    return -1;
  }
  std::uint32_t prefix = 0;
  for (std::size_t i = slash + 1; i < text.size() && is_digit(text[i]); ++i) {
    // The cap at 1000 stops a long digit string from wrapping back into the valid range, and is
    // still far above the limit of 32.
    prefix = std::min<std::uint32_t>(prefix * 10 + static_cast<std::uint32_t>(text[i] - '0'), 1000);
  }
  if (prefix > 32) {
    return -1;
  }
  std::uint32_t a = 0;
  parse_inet_network(address, a);
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined in C++.
  std::uint32_t network = prefix == 0 ? 0 : a & (0xFFFFFFFFu << (32 - prefix));
  text = dotted(network) + "/" + std::to_string(prefix);
  return 0;
}

// Checks only that the first 32 characters are hexadecimal; whatever follows is not looked at. A
// caller that needs exactly 32 digits must test the length too, as hex_address_field does.
int istate_check_hex_value(std::string_view text) {
  if (text.size() < 32) {
    plat::log_msg(plat::kLogLocal4Debug, "istate_check_hex_value addr length fail (%d) \n",
                  static_cast<int>(text.size()));
    return -1;
  }
  for (char c : text.substr(0, 32)) {
    if (!is_hex(c)) {
      plat::log_msg(plat::kLogLocal4Debug, "istate_check_hex_value invalid char (%c) \n", c);
      return -1;
    }
  }
  return 0;
}

// Takes 32 hexadecimal digits, a slash and a prefix of 0 to 128; 36 characters is the longest such
// text with a three-digit prefix. Unlike the IPv4 route check it only judges: host bits are kept
// and the text is not rewritten.
int istate_check_ipv6_route_dest(std::string_view text) {
  if (text.size() > 36) {
    return -1;
  }
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || !hex32(text.substr(0, slash))) {
    return -1;
  }
  std::int32_t prefix = 0;
  return number_in(text.substr(slash + 1), 0, 128, prefix) ? 0 : -1;
}

// ---- row validators ----

int istate_check_range(Database& db, const ParamDescriptor& row, const ParamIndex&, char* text, void** out) {
  // An unreadable number or an unsupported row type gives -1, and a number outside the row's
  // limits gives -2, so a caller can tell the two apart.
  std::int32_t v = 0;
  if (!parse_long32(text, v)) {
    return -1;
  }
  if (v < row.min || v > row.max) {
    return -2;
  }
  // The casts below do not check again, so the row's limits have to lie within its type: with a
  // maximum of 300 on a UINT8 row, 300 would be stored as 44. Parsing is signed 32-bit, so a
  // UINT32 row reaches 2147483647 at most.
  switch (row.type) {
    case ISTATE_PARAM_UINT32:
      db.parsed.u32 = static_cast<std::uint32_t>(v);
      *out = &db.parsed.u32;
      return 0;
    case ISTATE_PARAM_INT32:
      db.parsed.i32 = v;
      *out = &db.parsed.i32;
      return 0;
    case ISTATE_PARAM_UINT16:
      db.parsed.u16 = static_cast<std::uint16_t>(v);
      *out = &db.parsed.u16;
      return 0;
    case ISTATE_PARAM_INT16:
      db.parsed.i16 = static_cast<std::int16_t>(v);
      *out = &db.parsed.i16;
      return 0;
    case ISTATE_PARAM_UINT8:
    // Both VLAN state types are kept as a single byte and share the UINT8 member.
    case ISTATE_PARAM_DYNAMIC_VLAN_STATE:
    case ISTATE_PARAM_DYNAMIC_VLAN_STATE_V6:
      db.parsed.u8 = static_cast<std::uint8_t>(v);
      *out = &db.parsed.u8;
      return 0;
    case ISTATE_PARAM_INT8:
      db.parsed.i8 = static_cast<std::int8_t>(v);
      *out = &db.parsed.i8;
      return 0;
    default:
      return -1;
  }
}

// Row form of the address check. The canonical text is written back into the request's buffer and
// *out points there, so the buffer must be writable and must live as long as the result is used.
int istate_check_ip_addr(Database& db, const ParamDescriptor&, const ParamIndex&, char* text, void** out) {
  std::string s(text);
  if (istate_check_ip_addr(db, s) != 0 || rewrite(text, s) != 0) {
    return -1;
  }
  *out = text;
  return 0;
}

// Checks hexadecimal pairs separated by colons, such as 00:11:22:33:44:55:66:77, which is 23
// characters. The text is kept as sent, letter case included.
int istate_check_clock_id(Database&, const ParamDescriptor&, const ParamIndex&, char* text, void** out) {
  std::string_view t(text);
  if (t.size() < 21 || t.size() > 23) {
    return -1;
  }
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Positions 2, 5, 8 and so on must hold a colon, and the others a hexadecimal digit.
    bool colon_position = i % 3 == 2;
    if (colon_position ? t[i] != ':' : !is_hex(t[i])) {
      return -1;
    }
  }
  *out = text;
  return 0;
}

namespace {

// "address,mask,gateway" with each field optional, as the IPv4 port configuration and the fixed
// VLAN modify take it; fills those three fields of the record.
template <typename Record>
int check_optional_address_mask_gateway(Database& db, char* text, Record& record, void** out) {
  std::string_view t(text);
  std::string_view f[3];
  // Three addresses of 15 characters and two commas make 47. Both commas are required even when
  // the fields around them are empty.
  if (t.size() > 47 || !split(t, f)) {
    return -1;
  }
  // Copies are needed because the checks rewrite their argument, and the request text must stay as
  // it is.
  std::string address(f[0]), mask(f[1]), gateway(f[2]);
  if (!optional_config_address(db, address) || !optional_netmask(mask) || !optional_ip_addr(db, gateway)) {
    return -1;
  }
  // Only these three fields are touched. For a VLAN modify, the id and priority already in the
  // record stay, as the text does not carry them.
  set_field(record.address, address);
  set_field(record.mask, mask);
  set_field(record.gateway, gateway);
  *out = &record;
  return 0;
}

// "address,prefix,gateway" of IPv6, as the IPv6 port configuration and the fixed IPv6 VLAN
// modify take it; fills those three fields of the record.
template <typename Record>
int check_v6_address_prefix_gateway_into(char* text, bool refuse_zero_address, Record& record, void** out) {
  std::string_view address, gateway;
  std::uint8_t prefix = 0;
  if (!check_v6_address_prefix_gateway(text, refuse_zero_address, address, prefix, gateway)) {
    return -1;
  }
  set_field(record.address, address);
  record.prefix = prefix;
  set_field(record.gateway, gateway);
  *out = &record;
  return 0;
}

// Splits the last field of a non-fixed VLAN, "route[,state]", leaving the route in `route`; a
// missing or unreadable state is 0.
std::int32_t split_route_state(std::string_view& route) {
  std::string_view state_field;
  if (std::size_t comma = route.find(','); comma != std::string_view::npos) {
    state_field = route.substr(comma + 1);
    route = route.substr(0, comma);
  }
  std::int32_t state = 0;
  if (!parse_long32(state_field, state)) {
    state = 0;
  }
  return state;
}

}  // namespace

int istate_check_ip_config(Database& db, const ParamDescriptor&, const ParamIndex&, char* text, void** out) {
  return check_optional_address_mask_gateway(db, text, db.parsed.ip, out);
}

// Takes "vlan,priority,address,mask,gateway" with every field required. The longest form is 4 + 1
// + 3 * 15 characters plus four commas, which is the limit of 54.
int istate_check_vlan_config(Database& db, const ParamDescriptor&, const ParamIndex&, char* text, void** out) {
  std::string_view t(text);
  std::string_view f[5];
  if (t.size() > 54 || !split(t, f)) {
    return -1;
  }
  std::int32_t vlan = 0, priority = 0;
  if (!number_in(f[0], 0, 4094, vlan) || !number_in(f[1], 0, 7, priority)) {
    return -1;
  }
  std::string address(f[2]), mask(f[3]), gateway(f[4]);
  if (!config_address(db, address) || istate_check_netmask(mask) != 0 || istate_check_ip_addr(db, gateway) != 0) {
    return -1;
  }
  db.parsed.vlan.vlan_id = static_cast<std::uint16_t>(vlan);
  db.parsed.vlan.priority = static_cast<std::uint8_t>(priority);
  set_field(db.parsed.vlan.address, address);
  set_field(db.parsed.vlan.mask, mask);
  set_field(db.parsed.vlan.gateway, gateway);
  *out = &db.parsed.vlan;
  return 0;
}

int istate_check_vlan_mod(Database& db, const ParamDescriptor&, const ParamIndex&, char* text, void** out) {
  return check_optional_address_mask_gateway(db, text, db.parsed.vlan, out);
}

// Needs nothing from the text: it hands back the VLAN record as it stands, without clearing or
// filling it.
int istate_check_vlan_del(Database& db, const ParamDescriptor&, const ParamIndex&, char*, void** out) {
  *out = &db.parsed.vlan;
  return 0;
}

int istate_check_nonfixed_vlan_config(Database& db, const ParamDescriptor&, const ParamIndex&, char* text, void** out) {
  std::string_view t(text);
  std::string_view f[6];
  if (t.size() > 75 || !split(t, f)) {
    return -1;
  }
  std::int32_t vlan = 0, priority = 0;
  if (!number_in(f[0], 0, 4094, vlan) || !number_in(f[1], 0, 7, priority)) {
    return -1;
  }
  std::string_view route_field = f[5];
  // The state has to come off before the route is checked, because the sixth field still holds
  // "route[,state]". It narrows route_field to the route alone, so the copy of it must be made
  // afterwards.
  std::int32_t state = split_route_state(route_field);
  std::string address(f[2]), mask(f[3]), gateway(f[4]), route(route_field);
  // All four are required here, unlike in the modify form, and each is made canonical on the way.
  // The route is stored with its host bits cleared.
  if (!config_address(db, address) || istate_check_netmask(mask) != 0 || istate_check_ip_addr(db, gateway) != 0 ||
      istate_check_route_dest(db, route) != 0) {
    return -1;
  }
  db.parsed.dyn.vlan_id = static_cast<std::uint16_t>(vlan);
  db.parsed.dyn.priority = static_cast<std::uint8_t>(priority);
  db.parsed.dyn.state = static_cast<std::uint8_t>(state);
  set_field(db.parsed.dyn.address, address);
  set_field(db.parsed.dyn.mask, mask);
  set_field(db.parsed.dyn.gateway, gateway);
  set_field(db.parsed.dyn.route, route);
  *out = &db.parsed.dyn;
  return 0;
}

// Takes "address,mask,gateway,route" with any field left empty. The VLAN id, priority and state in
// the record are not written.
int istate_check_nonfixed_vlan_mod(Database& db, const ParamDescriptor&, const ParamIndex&, char* text, void** out) {
  std::string_view t(text);
  std::string_view f[4];
  if (t.size() > 67 || !split(t, f)) {
    return -1;
  }
  std::string address(f[0]), mask(f[1]), gateway(f[2]), route(f[3]);
  if (!optional_config_address(db, address) || !optional_netmask(mask) || !optional_ip_addr(db, gateway) ||
      !optional_route(db, route)) {
    return -1;
  }
  set_field(db.parsed.dyn.address, address);
  set_field(db.parsed.dyn.mask, mask);
  set_field(db.parsed.dyn.gateway, gateway);
  set_field(db.parsed.dyn.route, route);
  *out = &db.parsed.dyn;
  return 0;
}

int istate_check_nonfixed_vlan_del(Database& db, const ParamDescriptor&, const ParamIndex&, char*, void** out) {
  *out = &db.parsed.dyn;
  return 0;
}

// Takes "gateway,route" and fills just those two fields. Either may be empty but the comma must be
// there; 15 characters, a comma and 19 for the route make the limit of 35.
int istate_check_nonfixed_vlan_add_route(Database& db, const ParamDescriptor&, const ParamIndex&, char* text,
                                         void** out) {
  std::string_view t(text);
  std::string_view f[2];
  if (t.size() > 35 || !split(t, f)) {
    return -1;
  }
  std::string gateway(f[0]), route(f[1]);
  if (!optional_ip_addr(db, gateway) || !optional_route(db, route)) {
    return -1;
  }
  set_field(db.parsed.dyn.gateway, gateway);
  set_field(db.parsed.dyn.route, route);
  *out = &db.parsed.dyn;
  return 0;
}

int istate_check_nonfixed_vlan_del_route(Database& db, const ParamDescriptor&, const ParamIndex&, char*, void** out) {
  *out = &db.parsed.dyn;
  return 0;
}

// Expects 32 plain hexadecimal digits without colons. *out points at the request's text, which is
// not changed.
int istate_check_ipv6_addr(Database&, const ParamDescriptor&, const ParamIndex&, char* text, void** out) {
  if (!hex32(text)) {
    plat::log_msg(plat::kLogLocal4Debug, "istate_check_ipv6_addr, failed, %s", text);
    return -1;
  }
  *out = text;
  return 0;
}

// Passes true, so an all-zero address is refused for the port; the VLAN modify below passes false.
// Both share one parser and differ otherwise only in the record they fill.
int istate_check_ip_config_v6(Database& db, const ParamDescriptor&, const ParamIndex&, char* text, void** out) {
  return check_v6_address_prefix_gateway_into(text, true, db.parsed.ip6, out);
}

int istate_check_vlan_mod_v6(Database& db, const ParamDescriptor&, const ParamIndex&, char* text, void** out) {
  return check_v6_address_prefix_gateway_into(text, false, db.parsed.vlan6, out);
}

int istate_check_vlan_config_v6(Database& db, const ParamDescriptor&, const ParamIndex&, char* text, void** out) {
  std::string_view t(text);
  if (t.size() < 72 || t.size() > 77) {
    plat::log_msg(plat::kLogLocal4Debug, "check ip v6 value size (%d) fail \n", static_cast<int>(t.size()));
    return -1;
  }
  // The shape first, left to right: where the commas stand and how long the number fields are;
  // a fifth comma is met only after the four fields before it passed.
  std::size_t c[4];
  std::size_t from = 0;
  // Collects the positions of the first four commas; from ends just after the fourth, which is
  // where the search for a fifth starts.
  for (std::size_t& pos : c) {
    pos = t.find(',', from);
    if (pos == std::string_view::npos) {
      return -1;
    }
    from = pos + 1;
  }
  std::string_view vlan_f = t.substr(0, c[0]);
  std::string_view prio_f = t.substr(c[0] + 1, c[1] - c[0] - 1);
  std::string_view addr_f = t.substr(c[1] + 1, c[2] - c[1] - 1);
  std::string_view prefix_f = t.substr(c[2] + 1, c[3] - c[2] - 1);
  std::string_view gw_f = t.substr(c[3] + 1);
  // A distance of 33 between the second and third commas means an address of exactly 32
  // characters. The digit tests are stricter than number_in, which would take a sign, leading
  // blanks or trailing text. An empty number field gets through here and is refused by number_in
  // below.
  if (vlan_f.size() > 4 || !all_digits(vlan_f) || prio_f.size() > 1 || !all_digits(prio_f) || c[2] != c[1] + 33 ||
      prefix_f.size() > 3 || !all_digits(prefix_f)) {
    return -1;
  }
  if (std::size_t fifth = t.find(',', from); fifth != std::string_view::npos) {
    plat::log_msg(plat::kLogLocal4Debug, "j5 = %d, i5 = %d\n", static_cast<int>(fifth), static_cast<int>(t.size()));
    return -1;
  }
  std::int32_t vlan = 0, priority = 0, prefix = 0;
  // Evaluated left to right and stopped at the first refusal, so the log names only the field that
  // failed first.
  if (!number_in(vlan_f, 0, 4094, vlan) || !number_in(prio_f, 0, 7, priority) || !vlan_v6_address(addr_f) ||
      !number_in(prefix_f, 0, 128, prefix) || !vlan_v6_gateway(gw_f)) {
    return -1;
  }
  db.parsed.vlan6.vlan_id = static_cast<std::uint16_t>(vlan);
  db.parsed.vlan6.priority = static_cast<std::uint8_t>(priority);
  set_field(db.parsed.vlan6.address, addr_f);
  db.parsed.vlan6.prefix = static_cast<std::uint8_t>(prefix);
  set_field(db.parsed.vlan6.gateway, gw_f);
  *out = &db.parsed.vlan6;
  return 0;
}

int istate_check_vlan_del_v6(Database& db, const ParamDescriptor&, const ParamIndex&, char*, void** out) {
  *out = &db.parsed.vlan6;
  return 0;
}

int istate_check_nonfixed_vlan_config_v6(Database& db, const ParamDescriptor&, const ParamIndex&, char* text,
                                         void** out) {
  std::string_view t(text);
  if (t.size() < 107 || t.size() > 117) {
    plat::log_msg(plat::kLogLocal4Debug, "check ip v6 value size (%d) fail \n", static_cast<int>(t.size()));
    return -1;
  }
  std::string_view f[6];
  if (!split(t, f)) {
    return -1;
  }
  std::string_view route = f[5];
  // Narrows route to the part before the comma, so the route check further down does not see the
  // state.
  std::int32_t state = split_route_state(route);
  std::int32_t vlan = 0, priority = 0, prefix = 0;
  if (!number_in(f[0], 0, 4094, vlan) || !number_in(f[1], 0, 7, priority) || !vlan_v6_address(f[2]) ||
      !number_in(f[3], 0, 128, prefix) || !vlan_v6_gateway(f[4]) || istate_check_ipv6_route_dest(route) != 0) {
    return -1;
  }
  db.parsed.dyn6.vlan_id = static_cast<std::uint16_t>(vlan);
  db.parsed.dyn6.priority = static_cast<std::uint8_t>(priority);
  db.parsed.dyn6.state = static_cast<std::uint8_t>(state);
  set_field(db.parsed.dyn6.address, f[2]);
  db.parsed.dyn6.prefix = static_cast<std::uint8_t>(prefix);
  set_field(db.parsed.dyn6.gateway, f[4]);
  set_field(db.parsed.dyn6.route, route);
  *out = &db.parsed.dyn6;
  return 0;
}

int istate_check_nonfixed_vlan_mod_v6(Database& db, const ParamDescriptor&, const ParamIndex&, char* text, void** out) {
  std::string_view t(text);
  if (t.size() < 103 || t.size() > 107) {
    plat::log_msg(kLogDefaultDebug, "check ip v6 value size (%d) fail \n", static_cast<int>(t.size()));
    return -1;
  }
  std::string_view f[4];
  if (!split(t, f)) {
    return -1;
  }
  std::int32_t prefix = 0;
  // An all-zero address is refused, but an all-zero gateway is allowed. prefix keeps its initial 0
  // when the field is empty.
  if ((!f[0].empty() && !vlan_v6_address(f[0])) || (!f[1].empty() && !number_in(f[1], 0, 128, prefix)) ||
      (!f[2].empty() && !hex_address_field(f[2]))) {
    return -1;
  }
  plat::log_msg(plat::kLogLocal4Debug, " Checks passed 6    \n");
  if (!f[3].empty() && istate_check_ipv6_route_dest(f[3]) != 0) {
    return -1;
  }
  set_field(db.parsed.dyn6.address, f[0]);
  // An empty text field shows in the record as an empty string, but a number has no such form and
  // 0 is a valid prefix. The flag carries that difference, and the record's old prefix is left in
  // place.
  db.parsed.dyn6_prefix_empty = f[1].empty();
  if (!f[1].empty()) {
    db.parsed.dyn6.prefix = static_cast<std::uint8_t>(prefix);
  }
  set_field(db.parsed.dyn6.gateway, f[2]);
  set_field(db.parsed.dyn6.route, f[3]);
  *out = &db.parsed.dyn6;
  return 0;
}

int istate_check_nonfixed_vlan_del_v6(Database& db, const ParamDescriptor&, const ParamIndex&, char*, void** out) {
  *out = &db.parsed.dyn6;
  return 0;
}

int istate_check_nonfixed_vlan_add_route_v6(Database& db, const ParamDescriptor&, const ParamIndex&, char* text,
                                            void** out) {
  std::string_view t(text);
  // The longest form is a gateway of 32 digits, a comma and a route of 36 characters.
  if (t.size() > 69) {
    plat::log_msg(kLogDefaultDebug, "ipv6 address not matching strlen\n");
    return -1;
  }
  std::string_view f[2];
  if (!split(t, f)) {
    return -1;
  }
  // Empty fields skip their check and are stored empty, as in the IPv4 counterpart.
  if ((!f[0].empty() && !hex_address_field(f[0])) || (!f[1].empty() && istate_check_ipv6_route_dest(f[1]) != 0)) {
    return -1;
  }
  set_field(db.parsed.dyn6.gateway, f[0]);
  set_field(db.parsed.dyn6.route, f[1]);
  *out = &db.parsed.dyn6;
  return 0;
}

int istate_check_nonfixed_vlan_del_route_v6(Database& db, const ParamDescriptor&, const ParamIndex&, char*,
                                            void** out) {
  *out = &db.parsed.dyn6;
  return 0;
}

int istate_check_ptp_acc_master(Database& db, const ParamDescriptor&, const ParamIndex&, char* text, void** out) {
  if (plat::log_stdout()) {
    std::printf("istate_check_ptp_acc_master value= %s\n", text);
  }
  std::string_view rest(text);
  if (rest.size() > 60) {
    return -1;
  }
  // Field by field, left to right: each field needs its comma before it is checked.
  AccMasterRecord r{};
  // Values are gathered in locals and in r, and db.parsed.acc is assigned whole at the end, so a
  // refusal halfway leaves the previous record intact.
  std::int32_t vlan = 0, priority1 = 0, priority2 = 0;
  std::string_view node, vlan_f, master1_f;
  if (!take_field(rest, ',', node) || !node_address(db, node, r.node_address) || !take_field(rest, ',', vlan_f) ||
      !number_in(vlan_f, 0, 4094, vlan) || !take_field(rest, ',', master1_f)) {
    return -1;
  }
  std::string master1(master1_f);
  if (!config_address(db, master1)) {
    return -1;
  }
  std::string master2 = "0.0.0.0";
  std::string_view priority1_f;
  // Tells the two forms apart: "node,vlan,master,priority" has no comma left here, and take_field
  // leaves rest unchanged, so rest is the priority itself. With a comma, a second master and its
  // priority must both follow.
  if (!take_field(rest, ',', priority1_f)) {
    if (!number_in(rest, 0, 255, priority1)) {
      return -1;
    }
  } else {
    std::string_view master2_f;
    if (!number_in(priority1_f, 0, 255, priority1) || !take_field(rest, ',', master2_f)) {
      return -1;
    }
    master2 = std::string(master2_f);
    if (!config_address(db, master2) || !number_in(rest, 0, 255, priority2)) {
      return -1;
    }
  }
  r.vlan_id = static_cast<std::uint16_t>(vlan);
  set_field(r.master[0].address, master1);
  r.master[0].priority = static_cast<std::uint8_t>(priority1);
  set_field(r.master[1].address, master2);
  r.master[1].priority = static_cast<std::uint8_t>(priority2);
  db.parsed.acc = r;
  *out = &db.parsed.acc;
  return 0;
}

int istate_check_ptp_node_upgrade(Database& db, const ParamDescriptor&, const ParamIndex&, char* text, void** out) {
  std::string_view rest(text);
  std::string_view node, vlan_f;
  std::int32_t vlan = 0;
  NodeUpgradeRecord r{};
  // Fields are separated by exactly one blank: a second blank in a row would make the VLAN field
  // empty and fail. Only the first two are cut off, so the arguments in rest keep their own
  // blanks; they must be 1 to 256 characters long.
  if (!take_field(rest, ' ', node) || !node_address(db, node, r.node_address) || !take_field(rest, ' ', vlan_f) ||
      !number_in(vlan_f, 0, 4094, vlan) || rest.empty() || rest.size() > 256) {
    return -1;
  }
  r.vlan_id = static_cast<std::uint16_t>(vlan);
  set_field(r.arguments, rest);
  db.parsed.upgrade = r;
  *out = &db.parsed.upgrade;
  return 0;
}

int istate_check_ptp_node_reboot(Database& db, const ParamDescriptor&, const ParamIndex&, char* text, void** out) {
  std::string_view f[2];
  if (!split(std::string_view(text), f)) {
    return -1;
  }
  NodeRebootRecord r{};
  std::int32_t vlan = 0;
  // Node addresses that are too long are refused by node_address, so the text needs no length
  // limit of its own.
  if (!node_address(db, f[0], r.node_address) || !number_in(f[1], 0, 4094, vlan)) {
    return -1;
  }
  r.vlan_id = static_cast<std::uint16_t>(vlan);
  db.parsed.reboot = r;
  *out = &db.parsed.reboot;
  return 0;
}

// The IP version is read from parameter 1177 at the same indexes as this row, so it must be stored
// before the address can be checked. 0 selects the IPv4 check, which also rewrites the text; 1
// selects IPv6; other values are refused.
int istate_check_ping_addr(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text, void** out) {
  const std::uint8_t* version = param_element_as<std::uint8_t>(db, 1177, at.ind1, at.ind2);
  if (version == nullptr) {
    return -1;
  }
  if (*version == 0) {
    return istate_check_ip_addr(db, row, at, text, out);
  }
  plat::Ipv6Address::Value a6{};
  // INET6_ADDRSTRLEN counts the terminator, so the text must be shorter than it. The parsed value
  // in a6 serves only as proof that the text is readable; the text is returned as sent.
  if (*version != 1 || std::strlen(text) >= INET6_ADDRSTRLEN || !plat::Ipv6Address::fromText(text, a6)) {
    return -1;
  }
  *out = text;
  return 0;
}

int istate_check_unicast_addr(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text, void** out) {
  const std::uint8_t* version = param_element_as<std::uint8_t>(db, 1177, at.ind1, at.ind2);
  if (version == nullptr || text == nullptr) {
    return -1;
  }
  const bool loading = db.state.archive_loading.load();
  // A colon occurs in IPv6 text and never in dotted IPv4, so it decides which parser applies.
  const bool v6_text = std::strchr(text, ':') != nullptr;
  const bool empty_row = std::strcmp(text, "0.0.0.0") == 0;
  if (!v6_text && (*version == 0 || empty_row || loading)) {
    return istate_check_ip_addr(db, row, at, text, out);
  }
  plat::Ipv6Address::Value a6{};
  if (v6_text && (*version == 1 || loading) && std::strlen(text) < INET6_ADDRSTRLEN &&
      plat::Ipv6Address::fromText(text, a6)) {
    *out = text;
    return 0;
  }
  plat::log_msg(plat::kLogLocal4Debug, "istate_check_unicast_addr, failed, %s", text);
  return -1;
}

}  // namespace paramdb
