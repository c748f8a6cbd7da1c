/*
 * Maps daemon ids to socket paths in a fixed table that starts with nine preset rows and takes
 * further ones until it is full. Registration checks the path, looks for the same pair and then
 * fills the first free row, while lookups return the first used row with the id. Each access to
 * the table after construction holds lock_.
 */
#include "cardlink/registry.h"

#include "cardlink/frame.h"

namespace cardlink {
namespace {

struct PresetRow {
  std::uint32_t id;
  std::string_view path;
};
constexpr std::array<PresetRow, 9> kPresetRows = {{
    {1, "/tmp/.alarmsrv"},
    {2, "/tmp/.gnsssrv"},
    {3, "/tmp/.paramd"},
    {4, "/tmp/.hsbd"},
    {5, "/tmp/.cardlinkd"},
    {6, "/tmp/.paramd_r"},
    {7, "/tmp/.todd"},
    {8, "/tmp/.clisrv"},
    {9, "/tmp/.refsrv"},
}};

}  // namespace

CardLinkRegistry::CardLinkRegistry() {
  for (std::size_t i = 0; i < kPresetRows.size(); ++i) {
    rows_[i] = {kRowUsed, kPresetRows[i].id, std::string(kPresetRows[i].path)};
  }
}

// Returns a copy of the path, so the caller needs no lock to use it.
std::optional<std::string> CardLinkRegistry::ccom_registry_lookup(std::uint32_t id) const {
  std::lock_guard<std::mutex> lock(lock_);
  for (const RegistryRow& r : rows_) {
    if (r.state == kRowUsed && r.id == id) {
      return r.path;
    }
  }
  return std::nullopt;
}

bool CardLinkRegistry::ccom_registry_find(std::uint32_t id, std::string_view path) const {
  std::lock_guard<std::mutex> lock(lock_);
  for (const RegistryRow& r : rows_) {
    if (r.state == kRowUsed && r.id == id && r.path == path) {
      return true;
    }
  }
  return false;
}

// Does not look for duplicates and cuts a path to kRegistryPathSize - 1 characters.
std::uint8_t CardLinkRegistry::ccom_registry_add(std::uint32_t id, std::string_view path) {
  std::lock_guard<std::mutex> lock(lock_);
  for (RegistryRow& r : rows_) {
    if (r.state != kRowUsed) {
      r.id = id;
      r.path = std::string(path.substr(0, kRegistryPathSize - 1));
      r.state = kRowUsed;
      return 0;
    }
  }
  return kRefused;
}

// Must not hold lock_ here: both helpers lock it, and a std::mutex cannot be locked twice by one
// thread.
std::uint8_t CardLinkRegistry::ccom_register_daemon(std::uint32_t id, std::string_view path) {
  if (path.empty() || path.size() >= kDeliveryPathSize || ccom_registry_find(id, path)) {
    return kRefused;
  }
  return ccom_registry_add(id, path);
}

}  // namespace cardlink
