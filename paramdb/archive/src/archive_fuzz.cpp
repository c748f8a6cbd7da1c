// Fuzz target of the configuration text reader: an archive fetched from the peer or the
// management card is outside input. The first byte chooses the load's flags (start-up load,
// inter-card address kept, pulled from the peer); the rest is the text file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "paramdb/archive.h"
#include "paramdb/descriptor.h"
#include "paramdb/validators.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A private card root: the reader appends trail entries under /pst.
  static char root[] = "/tmp/fuzzcfgXXXXXX";
  if (::mkdtemp(root) == nullptr) {
    std::abort();
  }
  plat::set_card_root(root);
  std::atexit([] { std::filesystem::remove_all(root); });
  static plat::VirtualClock clock(true);  // the loader's pauses after each action
  plat::set_clock(&clock);
  plat::set_log_sink([](int, std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint8_t flags = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::FILE* f = ::fmemopen(text.data(), text.size() > 0 ? text.size() : 1, "r");
  if (f == nullptr) {
    return 0;
  }
  if (text.empty()) {
    std::fgetc(f);  // a one-byte window over an empty text: read it away
  }
  // A fresh database for each input.
  paramdb::Database db(paramdb::DatabaseEnv{[] { return 0xAC10FA15u; }});
  paramdb::read_config_text(db, f, flags & 1, (flags >> 1) & 1, (flags >> 2) & 1);
  std::fclose(f);
  return 0;
}
