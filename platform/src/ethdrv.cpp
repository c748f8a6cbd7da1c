#include "platform/ethdrv.h"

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

bool valid_name(const char* ifname) {
  const std::size_t n = ifname != nullptr ? std::strlen(ifname) : 0;
  if (n == 0 || n >= IFNAMSIZ || std::strchr(ifname, '/') != nullptr || std::strcmp(ifname, "..") == 0) {
    errno = EINVAL;
    return false;
  }
  return true;
}

std::string model_file(const char* ifname, unsigned long request) {
  char name[32];
  std::snprintf(name, sizeof name, "private_%lx", request);
  return card_root() + "/sys/class/net/" + ifname + "/" + name;
}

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
  std::ifstream in(model_file(ifname, request));
  std::string text;
  if (!in || !(in >> text)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value > UINT32_MAX) {
    errno = EIO;
    return -1;
  }
  *word = static_cast<std::uint32_t>(value);
  return 0;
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
    std::ifstream exists(file);
    if (!exists) {
      errno = EOPNOTSUPP;
      return -1;
    }
  }
  std::ofstream out(file, std::ios::trunc);
  out << word << "\n";
  if (!out.flush()) {
    errno = EIO;
    return -1;
  }
  return 0;
}

}  // namespace plat::ethdrv
