#include "redundancy/block.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include "platform/codec.h"
#include "platform/paths.h"

namespace hsbd {

// The block carries switchover and card-disable requests: the daemon's user and group only.
constexpr int kBlockMode = 0660;

std::uint8_t StatusBlock::byte(std::size_t off) const {
  return off < kBlockSize ? __atomic_load_n(base_ + off, __ATOMIC_SEQ_CST) : 0;
}

void StatusBlock::set_byte(std::size_t off, std::uint8_t v) {
  if (off < kBlockSize) {
    __atomic_store_n(base_ + off, v, __ATOMIC_SEQ_CST);
  }
}

std::uint32_t StatusBlock::word(std::size_t off) const {
  std::uint8_t b[4] = {byte(off), byte(off + 1), byte(off + 2), byte(off + 3)};
  return plat::get_be32(b);
}

void StatusBlock::set_word(std::size_t off, std::uint32_t v) {
  std::uint8_t b[4];
  plat::put_be32(b, v);
  for (std::size_t i = 0; i < 4; ++i) {
    set_byte(off + i, b[i]);
  }
}

std::uint8_t* create_block(const char** what) {
  int id = ::shmget(plat::ipc_key(kBlockKey), kBlockSize, IPC_CREAT | kBlockMode);
  if (id < 0) {
    *what = "shmget";
    return nullptr;
  }
  void* addr = ::shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    *what = "shmat";
    return nullptr;
  }
  return static_cast<std::uint8_t*>(addr);
}

}  // namespace hsbd
