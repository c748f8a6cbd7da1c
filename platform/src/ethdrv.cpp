/*
 * Moves single 32-bit words to and from a network interface, by ioctl on a real card or through
 * small text files under a simulated card's root. Each entry point checks the interface name, then
 * lets an empty card_root() select the ioctl path. Both paths report failure as -1 with the reason
 * in errno.
 */
#include "platform/ethdrv.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/fd.h"
#include "platform/paths.h"

namespace plat::ethdrv {

namespace {

// IFNAMSIZ counts the terminating NUL, so 15 characters is the longest name accepted. Slashes and
// ".." are refused because the name becomes a directory in a model path.
bool valid_name(const char* ifname) {
  const std::size_t n = ifname != nullptr ? std::strlen(ifname) : 0;
  if (n == 0 || n >= IFNAMSIZ || std::strchr(ifname, '/') != nullptr || std::strcmp(ifname, "..") == 0) {
    errno = EINVAL;
    return false;
  }
  return true;
}

std::string model_path(const char* ifname, const char* name) {
  return card_root() + "/sys/class/net/" + ifname + "/" + name;
}

// The request number is printed in hexadecimal without a prefix: 0x89f0 gives "private_89f0".
std::string model_file(const char* ifname, unsigned long request) {
  char name[32];
  std::snprintf(name, sizeof name, "private_%lx", request);
  return model_path(ifname, name);
}

// The number a model file holds (decimal or 0x-hexadecimal text): 0, or -1 with errno set.
int read_model_number(const std::string& file, std::uint32_t* word) {
  std::ifstream in(file);
  std::string text;
  if (!in || !(in >> text)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  char* end = nullptr;
  // strtoul reports overflow through errno but does not clear it on success, so a stale value
  // would look like a failure.
  errno = 0;
  const unsigned long value = std::strtoul(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value > UINT32_MAX) {
    errno = EIO;
    return -1;
  }
  *word = static_cast<std::uint32_t>(value);
  return 0;
}

// The socket only gives ioctl a descriptor to work on. ifr_data carries the address of word, so
// one helper serves both reads and writes.
int driver_request(const char* ifname, unsigned long request, std::uint32_t* word) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return -1;
  }
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", ifname);
  req.ifr_data = reinterpret_cast<char*>(word);
  return ::ioctl(fd.get(), request, &req) == 0 ? 0 : -1;
}

}  // namespace

int read_word(const char* ifname, unsigned long request, std::uint32_t* word) {
  if (!valid_name(ifname) || word == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (card_root().empty()) {
    return driver_request(ifname, request, word);
  }
  return read_model_number(model_file(ifname, request), word);
}

int write_word(const char* ifname, unsigned long request, std::uint32_t word) {
  if (!valid_name(ifname)) {
    return -1;
  }
  if (card_root().empty()) {
    return driver_request(ifname, request, &word);
  }
  const std::string file = model_file(ifname, request);
  {
    // Opening for output would create a missing file, so this read-only open makes an unknown
    // request fail instead.
    std::ifstream exists(file);
    if (!exists) {
      errno = EOPNOTSUPP;
      return -1;
    }
  }
  std::ofstream out(file, std::ios::trunc);
  out << word << "\n";
  // The text may still be buffered, and an error met in the destructor would go unseen.
  if (!out.flush()) {
    errno = EIO;
    return -1;
  }
  return 0;
}

// *mbits is stored only on success, so a failed call leaves the caller's value unchanged.
int read_link_speed(const char* ifname, std::uint32_t* mbits) {
  if (!valid_name(ifname) || mbits == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (!card_root().empty()) {
    return read_model_number(model_path(ifname, "speed"), mbits);
  }
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return -1;
  }
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", ifname);
  ethtool_cmd settings{};
  settings.cmd = ETHTOOL_GSET;
  req.ifr_data = reinterpret_cast<char*>(&settings);
  if (::ioctl(fd.get(), SIOCETHTOOL, &req) != 0) {
    return -1;
  }
  ethtool_value link{};
  link.cmd = ETHTOOL_GLINK;
  req.ifr_data = reinterpret_cast<char*>(&link);
  if (::ioctl(fd.get(), SIOCETHTOOL, &req) != 0) {
    return -1;
  }
  *mbits = ethtool_cmd_speed(&settings);
  return 0;
}

}  // namespace plat::ethdrv
