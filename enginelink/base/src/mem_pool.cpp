/*
 * Hands out fixed-size memory blocks that are all allocated at set-up. A CMemHeap asks its lists
 * from the smallest block size up; each CMemBlockList owns its blocks and keeps the free ones in a
 * ring, taken at readIndex_ and returned at writeIndex_. A block knows its list, so its holder
 * gives it back with Release alone.
 */
#include "enginelink/mem_pool.h"

#include <algorithm>
#include <cstring>

#include "enginelink/debug_comm.h"

namespace enginelink {
namespace {

std::atomic<std::uint16_t> block_serial{1};

// Rounds up to a multiple of 4: 262 gives 265 / 4 * 4 = 264, and 70 gives 72.
int rounded(int size) { return size <= 0 ? 0 : (size + 3) / 4 * 4; }

}  // namespace

// ---- CMemBlock ---------------------------------------------------------------------------------

CMemBlock::CMemBlock(CMemBlockList* owner, int size)
    : data_(new std::uint8_t[static_cast<std::size_t>(std::max(rounded(size), 4))]),
      capacity_(static_cast<std::uint16_t>(rounded(size))),
      owner_(owner),
      serial_(block_serial.fetch_add(1)) {
  std::memset(data_.get(), 0x41, static_cast<std::size_t>(std::max(rounded(size), 4)));
}

CMemBlock::~CMemBlock() = default;

// The limit is the rounded capacity, so a block built for 262 bytes accepts 264. A refused length
// leaves the old one in place.
int CMemBlock::SetLength(int n) {
  if (n < 0 || n > capacity_) {
    return -1;
  }
  length_ = static_cast<std::uint16_t>(n);
  return 1;
}

void CMemBlock::SetInUse(bool flag) {
  inUse_ = flag ? 1 : 0;
  if (!flag) {
    length_ = 0;
    offset_ = 0;
  }
}

void CMemBlock::Release() {
  // A second Release finds the flag clear and stops here; otherwise the ring would hold the block
  // twice.
  if (inUse_ == 0) {
    return;
  }
  // The flag is cleared before GiveBack because a block in the ring can be handed out again and
  // marked in use.
  inUse_ = 0;
  offset_ = 0;
  if (owner_ != nullptr) {
    owner_->GiveBack(this);
  }
}

// ---- CMemBlockList -----------------------------------------------------------------------------

CMemBlockList::CMemBlockList(int count, int size)
    : free_(static_cast<std::size_t>(std::max(count, 0) + 1), nullptr),
      ringSize_(std::max(count, 0) + 1),
      blockSize_(size),
      count_(std::max(count, 0)) {
  all_.reserve(static_cast<std::size_t>(count_));
  for (int i = 0; i < count_; ++i) {
    all_.push_back(std::make_unique<CMemBlock>(this, size));
    free_[static_cast<std::size_t>(i)] = all_.back().get();
  }
  // The ring has one slot more than there are blocks, so a full ring differs from an empty one: 3
  // blocks give indices 0 and 3 in 4 slots.
  writeIndex_.store(count_);
}

CMemBlockList::~CMemBlockList() = default;

int CMemBlockList::Free() const {
  return (writeIndex_.load(std::memory_order_acquire) - readIndex_.load(std::memory_order_acquire) + ringSize_) %
         ringSize_;
}

CMemBlock* CMemBlockList::Alloc(int size, int reserve) {
  if (size > blockSize_) {
    return nullptr;
  }
  const int available = Free();
  // A reserve of 2 needs at least 3 free blocks; with fewer the caller gets null.
  if ((reserve != 0 && available <= reserve) || available == 0) {
    return nullptr;
  }
  const int r = readIndex_.load(std::memory_order_relaxed);
  CMemBlock* block = free_[static_cast<std::size_t>(r)];
  readIndex_.store((r + 1) % ringSize_, std::memory_order_release);
  used_.fetch_add(1);
  if (block != nullptr) {
    block->SetInUse(true);
  }
  return block;
}

void CMemBlockList::GiveBack(CMemBlock* block) {
  const int w = writeIndex_.load(std::memory_order_relaxed);
  free_[static_cast<std::size_t>(w)] = block;
  // The index moves only after the slot is filled, since Alloc reads the slot as soon as Free
  // counts it.
  writeIndex_.store((w + 1) % ringSize_, std::memory_order_release);
  used_.fetch_sub(1);
}

void CMemBlockList::GetCounts(int& used, int& available) const {
  used = used_.load();
  available = Free();
}

// Takes back blocks still handed out as well, so no holder may go on using one.
void CMemBlockList::Reset() {
  std::fill(free_.begin(), free_.end(), nullptr);
  for (int i = 0; i < count_; ++i) {
    all_[static_cast<std::size_t>(i)]->SetInUse(false);
    free_[static_cast<std::size_t>(i)] = all_[static_cast<std::size_t>(i)].get();
  }
  readIndex_.store(0);
  writeIndex_.store(count_);
  used_.store(0);
}

void CMemBlockList::Dump(CDebugComm& out) const {
  const int r = readIndex_.load();
  const int w = writeIndex_.load();
  out.Printf("Blk(%04d)X%02d Avail=%02d\t:", blockSize_, count_, Free());
  int entries = 0;
  for (int i = r; i != w; i = (i + 1) % ringSize_) {
    const CMemBlock* b = free_[static_cast<std::size_t>(i)];
    if (b == nullptr) {
      out.Printf(" !NULL@%d(%d--%d)", i, r, w);
      break;
    }
    out.Printf("%s%03d", b->InUse() ? " !" : " ", b->Serial());
    if (++entries % 10 == 0) {
      out.Printf("\r\n\t");
    }
  }
  int used = 0;
  int available = 0;
  GetCounts(used, available);
  out.Printf(" \r\n");
  out.Printf("Used block=%d, Avail=%d\r\n", used, available);
}

// ---- CMemHeap ----------------------------------------------------------------------------------

CMemHeap::~CMemHeap() = default;

void CMemHeap::AddList(int count, int size) {
  if (listCount_ >= kMaxLists) {
    return;
  }
  int at = 0;
  // Keeps the lists ascending by block size, which makes the first fit in Alloc the tightest.
  // Adding 70 to 262 and 1056 moves both up one place.
  while (at < listCount_ && lists_[at]->BlockSize() <= size) {
    ++at;
  }
  for (int i = listCount_; i > at; --i) {
    lists_[i] = std::move(lists_[i - 1]);
  }
  lists_[at] = std::make_unique<CMemBlockList>(count, size);
  ++listCount_;
}

// The reserve counts per list, so a list down to its reserve is passed over for the next larger
// one.
CMemBlock* CMemHeap::Alloc(int size, int reserve) {
  for (int i = 0; i < listCount_; ++i) {
    if (CMemBlock* b = lists_[i]->Alloc(size, reserve)) {
      b->SetInUse(true);
      return b;
    }
  }
  return nullptr;
}

void CMemHeap::Dump(CDebugComm& out) const {
  for (int i = 0; i < listCount_; ++i) {
    lists_[i]->Dump(out);
  }
}

void CMemHeap::Reset() {
  for (int i = 0; i < listCount_; ++i) {
    lists_[i]->Reset();
  }
}

void CMemHeap::GetCounts(int& used, int& available) const {
  used = 0;
  available = 0;
  for (int i = 0; i < listCount_; ++i) {
    int u = 0;
    int a = 0;
    lists_[i]->GetCounts(u, a);
    used += u;
    available += a;
  }
}

}  // namespace enginelink
