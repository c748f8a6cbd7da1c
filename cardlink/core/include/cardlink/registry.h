// CardLinkRegistry: daemon id to the AF_UNIX socket path where forwarded data for that daemon is
// written. Twenty rows searched in row order; nine are preset, the others are added by register
// requests and never freed.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace cardlink {

inline constexpr std::size_t kRegistryRows = 20;
inline constexpr std::size_t kRegistryPathSize = 128;
// A delivery record carries the path in 64 bytes with its terminator: longer paths are refused
// when they are registered, so that every row's records can be carried whole.
inline constexpr std::size_t kDeliveryPathSize = 64;
inline constexpr std::uint32_t kRowUsed = 2;

struct RegistryRow {
  std::uint32_t state = 0;  // kRowUsed, any other value free
  std::uint32_t id = 0;
  std::string path;
};

class CardLinkRegistry {
 public:
  CardLinkRegistry();

  std::optional<std::string> ccom_registry_lookup(std::uint32_t id) const;
  bool ccom_registry_find(std::uint32_t id, std::string_view path) const;
  // 0 added, 255 no free row.
  std::uint8_t ccom_registry_add(std::uint32_t id, std::string_view path);
  // The register request: 255 when the same id and path are there already, when the path is
  // empty or does not fit a delivery record, or when no row is free; else 0.
  std::uint8_t ccom_register_daemon(std::uint32_t id, std::string_view path);

 private:
  mutable std::mutex lock_;
  std::array<RegistryRow, kRegistryRows> rows_;
};

}  // namespace cardlink
