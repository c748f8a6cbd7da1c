// The table forms of the packet filters and protocol entries that each build's tables are written
// in, and their writers, shared by the builds' table modules (filters.cpp, ipv4_tables.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "ptpengine/engine_map.h"

namespace ptpengine::detail {

// One filter: words 0 to 15 (enable word and compare words, the unused ones 0) and the extract
// list (frame half-word indexes, stored one per word from word 16 on as index << 16).
struct FilterTable {
  std::array<std::uint32_t, 16> compare{};
  std::array<std::uint8_t, 16> extract{};
  std::size_t extractCount = 0;
};

constexpr FilterTable makeFilter(std::initializer_list<std::uint32_t> words,
                                 std::span<const std::uint8_t> extract = {}) {
  FilterTable t;
  std::size_t i = 0;
  for (std::uint32_t w : words) {
    t.compare[i++] = w;
  }
  for (i = 0; i < extract.size(); ++i) {
    t.extract[i] = extract[i];
  }
  t.extractCount = extract.size();
  return t;
}

// The compare word of the tables that match the domain number (bits 8-15).
inline constexpr std::size_t kDomainWord = 3;

using FilterWords = std::array<std::uint32_t, kFilterWords>;

// The 32 words of a filter. `domain` goes into the domain compare word when given.
FilterWords slotWords(const FilterTable& t, const std::uint8_t* domain);
// Writes the words of a filter slot, or of the transaction-capture program at `address`; logs
// `message` at the first failed word.
std::int32_t writeFilterWords(std::uint32_t address, const FilterWords& words, const char* message);
std::int32_t writeSlot(std::uint32_t slot, const FilterWords& words, const char* message);

// One protocol entry: 32 units, 0xFFFF where unused.
struct ProtocolTable {
  std::array<std::uint16_t, kProtocolEntryUnits> units{};
};

constexpr ProtocolTable makeEntry(std::initializer_list<std::uint16_t> units) {
  ProtocolTable t;
  for (auto& u : t.units) {
    u = 0xFFFF;  // unused
  }
  std::size_t i = 0;
  for (std::uint16_t u : units) {
    t.units[i++] = u;
  }
  return t;
}

// The correctionField units (1 to 4) of the unicast/multicast Delay_Resp entries, which a
// correction carried by the template clears.
inline constexpr std::size_t kCorrectionFirstUnit = 1;
inline constexpr std::size_t kCorrectionUnits = 4;

// Writes the entry of a message type (0, 8, 9 or 11) at its place in the protocol area ("failed
// writing protocol for Msg: %d to Addr: 0x%X" at the first failed word).
std::int32_t writeProtocolEntry(std::int32_t msgType, const ProtocolTable& table);
// The same at a byte offset from the protocol base (a build's second set).
std::int32_t writeProtocolEntryAt(std::int32_t msgType, std::uint32_t offset, const ProtocolTable& table);

}  // namespace ptpengine::detail
