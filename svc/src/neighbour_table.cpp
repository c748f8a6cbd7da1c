/*
 * Finds an IPv6 neighbour's MAC address in the text that "ip -6 neigh show" prints. A lookup takes
 * the busy flag, runs the command again if a refresh or retries are asked for, and scans the
 * stored reading for a resolved line of the wanted address. refreshAll stores the table of all
 * interfaces, which lookups without refresh or retries then search. Both hold the flag while they
 * use the reading, and a caller that finds it taken gets -1 instead of waiting.
 */
#include "svc/neighbour_table.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace svc {

namespace {

constexpr std::string_view kLladdr = "lladdr";
// Multiplied by the attempt number: with 2 retries and no success the waits are 20, 40 and 60 ms.
constexpr std::int64_t kAttemptWaitNs = 20'000'000;

// The entry's state is the line's last word; a failed or unfinished resolution gives no MAC.
bool unresolved(std::string_view line) {
  // Trailing blanks are cut first, otherwise "INCOMPLETE " would give an empty last word and pass
  // as resolved.
  const std::size_t end = line.find_last_not_of(" \r\t");
  if (end == std::string_view::npos) {
    return false;
  }
  line = line.substr(0, end + 1);
  const std::size_t space = line.find_last_of(' ');
  const std::string_view state = space == std::string_view::npos ? line : line.substr(space + 1);
  return state == "FAILED" || state == "INCOMPLETE";
}

// Up to six hexadecimal bytes split at ':' from the text after "lladdr" and one character: the
// number of bytes read. Each part is read as a hexadecimal number up to its first other character;
// a part without a digit ends the reading.
std::size_t readMac(std::string_view text, std::span<std::uint8_t, 6> mac) {
  std::size_t count = 0;
  while (count < mac.size()) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && std::isxdigit(static_cast<unsigned char>(text[digits])) != 0) {
      const char c = text[digits];
      // Each digit moves the value up four bits, so "54" gives 0x54 and a lone "a" gives 0x0A.
      value = (value << 4) | static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) != 0
                                                       ? c - '0'
                                                       : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
      ++digits;
    }
    if (digits == 0) {
      break;
    }
    mac[count++] = static_cast<std::uint8_t>(value);
    // With no colon left the bytes so far are the result: "02:aa:bb STALE" gives 3.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
      break;
    }
    text.remove_prefix(colon + 1);
  }
  return count;
}

}  // namespace

NeighbourScan scanNeighbourTable(std::string_view table, std::span<const std::uint8_t, 16> wanted,
                                 std::span<std::uint8_t, 6> mac, std::string* badWord) {
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    // Without a newline, end is npos and substr takes the rest, so an unterminated last line is
    // read too.
    std::string_view line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
      continue;  // a blank line holds no entry
    }
    line.remove_prefix(start);
    const std::string word(line.substr(0, line.find(' ')));
    std::array<std::uint8_t, 16> address{};
    // inet_pton needs a terminated string, hence the copy. Comparing the binary form lets
    // "fe80:0:0::0:1" match "fe80::1".
    if (::inet_pton(AF_INET6, word.c_str(), address.data()) != 1) {
      if (badWord != nullptr) {
        *badWord = word;
      }
      return NeighbourScan::kBadAddress;
    }
    if (std::memcmp(address.data(), wanted.data(), address.size()) != 0) {
      continue;
    }
    const std::size_t at = line.find(kLladdr);
    // The extra 1 is the blank after the keyword. The length check keeps substr from starting past
    // the end, where it would throw.
    if (unresolved(line) || at == std::string_view::npos || at + kLladdr.size() + 1 > line.size()) {
      continue;
    }
    // Decoded into a local array so that an address of fewer than six bytes leaves the caller's
    // mac untouched.
    std::array<std::uint8_t, 6> found{};
    if (readMac(line.substr(at + kLladdr.size() + 1), found) == found.size()) {
      std::memcpy(mac.data(), found.data(), found.size());
      return NeighbourScan::kFound;
    }
  }
  return NeighbourScan::kNotFound;
}

bool isValidIfaceName(std::string_view name) {
  // Linux interface names have at most 15 characters, and "ip" would take a leading '-' for an
  // option.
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

int isSameSubnet6(std::span<const std::uint8_t, 16> address, std::span<const std::uint8_t, 16> mask,
                  std::span<const std::uint8_t, 16> target) {
  for (std::size_t i = 0; i < address.size(); ++i) {
    if ((address[i] & mask[i]) != (target[i] & mask[i])) {
      return 0;
    }
  }
  return 1;
}

// Holds the busy flag for one caller; the caller that finds it taken fails at once.
class NeighbourTable::Hold {
 public:
  // test_and_set returns the former value, so only the caller that found the flag clear holds it.
  explicit Hold(NeighbourTable& table) : table_(table), held_(!table.busy_.test_and_set()) {}
  ~Hold() {
    // A refused caller must not clear the flag, or it would release the table under the real
    // holder.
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

// Returns 0 with six bytes in mac, or -1; address must point to 16 bytes. With no refresh and no
// retries it scans the stored reading once and does not use name.
int NeighbourTable::lookup(const char* name, const std::uint8_t* address, std::uint8_t* mac, std::uint32_t retries,
                           std::uint8_t refresh) {
  Hold hold(*this);
  if (!hold.held()) {
    if (env_.debug()) {
      std::printf("PTP: ARP access is locked\n");
    }
    return -1;
  }
  // Retries imply a new reading, since scanning the same text again would give the same answer.
  const bool rewrite = refresh != 0 || retries >= 1;
  if (rewrite) {
    // The interface name comes from an interface table; only a plain name reaches "ip".
    if (!isValidIfaceName(name)) {
      return -1;
    }
    // Dropped before the command runs, so that a failure leaves no old reading for later lookups.
    haveReading_ = false;
    reading_.clear();
  }
  for (std::uint32_t k = 1; k <= retries + 1; ++k) {
    const std::int64_t wait = static_cast<std::int64_t>(k) * kAttemptWaitNs;
    if (rewrite) {
      plat::CommandSpec cmd;
      // The reading kept afterwards holds this interface's neighbours only, until the next refresh
      // replaces it.
      cmd.argv = {"ip", "-6", "neigh", "show", "dev", name};
      plat::CommandResult res = env_.runner().run(cmd);
      if (!res.ok()) {
        if (retries != 0) {
          env_.clock().sleep_ns(wait);
        }
        // A failed command uses up one attempt.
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
    // A bad address counts as not found here, so it is retried as well.
    if (scanNeighbourTable(reading_, std::span<const std::uint8_t, 16>(address, 16), std::span<std::uint8_t, 6>(mac, 6),
                           nullptr) == NeighbourScan::kFound) {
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

}  // namespace svc
