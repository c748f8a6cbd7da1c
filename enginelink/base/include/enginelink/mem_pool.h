// Fixed block pools. Every received frame and every message waiting for the timing engine lives
// in a block taken from a pool built at start-up; nothing on the frame path allocates memory.
//
// A CMemBlockList is a set of equal blocks whose free ones sit in a ring: blocks are taken at
// readIndex and given back at writeIndex, so one thread may take while another gives back. A
// CMemHeap holds up to 4 lists in ascending order of block size and hands out the first free
// block of the smallest list that fits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace enginelink {

class CDebugComm;
class CMemBlockList;

class CMemBlock {
 public:
  CMemBlock(CMemBlockList* owner, int size);
  virtual ~CMemBlock();
  CMemBlock(const CMemBlock&) = delete;
  CMemBlock& operator=(const CMemBlock&) = delete;

  int SetLength(int n);  // -1 when n exceeds the capacity, else 1
  void SetOffset(std::uint32_t n) { offset_ = n; }
  void SetInUse(bool flag);  // clearing also zeroes length and offset
  // The frame's port (the second byte of a link frame).
  std::uint8_t GetPort() const { return data_[1]; }
  // Gives an in-use block back to its list; a block not in use is left alone.
  void Release();

  std::uint8_t* Data() { return data_.get(); }
  const std::uint8_t* Data() const { return data_.get(); }
  int Length() const { return length_; }
  int Capacity() const { return capacity_; }
  std::uint32_t Offset() const { return offset_; }
  bool InUse() const { return inUse_ != 0; }
  std::uint16_t Serial() const { return serial_; }
  CMemBlockList* Owner() const { return owner_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::uint16_t length_ = 0;
  std::uint16_t capacity_ = 0;
  CMemBlockList* owner_;
  std::uint8_t inUse_ = 0;
  std::uint16_t serial_;
  std::uint32_t offset_ = 0;
};

class CMemBlockList {
 public:
  CMemBlockList(int count, int size);
  virtual ~CMemBlockList();
  CMemBlockList(const CMemBlockList&) = delete;
  CMemBlockList& operator=(const CMemBlockList&) = delete;

  // Null when size exceeds the block size, when reserve is not 0 and no more than reserve blocks
  // are free, or when none is free. The block comes marked in use.
  CMemBlock* Alloc(int size, int reserve);
  void GetCounts(int& used, int& available) const;
  void Reset();
  void Dump(CDebugComm& out) const;

  int BlockSize() const { return blockSize_; }
  int Count() const { return count_; }
  int Free() const;

 private:
  friend class CMemBlock;
  void GiveBack(CMemBlock* block);

  std::vector<CMemBlock*> free_;                 // ring of ringSize slots
  std::vector<std::unique_ptr<CMemBlock>> all_;  // build order
  int ringSize_;
  int blockSize_;
  int count_;
  std::atomic<int> used_{0};
  std::atomic<int> readIndex_{0};
  std::atomic<int> writeIndex_{0};
};

class CMemHeap {
 public:
  static constexpr int kMaxLists = 4;

  CMemHeap() = default;
  virtual ~CMemHeap();
  CMemHeap(const CMemHeap&) = delete;
  CMemHeap& operator=(const CMemHeap&) = delete;

  void AddList(int count, int size);  // ignored once 4 lists exist
  CMemBlock* Alloc(int size, int reserve);
  void Dump(CDebugComm& out) const;
  void Reset();
  void GetCounts(int& used, int& available) const;

  int ListCount() const { return listCount_; }
  const CMemBlockList* List(int i) const { return i >= 0 && i < listCount_ ? lists_[i].get() : nullptr; }

 private:
  int listCount_ = 0;
  std::unique_ptr<CMemBlockList> lists_[kMaxLists];
};

}  // namespace enginelink
