// The redundancy status block as the daemon sees it: the 108 bytes of shared memory at key
// 12345 (layout in korv_hsbd_block.h), read and written field by field, each byte and each
// big-endian 32-bit word on its own, because other processes read and write it without a lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korv_hsbd_block.h"

namespace hsbd {

using namespace korv::hsbd;  // the block's offsets

class StatusBlock {
 public:
  explicit StatusBlock(std::uint8_t* base) : base_(base) {}

  std::uint8_t byte(std::size_t off) const;
  void set_byte(std::size_t off, std::uint8_t v);
  std::uint32_t word(std::size_t off) const;
  void set_word(std::size_t off, std::uint32_t v);
  void add(std::size_t off, std::uint32_t n = 1) { set_word(off, word(off) + n); }
  // Per-port fields: port 0 or 1 (callers check).
  std::uint8_t port_byte(std::size_t off, unsigned port) const { return byte(off + port); }
  std::uint8_t* base() const { return base_; }

 private:
  std::uint8_t* base_;
};

// Creates (or attaches to the existing) block of the current card root, mode 0660, and attaches
// it. nullptr with errno set and `what` naming the failed step ("shmget" or "shmat").
std::uint8_t* create_block(const char** what);

}  // namespace hsbd
