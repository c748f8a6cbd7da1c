/*
 * Converts 32-digit hexadecimal address fields into normal IPv6 text and issues the ip commands
 * that add or remove addresses, policy routes, source rules and static routes. Texts go through
 * ipv6_hex_to_text and checked_ipv6, so a converted address is one that inet_pton accepted and
 * inet_ntop wrote again. The adding and removing functions check their values before a command
 * runs and pass it as separate argument words. Command statuses are dropped: 0 means nothing was
 * refused, not that ip succeeded.
 */
#include "paramdb/ipv6_addr.h"

#include <arpa/inet.h>

#include <cctype>
#include <string>
#include <vector>

#include "ipv6_internal.h"
#include "paramdb/net_util.h"
#include "platform/cmd.h"
#include "platform/log.h"

namespace paramdb {

namespace {

constexpr std::size_t kHexDigits = 32;
constexpr int kMaxPrefix = 128;

void refused(const char* op, const std::string& what) {
  plat::log_msg(plat::kLogLocal4Debug, "%s: %s refused \"%s\"", kIpv6LogSource, op, what.c_str());
}

// A policy-routing command: logged, then run; its status is not looked at.
void run_logged(std::vector<std::string> argv) {
  plat::log_text(plat::kLogLocal4Debug, plat::command_text(argv));
  (void)plat::run_command(std::move(argv));
}

std::string with_prefix(const std::string& address, int prefix) { return address + "/" + std::to_string(prefix); }

// A decimal prefix length of 0-128 (1 to 3 digits), or -1.
int parse_prefix(std::string_view text) {
  // The length limit keeps n at 999 or less, so the sum below cannot overflow; "064" gives 64,
  // while "1000" is refused by its length alone.
  if (text.empty() || text.size() > 3) {
    return -1;
  }
  int n = 0;
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
      return -1;
    }
    n = n * 10 + (c - '0');
  }
  return n <= kMaxPrefix ? n : -1;
}

// The result points into the caller's storage, so it is valid only as long as the field it was cut
// from.
std::string_view up_to_nul(std::string_view s) {
  const std::size_t nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

// The values of an addition or removal: the address, the prefix, the gateway (or none), the
// device and the table all pass the checks.
bool policy_values_ok(const char* op, const std::string& address, int prefix, const std::string& gateway,
                      const std::string& device, const std::string& table) {
  // The gateway is parsed only when ipv6_has_gateway finds one; the table is checked like a device
  // name because it also becomes a word of the commands.
  const bool ok = !checked_ipv6(address).empty() && prefix >= 0 && prefix <= kMaxPrefix &&
                  (!ipv6_has_gateway(gateway) || !checked_ipv6(gateway).empty()) && valid_iface_name(device) &&
                  valid_iface_name(table);
  if (!ok) {
    refused(op, with_prefix(address, prefix) + " gw " + gateway + " dev " + device + " table " + table);
  }
  return ok;
}

// The decimal number after the first "." of a name (0 when there is none).
int number_after_dot(const std::string& name) {
  // "eth2.100" gives 100. Reading stops at the first character that is not a digit, so "eth2."
  // gives 0.
  const std::size_t dot = name.find('.');
  int n = 0;
  if (dot == std::string::npos) {
    return 0;
  }
  for (std::size_t i = dot + 1; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])) != 0; ++i) {
    n = n * 10 + (name[i] - '0');
    // Tested after each digit, so n is at most 4095 before the next multiplication and a long
    // digit string cannot overflow.
    if (n > 4095) {
      return 0;
    }
  }
  return n;
}

