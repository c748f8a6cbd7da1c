// Engine memory packing of the client RAM, field-descriptor header, templates and protocol
// table: 16-bit units, unit 2k in bits 0-15 and unit 2k+1 in bits 16-31 of 32-bit word k. A unit
// that carries two bytes of a byte string holds the first byte in its high half.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ptpengine {

constexpr std::uint32_t packUnitPair(std::uint16_t even, std::uint16_t odd) {
  return (std::uint32_t{odd} << 16) | even;
}
constexpr std::uint16_t evenUnit(std::uint32_t word) { return static_cast<std::uint16_t>(word); }
constexpr std::uint16_t oddUnit(std::uint32_t word) { return static_cast<std::uint16_t>(word >> 16); }
constexpr std::uint16_t unitOfBytes(std::uint8_t first, std::uint8_t second) {
  return static_cast<std::uint16_t>((first << 8) | second);
}

// Words needed for a number of units (an odd last unit leaves the upper half of its word 0).
constexpr std::size_t wordsForUnits(std::size_t units) { return (units + 1) / 2; }

// Packs units into words; writes wordsForUnits(units.size()) words, at most words.size().
constexpr void packUnits(std::span<const std::uint16_t> units, std::span<std::uint32_t> words) {
  for (std::size_t k = 0; k < words.size() && 2 * k < units.size(); ++k) {
    std::uint16_t odd = 2 * k + 1 < units.size() ? units[2 * k + 1] : 0;
    words[k] = packUnitPair(units[2 * k], odd);
  }
}

// Splits words into units; fills at most units.size() units.
constexpr void unpackWords(std::span<const std::uint32_t> words, std::span<std::uint16_t> units) {
  for (std::size_t k = 0; k < words.size() && 2 * k < units.size(); ++k) {
    units[2 * k] = evenUnit(words[k]);
    if (2 * k + 1 < units.size()) {
      units[2 * k + 1] = oddUnit(words[k]);
    }
  }
}

}  // namespace ptpengine
