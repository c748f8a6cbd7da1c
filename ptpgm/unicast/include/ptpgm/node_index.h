// The unicast port's nodes by clock identity, beside the node list, so that finding a client's
// node costs the same whatever the number of clients. Each identity keeps its nodes in list
// order (the list only grows at its end), so the index answers what a walk of the list from its
// head answers, also while a restored list holds one identity twice.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

struct PTP2_UnicastNode_T;

namespace ptpgm {

class NodeIndex {
 public:
  // The node was appended at the end of the list. False when the index could not grow.
  bool add(PTP2_UnicastNode_T* node) noexcept;
  // The node leaves the list (its clock identity is unchanged since add).
  void remove(const PTP2_UnicastNode_T* node) noexcept;
  // The first node of the list with this identity, nullptr when there is none.
  PTP2_UnicastNode_T* first(const std::uint8_t* clockIdentity) const noexcept;
  void clear() noexcept { byIdentity_.clear(); }

 private:
  static std::uint64_t keyOf(const std::uint8_t* clockIdentity) noexcept;
  std::unordered_map<std::uint64_t, std::vector<PTP2_UnicastNode_T*>> byIdentity_;
};

}  // namespace ptpgm
