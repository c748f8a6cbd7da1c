// In-process mirror of which slots of an engine area (hash records, client records, scheduler
// entries) are taken. The engine is reached one word per system call, so finding the first
// free slot by reading every slot's valid bit would cost up to a thousand requests per client;
// the mirror finds it in memory and the caller confirms it with one read.
//
// A slot counts as taken from the moment a client stores its offset until the driver has
// released it, whatever its valid bit says meanwhile, so a slot whose programming failed part
// way is never handed to a second client while the first still holds it.
//
// The mirror belongs to the engine content it was built for (fpgaContentEpoch): after the
// driver moved to memory it did not carry over, current() is false and the owner rebuilds it
// from the engine once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace ptpengine {

class SlotMap {
 public:
  // Usable slots are first..last, both included.
  SlotMap(std::uint32_t first, std::uint32_t last);

  // True when the mirror describes the engine content now driven.
  bool current() const;
  // All slots free and the mirror current: the area was just zeroed.
  void reset();
  // The mirror no longer describes the engine.
  void forget();

  bool taken(std::uint32_t slot) const;
  void setTaken(std::uint32_t slot, bool taken);

  // The first free slot at or after `from`, or nothing.
  std::optional<std::uint32_t> firstFree(std::uint32_t from) const;
  std::optional<std::uint32_t> firstFree() const { return firstFree(first_); }

  std::uint32_t first() const { return first_; }
  std::uint32_t last() const { return last_; }

 private:
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};

  std::uint32_t first_;
  std::uint32_t last_;
  std::vector<std::uint64_t> bits_;
  std::uint64_t epoch_ = kNever;
};

// The engine address of a slot's word 0, whose valid bit says whether the engine uses the slot.
using SlotWord0 = std::function<std::uint32_t(std::uint32_t slot)>;

// A current mirror of slots first..last built from the engine's valid bits, one read per slot
// (for content the driver neither zeroed nor carried itself); nothing when a read fails.
std::optional<SlotMap> readSlotMap(std::uint32_t first, std::uint32_t last, const SlotWord0& word0,
                                   std::uint32_t validBit);

// The first slot free in the mirror and confirmed free on the engine by one read of its word 0.
// A slot that is in use on the engine although nobody here took it is marked taken and the
// search goes on. 1 with *slot set, 0 when no slot is free, -1 when a read fails.
int findFreeSlot(SlotMap& map, const SlotWord0& word0, std::uint32_t validBit, std::uint32_t* slot);

}  // namespace ptpengine
