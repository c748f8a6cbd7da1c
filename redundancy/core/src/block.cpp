/*
 * Creates or attaches the shared memory segment and gives bounds-checked access to it: an offset
 * outside the block reads as 0 and a write there is dropped.
 */
#include "redundancy/block.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include "platform/paths.h"

namespace hsbd {

// The block carries switchover and card-disable requests: the daemon's user and group only.
constexpr int kBlockMode = 0660;

std::uint8_t StatusBlock::byte(std::size_t off) const { return off < kBlockSize ? load_byte(base_, off) : 0; }

void StatusBlock::set_byte(std::size_t off, std::uint8_t v) {
  if (off < kBlockSize) {
    store_byte(base_, off, v);
  }
}

// All four bytes must lie inside, so kBlockSize - 4 is the last offset that reads.
std::uint32_t StatusBlock::word(std::size_t off) const { return off + 4 <= kBlockSize ? load_word(base_, off) : 0; }

void StatusBlock::set_word(std::size_t off, std::uint32_t v) {
  if (off + 4 <= kBlockSize) {
    store_word(base_, off, v);
  }
}

std::uint8_t* create_block(const char** what) {
  int id = ::shmget(plat::ipc_key(kBlockKey), kBlockSize, IPC_CREAT | kBlockMode);
  if (id < 0) {
    *what = "shmget";
    return nullptr;
  }
  void* addr = ::shmat(id, nullptr, 0);
  // shmat reports failure as the pointer -1, so a null test would miss it.
  if (addr == reinterpret_cast<void*>(-1)) {
    *what = "shmat";
    return nullptr;
  }
  return static_cast<std::uint8_t*>(addr);
}

}  // namespace hsbd