// Returns -1 for a refused value, and 0 both when the command was issued and when there is no
// route to set.
int static_route(const char* verb, const char* op, const std::string& ifname, std::string_view gateway_hex,
                 std::string_view route_hex) {
  const std::string gateway = ipv6_hex_to_text(gateway_hex);
  if (gateway.empty()) {
    refused(op, std::string(up_to_nul(gateway_hex)));
    return -1;
  }
  // Decided before the route is looked at: with no gateway even a malformed route text returns 0.
  if (!ipv6_has_gateway(gateway)) {
    return 0;
  }
  // ipv6_hex_cidr_to_text would accept a bare address, so a route without "/" has to be sorted out
  // here.
  if (up_to_nul(route_hex).find('/') == std::string_view::npos) {
    return 0;
  }
  const std::string destination = ipv6_hex_cidr_to_text(route_hex);
  if (destination.empty() || !valid_iface_name(ifname)) {
    refused(op, std::string(up_to_nul(route_hex)) + " dev " + ifname);
    return -1;
  }
  (void)plat::run_command({"ip", "route", verb, destination, "via", gateway, "dev", ifname});
  plat::log_msg(plat::kLogLocal4Debug, "%s, gate=%s, %s", op, gateway.c_str(), destination.c_str());
  return 0;
}

}  // namespace

std::string ipv6_hex_to_text(std::string_view hex) {
  hex = up_to_nul(hex);
  if (hex.size() != kHexDigits) {
    return "";
  }
  std::string grouped;
  for (std::size_t i = 0; i < kHexDigits; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(hex[i])) == 0) {
      return "";
    }
    // A colon goes in before digits 4, 8 and so on up to 28: "20010DB8000100000000000000000010"
    // becomes "2001:0DB8:0001:0000:0000:0000:0000:0010", which checked_ipv6 shortens to
    // "2001:db8:1::10".
    if (i != 0 && i % 4 == 0) {
      grouped += ':';
    }
    grouped += hex[i];
  }
  return checked_ipv6(grouped);
}

// Prefix 0 returns the address without a suffix, whereas ipv6_hex_cidr_to_text keeps a written
// "/0".
std::string ipv6_hex_prefix_to_text(std::string_view hex, int prefix) {
  const std::string text = ipv6_hex_to_text(hex);
  if (text.empty() || prefix < 0 || prefix > kMaxPrefix) {
    return "";
  }
  return prefix >= 1 ? with_prefix(text, prefix) : text;
}

std::string ipv6_hex_cidr_to_text(std::string_view text) {
  text = up_to_nul(text);
  const std::size_t slash = text.find('/');
  // Without a slash the count is npos, so substr takes the whole text.
  const std::string address = ipv6_hex_to_text(text.substr(0, slash));
  if (address.empty() || slash == std::string_view::npos) {
    return address;
  }
  const int prefix = parse_prefix(text.substr(slash + 1));
  return prefix < 0 ? "" : with_prefix(address, prefix);
}

// Callers use the returned text, not their input, so differing spellings of an address end up the
// same. An IPv4 address or trailing words give "".
std::string checked_ipv6(const std::string& text) {
  unsigned char bytes[16];
  char out[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1 || ::inet_ntop(AF_INET6, bytes, out, sizeof out) == nullptr) {
    return "";
  }
  return out;
}

std::string policy_table_name(const std::string& ifname) {
  if (ifname == "eth2") {
    return "cust2";
  }
  if (ifname == "eth3") {
    return "cust3";
  }
  // The number is read and written again, so "eth2.0100" also gives "cust2.100".
  if (ifname.find("eth2.") != std::string::npos) {
    return "cust2." + std::to_string(number_after_dot(ifname));
  }
  if (ifname.find("eth3.") != std::string::npos) {
    return "cust3." + std::to_string(number_after_dot(ifname));
  }
  return ifname;
}

