#include "ptpgm/neighbour_table.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace ptpgm {

namespace {

constexpr std::size_t kLineMax = 127;
constexpr std::int64_t kAttemptWaitNs = 20'000'000;

bool parseMac(std::string_view text, std::uint8_t* mac) {
  // Six ':'-separated hexadecimal fields of one or two digits.
  std::array<std::uint8_t, 6> out{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    unsigned value = 0;
    std::size_t digits = 0;
    while (pos < text.size() && digits < 2 && std::isxdigit(static_cast<unsigned char>(text[pos])) != 0) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[pos])));
      value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
      ++digits;
      ++pos;
    }
    if (digits == 0) {
      return false;
    }
    out[i] = static_cast<std::uint8_t>(value);
    if (i + 1 < out.size()) {
      if (pos >= text.size() || text[pos] != ':') {
        return false;
      }
      ++pos;
    }
  }
  std::memcpy(mac, out.data(), out.size());
  return true;
}

}  // namespace

bool isPtpMulticastAddress(const std::uint8_t* address) {
  static constexpr std::uint8_t kGroup[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x81};
  return std::memcmp(address, kGroup, sizeof(kGroup)) == 0;
}

bool isValidIfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name.front() == '-') {
    return false;
  }
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

int parseNeighbourMac(std::string_view text, const std::uint8_t* address, std::uint8_t* mac) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    line = line.substr(0, kLineMax);
    if (line.empty()) {
      continue;
    }
    const std::size_t space = line.find(' ');
    const std::string addrText(line.substr(0, space));
    std::uint8_t lineAddress[16] = {};
    if (inet_pton(AF_INET6, addrText.c_str(), lineAddress) != 1) {
      return -1;
    }
    if (std::memcmp(lineAddress, address, sizeof(lineAddress)) != 0 || space == std::string_view::npos) {
      continue;
    }
    const std::string_view rest = line.substr(space);
    const std::size_t ll = rest.find("lladdr ");
    if (ll != std::string_view::npos && parseMac(rest.substr(ll + 7), mac)) {
      return 0;
    }
  }
  return -1;
}

// Holds the busy flag for one caller; the caller that finds it taken fails at once.
class NeighbourTable::Hold {
 public:
  explicit Hold(NeighbourTable& table) : table_(table), held_(!table.busy_.test_and_set()) {}
  ~Hold() {
    if (held_) {
      table_.busy_.clear();
    }
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  bool held() const { return held_; }

 private:
  NeighbourTable& table_;
  bool held_;
};

int NeighbourTable::lookup(const char* name, const std::uint8_t* address, std::uint8_t* mac, std::uint32_t retries,
                           std::uint8_t refresh) {
  if (isPtpMulticastAddress(address)) {
    std::memcpy(mac, kPtpMulticastMac, sizeof(kPtpMulticastMac));
    return 0;
  }
  Hold hold(*this);
  if (!hold.held()) {
    if (env_.debug()) {
      std::printf("PTP: ARP access is locked\n");
    }
    return -1;
  }
  const bool rewrite = refresh != 0 || retries >= 1;
  if (rewrite) {
    // The interface name comes from the interface table; only a plain name reaches "ip".
    if (!isValidIfaceName(name)) {
      return -1;
    }
    haveReading_ = false;
    reading_.clear();
  }
  for (std::uint32_t k = 1; k <= retries + 1; ++k) {
    const std::int64_t wait = static_cast<std::int64_t>(k) * kAttemptWaitNs;
    if (rewrite) {
      plat::CommandSpec cmd;
      cmd.argv = {"ip", "-6", "neigh", "show", "dev", name};
      plat::CommandResult res = env_.runner().run(cmd);
      if (!res.ok()) {
        if (retries != 0) {
          env_.clock().sleep_ns(wait);
        }
        continue;
      }
      reading_ = std::move(res.output);
      haveReading_ = true;
    }
    if (!haveReading_) {
      if (env_.debug()) {
        std::printf("PTP: Error opening ND file.\n");
      }
      return -1;
    }
    if (parseNeighbourMac(reading_, address, mac) == 0) {
      return 0;
    }
    if (retries != 0) {
      env_.clock().sleep_ns(wait);
    }
  }
  return -1;
}

int NeighbourTable::refreshAll() {
  Hold hold(*this);
  if (!hold.held()) {
    return -1;
  }
  haveReading_ = false;
  reading_.clear();
  plat::CommandSpec cmd;
  cmd.argv = {"ip", "-6", "neigh", "show"};
  plat::CommandResult res = env_.runner().run(cmd);
  if (!res.ok()) {
    return -1;
  }
  reading_ = std::move(res.output);
  haveReading_ = true;
  return 0;
}

}  // namespace ptpgm
