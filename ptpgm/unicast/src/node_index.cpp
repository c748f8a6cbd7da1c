/*
 * Finds nodes by clock identity; several may share one identity, and a lookup gives the earliest
 * added of those still present.
 */
#include "ptpgm/node_index.h"

#include <algorithm>
#include <new>

#include "ptpgm/unicast_port.h"

namespace ptpgm {

std::uint64_t NodeIndex::keyOf(const std::uint8_t* clockIdentity) noexcept {
  std::uint64_t key = 0;
  for (int i = 0; i < 8; ++i) {
    // Byte 0 ends up most significant: 0x00, 0x15, 0x12 give 0x001512 after three rounds.
    key = (key << 8) | clockIdentity[i];
  }
  return key;
}

bool NodeIndex::add(PTP2_UnicastNode_T* node) noexcept {
  try {
    byIdentity_[keyOf(node->record.clockIdentity)].push_back(node);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The key is rebuilt from the node's record, so the identity must not have changed since add().
void NodeIndex::remove(const PTP2_UnicastNode_T* node) noexcept {
  const auto found = byIdentity_.find(keyOf(node->record.clockIdentity));
  if (found == byIdentity_.end()) {
    return;
  }
  std::vector<PTP2_UnicastNode_T*>& nodes = found->second;
  const auto at = std::find(nodes.begin(), nodes.end(), node);
  if (at != nodes.end()) {
    nodes.erase(at);
  }
  // first() takes front() unchecked, so an emptied list must leave the map.
  if (nodes.empty()) {
    byIdentity_.erase(found);
  }
}

PTP2_UnicastNode_T* NodeIndex::first(const std::uint8_t* clockIdentity) const noexcept {
  const auto found = byIdentity_.find(keyOf(clockIdentity));
  return found == byIdentity_.end() ? nullptr : found->second.front();
}

}  // namespace ptpgm
