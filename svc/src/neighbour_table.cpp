#include "svc/neighbour_table.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstring>

namespace svc {

namespace {

constexpr std::string_view kLladdr = "lladdr";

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
      value = (value << 4) | static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) != 0
                                                       ? c - '0'
                                                       : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
      ++digits;
    }
    if (digits == 0) {
      break;
    }
    mac[count++] = static_cast<std::uint8_t>(value);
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
    std::string_view line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
      continue;  // a blank line holds no entry
    }
    line.remove_prefix(start);
    const std::string word(line.substr(0, line.find(' ')));
    std::array<std::uint8_t, 16> address{};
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
    if (at == std::string_view::npos || at + kLladdr.size() + 1 > line.size()) {
      continue;
    }
    std::array<std::uint8_t, 6> found{};
    if (readMac(line.substr(at + kLladdr.size() + 1), found) == found.size()) {
      std::memcpy(mac.data(), found.data(), found.size());
      return NeighbourScan::kFound;
    }
  }
  return NeighbourScan::kNotFound;
}

}  // namespace svc
