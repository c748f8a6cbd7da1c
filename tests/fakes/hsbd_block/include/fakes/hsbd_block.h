// A redundancy status block created the way the redundancy daemon creates it, for tests of
// the programs that read and write it: key plat::ipc_key(12345) of the current card root,
// 108 bytes, mode 0660. The segment is removed when the object goes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fakes {

class HsbdBlock {
 public:
  HsbdBlock();
  ~HsbdBlock();
  HsbdBlock(const HsbdBlock&) = delete;
  HsbdBlock& operator=(const HsbdBlock&) = delete;

  bool ok() const { return base_ != nullptr; }
  std::uint8_t byte(std::size_t offset) const;
  void set_byte(std::size_t offset, std::uint8_t v);
  // 32-bit fields, big-endian in the block.
  std::uint32_t word(std::size_t offset) const;
  void set_word(std::size_t offset, std::uint32_t v);
  void clear();
  int id() const { return id_; }

 private:
  int id_ = -1;
  std::uint8_t* base_ = nullptr;
};

}  // namespace fakes