namespace detail {

// The commands of an addition, shared by the port and the VLAN case.
int add_policy_routes(const std::string& device, const std::string& table, const std::string& address, int prefix,
                      const std::string& gateway) {
  if (!policy_values_ok("add_ipv6_addr", address, prefix, gateway, device, table)) {
    return -1;
  }
  const std::string a = checked_ipv6(address);
  // The address comes first because the kernel refuses a route whose source address the host does
  // not have yet.
  run_logged({"ip", "-6", "addr", "add", with_prefix(a, prefix), "dev", device});
  if (ipv6_has_gateway(gateway)) {
    const std::string g = checked_ipv6(gateway);
    // The gateway with the address's prefix names the network: 2001:db8:1::1/64 is stored as
    // 2001:db8:1::/64.
    run_logged({"ip", "-6", "route", "add", with_prefix(g, prefix), "src", a, "dev", device, "table", table});
    run_logged({"ip", "-6", "route", "add", "default", "via", g, "dev", device, "table", table});
    // This default goes to the main table. If ip refuses it because another default is there, the
    // table's own routes and the rule still apply.
    run_logged({"ip", "-6", "route", "add", "default", "via", g, "dev", device});
  }
  run_logged({"ip", "-6", "rule", "add", "from", a, "table", table});
  run_logged({"ip", "route", "flush", "cache"});
  return 0;
}

}  // namespace detail

int add_ipv6_vlan_addr(const std::string& device, const std::string& address, int prefix, const std::string& gateway) {
  std::string base;
  if (device.find("eth2.") != std::string::npos) {
    base = "cust2";
  } else if (device.find("eth3.") != std::string::npos) {
    base = "cust3";
  } else {
    return -1;
  }
  const int vlan_id = number_after_dot(device);
  const std::string table = base + "." + std::to_string(vlan_id);
  // Checked before the table is assigned, so a refused call leaves the table names unchanged. An
  // id of 0 also covers a missing number and one above 4095.
  if (vlan_id <= 0 || !policy_values_ok("add_ipv6_vlan_addr", address, prefix, gateway, device, table)) {
    return -1;
  }
  (void)rt_tables_assign_vlan(base, vlan_id);
  // ip looks the table up by name, so the assignment above has to come before these commands.
  return detail::add_policy_routes(device, table, address, prefix, gateway);
}

// Takes away routes and the source rule but leaves the address on the device.
int del_ipv6_policy_routes(const std::string& address, int prefix, const std::string& gateway,
                           const std::string& device, const std::string& table) {
  if (!policy_values_ok("del_ipv6_policy_routes", address, prefix, gateway, device, table)) {
    return -1;
  }
  const std::string a = checked_ipv6(address);
  run_logged({"ip", "-6", "route", "del", with_prefix(a, prefix), "dev", device});
  if (ipv6_has_gateway(gateway)) {
    const std::string g = checked_ipv6(gateway);
    run_logged({"ip", "-6", "route", "del", with_prefix(g, prefix), "dev", device, "table", table});
    run_logged({"ip", "-6", "route", "del", "default", "via", g, "dev", device, "table", table});
    // Naming gateway and device keeps the default route of another interface in place.
    run_logged({"ip", "-6", "route", "del", "default", "via", g, "dev", device});
  }
  run_logged({"ip", "-6", "rule", "del", "from", a, "table", table});
  return 0;
}

// Here base is the device ("eth3" with 12 gives eth3.12 and table cust3.12), not the "cust3" that
// add_ipv6_vlan_addr calls base.
int del_ipv6_vlan_policy_routes(const std::string& base, int vlan_id, const std::string& address, int prefix,
                                const std::string& gateway) {
  const std::string device = base + "." + std::to_string(vlan_id);
  return del_ipv6_policy_routes(address, prefix, gateway, device, policy_table_name(device));
}

int add_iface_static_route_ipv6(const std::string& ifname, std::string_view gateway_hex, std::string_view route_hex) {
  return static_route("add", "add_iface_static_route_ipv6", ifname, gateway_hex, route_hex);
}

int del_iface_static_route_ipv6(const std::string& ifname, std::string_view gateway_hex, std::string_view route_hex) {
  return static_route("del", "del_iface_static_route_ipv6", ifname, gateway_hex, route_hex);
}

}  // namespace paramdb
