// Files the code under test writes below the process's card root, read back whole.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/paths.h"

namespace kit {

// A whole file at a card path ("/tmp/.ptp_status_0"); "" when it cannot be read.
inline std::string read_card_file(const std::string& card_path) {
  std::ifstream in(plat::card_path(card_path), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether something (a file, a socket, a dangling link) is at the path.
inline bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace kit
