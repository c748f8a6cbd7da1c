/*
 * Creates a zeroed shared memory segment, keeps it attached for byte and word access, and detaches
 * and removes it at the end. If creating or attaching fails, base_ stays null; the accessors check
 * only the offset, so ok() must be true before they are used.
 */
#include "fakes/hsbd_block.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

#include "korv_hsbd_block.h"
#include "platform/paths.h"

namespace fakes {
namespace {
constexpr std::size_t kSize = 108;
}

HsbdBlock::HsbdBlock() {
  key_t key = plat::ipc_key(12345);
  // A segment left by an earlier crashed run of the same root would carry old contents.
  int old = ::shmget(key, 0, 0);
  if (old >= 0) {
    ::shmctl(old, IPC_RMID, nullptr);
  }
  // IPC_EXCL makes this fail rather than join a segment that appeared under the key after the
  // removal above.
  id_ = ::shmget(key, kSize, IPC_CREAT | IPC_EXCL | 0660);
  if (id_ < 0) {
    return;
  }
  void* addr = ::shmat(id_, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    ::shmctl(id_, IPC_RMID, nullptr);
    id_ = -1;
    return;
  }
  base_ = static_cast<std::uint8_t*>(addr);
  clear();
}

HsbdBlock::~HsbdBlock() {
  if (base_ != nullptr) {
    ::shmdt(base_);
  }
  if (id_ >= 0) {
    ::shmctl(id_, IPC_RMID, nullptr);
  }
}

std::uint8_t HsbdBlock::byte(std::size_t offset) const {
  return offset < kSize ? korv::hsbd::load_byte(base_, offset) : 0;
}

void HsbdBlock::set_byte(std::size_t offset, std::uint8_t v) {
  if (offset < kSize) {
    korv::hsbd::store_byte(base_, offset, v);
  }
}

std::uint32_t HsbdBlock::word(std::size_t offset) const {
  // The whole word must fit in the block: 104 is the last offset that is read, and 105 gives 0.
  return offset + 4 <= kSize ? korv::hsbd::load_word(base_, offset) : 0;
}

void HsbdBlock::set_word(std::size_t offset, std::uint32_t v) {
  if (offset + 4 <= kSize) {
    korv::hsbd::store_word(base_, offset, v);
  }
}

void HsbdBlock::clear() {
  for (std::size_t i = 0; i < kSize; ++i) {
    set_byte(i, 0);
  }
}

}  // namespace fakes
