/*
 * Keeps one bit per slot for whether a table slot on the FPGA is taken, so that a search can skip
 * known ones without register reads. readSlotMap fills the map from the valid bits, and
 * findFreeSlot reads a candidate again before handing it out. reset stamps the map with the FPGA
 * content epoch, and current compares against it.
 */
#include "ptpengine/slot_map.h"

#include <bit>

#include "ptpengine/fpga_access.h"

namespace ptpengine {

// Bits go by absolute slot number, so the words start at slot 0: last 63 needs (63 + 64) / 64 = 1
// word, last 64 needs 2.
SlotMap::SlotMap(std::uint32_t first, std::uint32_t last) : first_(first), last_(last), bits_((last + 64) / 64, 0) {}

bool SlotMap::current() const { return epoch_ == fpgaContentEpoch(); }

void SlotMap::reset() {
  for (auto& w : bits_) {
    w = 0;
  }
  epoch_ = fpgaContentEpoch();
}

void SlotMap::forget() { epoch_ = kNever; }

bool SlotMap::taken(std::uint32_t slot) const {
  // Slots outside the range count as taken, so they are not mistaken for free ones.
  if (slot < first_ || slot > last_) {
    return true;
  }
  return ((bits_[slot / 64] >> (slot % 64)) & 1u) != 0;
}

void SlotMap::setTaken(std::uint32_t slot, bool taken) {
  if (slot < first_ || slot > last_) {
    return;
  }
  std::uint64_t bit = std::uint64_t{1} << (slot % 64);
  if (taken) {
    bits_[slot / 64] |= bit;
  } else {
    bits_[slot / 64] &= ~bit;
  }
}

std::optional<std::uint32_t> SlotMap::firstFree(std::uint32_t from) const {
  if (from < first_) {
    from = first_;
  }
  for (std::uint32_t slot = from; slot <= last_;) {
    std::uint64_t w = bits_[slot / 64] >> (slot % 64);
    // The shift brings in zeros from the top, so a run equal to left means the rest of this word
    // is taken.
    unsigned run = static_cast<unsigned>(std::countr_one(w));
    unsigned left = 64 - slot % 64;
    if (run < left) {
      std::uint32_t found = slot + run;
      return found <= last_ ? std::optional<std::uint32_t>(found) : std::nullopt;
    }
    slot += left;
  }
  return std::nullopt;
}

std::optional<SlotMap> readSlotMap(std::uint32_t first, std::uint32_t last, const SlotWord0& word0,
                                   std::uint32_t validBit) {
  SlotMap map(first, last);
  // Stamped before the reads, so a change of content during them leaves the map stale.
  map.reset();
  for (std::uint32_t slot = first; slot <= last; ++slot) {
    std::uint32_t w0 = 0;
    if (readReg(word0(slot), &w0) != 0) {
      return std::nullopt;
    }
    map.setTaken(slot, (w0 & validBit) != 0);
  }
  return map;
}

// Returns 1 with a slot, 0 when none is free and -1 on a failed read. The slot found is not marked
// as taken here.
int findFreeSlot(SlotMap& map, const SlotWord0& word0, std::uint32_t validBit, std::uint32_t* slot) {
  for (auto s = map.firstFree(); s; s = map.firstFree(*s + 1)) {
    std::uint32_t w0 = 0;
    if (readReg(word0(*s), &w0) != 0) {
      return -1;
    }
    if ((w0 & validBit) == 0) {
      *slot = *s;
      return 1;
    }
    map.setTaken(*s, true);
  }
  return 0;
}

}  // namespace ptpengine
