// Saves the card's configuration over and over under the card root of the environment
// (CARD_ROOT, with the stand-in tools in CARD_BIN_DIR), for the crash test.
//
//   archive_saver FIRST [COUNT]
//
// The configuration is full (every non-fixed VLAN table filled) so that a save takes a while;
// generation g is stored in TOD Alarm Mask (1110) before the g-th save. Standard output gets
// "start g" before each save and, after it, "done g" when the save went through (the CRC of
// the configuration changed with the generation) or "failed g" when it did not.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "paramdb/archive.h"
#include "paramdb/database.h"
#include "paramdb/descriptor.h"
#include "paramdb/testing/archive_full_config.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: archive_saver FIRST [COUNT]\n");
    return 2;
  }
  const unsigned long first = std::strtoul(argv[1], nullptr, 10);
  const unsigned long count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  paramdb::Database db;
  if (!paramdb::testing::fill_full_config(db).empty()) {
    std::fprintf(stderr, "archive_saver: the full configuration does not validate\n");
    return 1;
  }
  auto* generation = paramdb::param_element_as<std::uint32_t>(db, 1110);
  for (unsigned long g = first; count == 0 || g < first + count; ++g) {
    *generation = static_cast<std::uint32_t>(g);
    std::printf("start %lu\n", g);
    std::fflush(stdout);
    const std::string crc = db.state.own_config_crc.get();
    paramdb::save_config(db);
    const bool saved = db.state.own_config_crc.get() != crc;
    std::printf("%s %lu\n", saved ? "done" : "failed", g);
    std::fflush(stdout);
  }
  return 0;
}
