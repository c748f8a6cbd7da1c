// Files the code under test writes below the process's card root, read back whole.
#pragma once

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

}  // namespace kit
