// ptpmenu: the operator's menu for the PTP daemon of one packet port, over libkorv_ptp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korv_ptp.h"

namespace ptpmenu {

// The settings of the Private Upgrade command: the image server's IPv4 address and the account
// the client logs in with. A root-only file at this card path, lines "server=", "user=",
// "password="; without the file the placeholders below are sent.
inline constexpr const char* kUpgradeSettingsFile = "/etc/ptpmenu_upgrade.conf";
inline constexpr std::size_t kUpgradeTextSize = 60;  // the command text with its terminator

struct UpgradeSettings {
  std::string server = "0.0.0.0";
  std::string user = "username";
  std::string password = "password";
};

// The settings from the file (defaults when it does not exist); empty with `error` set when the
// file is not a regular file of root that only root may read, or holds a bad line. The error
// never quotes the file's contents.
std::optional<UpgradeSettings> load_upgrade_settings(const std::string& card_file, std::string& error);
// "Upgrade /ioc1/ioc_image sftp:<server> <user> <password>"; empty when it does not fit the
// 60-byte text.
std::optional<std::string> upgrade_command(const UpgradeSettings& s);

// A clock identity as typed: hexadecimal fields separated by ':', the first eight used; false
// with fewer than eight.
bool parse_clock_id(std::string_view text, std::uint8_t out[8]);

// The acceptable-master table of a management answer.
struct AcceptableMasters {
  std::uint8_t clock_id[8] = {};
  std::uint16_t max_size = 0;
  std::uint16_t actual_size = 0;
  struct Entry {
    std::string address;
    std::uint8_t priority1 = 0;
  };
  Entry entries[8];
  int listed = 0;  // entries that the answer's bytes hold (at most actual_size)
};
// Empty when the answer is too short for its header.
std::optional<AcceptableMasters> decode_acceptable_masters(std::span<const std::uint8_t> data);

// A port address of dotted IPv4 text, at most 15 characters kept.
PortAddress ipv4_address(std::string_view text);

// Runs the menu on in/out until a choice ends it or the input ends; 0.
int run(std::FILE* in, std::FILE* out);

}  // namespace ptpmenu
