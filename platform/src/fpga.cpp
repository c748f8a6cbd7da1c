#include "platform/fpga.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/fd.h"
#include "platform/paths.h"

namespace plat::fpga {

// The model file is the model's memory, shared by every process of one simulated card. Every
// field is a big-endian word at a fixed offset (a dump reads as on the card, and the layout is
// the same whatever the host), read and written with 32-bit atomic operations so that
// concurrent processes never see half a word: 64-bit atomics are not lock-free on the card's
// 32-bit processor, and a process-local lock would not guard another process.
namespace {

constexpr std::uint32_t kMagic = 0x46504741;  // "FPGA"
constexpr std::uint32_t kVersion = 7;

// Header words (byte offsets).
constexpr std::size_t kOffMagic = 0;
constexpr std::size_t kOffVersion = 4;
constexpr std::size_t kOffStatus = 8;
constexpr std::size_t kOffLeap = 12;
constexpr std::size_t kOffTodSeq = 16;   // odd while the offset below is being written
constexpr std::size_t kOffTodHigh = 20;  // time-of-day offset, signed 64-bit nanoseconds
constexpr std::size_t kOffTodLow = 24;
constexpr std::size_t kOffUpgrade = 28;
constexpr std::size_t kOffPreReboot = 32;
constexpr std::size_t kOffTogglePage = 36;
constexpr std::size_t kOffClearLatency = 40;
constexpr std::size_t kOffFailAddress = 44;
constexpr std::size_t kOffTimeStatus = 48;
constexpr std::size_t kOffLeapWrittenAt = 52;  // GPS second of the last request 23
constexpr std::size_t kOffLeds = 64;           // one byte per request number 0-63
constexpr std::size_t kOffFailTimes = 128;     // one signed word per request number
constexpr std::size_t kOffCounts = 640;        // one word per request number
constexpr unsigned kLedRequests = 64;
constexpr unsigned kRequests = 128;
// DTI: the tick, the words of the DTI requests, then per-port blocks and the register window.
constexpr std::size_t kOffDti = 1152;
constexpr std::size_t kOffTickManual = kOffDti + 0;
constexpr std::size_t kOffTicksGiven = kOffDti + 4;
constexpr std::size_t kOffDtiLoopback = kOffDti + 8;
constexpr std::size_t kOffDtiDownloadState = kOffDti + 12;
constexpr std::size_t kOffDtiDownload = kOffDti + 16;  // length, word1, word2, checksum
constexpr std::size_t kOffDtiStatus = kOffDti + 32;
constexpr std::size_t kOffDtiWords = kOffDti + 36;   // 110, 111, 112, 114, 117
constexpr std::size_t kOffDtiEnable = kOffDti + 56;  // per port
constexpr std::size_t kOffDtiSetAllCount = kOffDti + 64;
constexpr std::size_t kOffDtiOutBad = kOffDti + 72;
constexpr std::size_t kOffDtiInBad = kOffDti + 80;
constexpr std::size_t kOffDtiSetAll = kOffDti + 88;                                      // 2 x 136
constexpr std::size_t kOffDtiOutGet = kOffDtiSetAll + kDtiPorts * kDtiOutputSetAllSize;  // 2 x 40
constexpr std::size_t kOffDtiInGet = kOffDtiOutGet + kDtiPorts * kDtiOutputGetAllSize;   // 2 x 100
constexpr std::size_t kOffDtiRegs = kOffDtiInGet + kDtiPorts * kDtiInputGetAllSize;
constexpr std::size_t kOffRedundancy = kOffDtiRegs + kDtiRegBytes;
constexpr std::size_t kOffHealthy = kOffRedundancy + 0;
constexpr std::size_t kOffReady = kOffRedundancy + 4;
constexpr std::size_t kOffSwitchovers = kOffRedundancy + 8;
constexpr std::size_t kOffPeerRoot = kOffRedundancy + 16;  // NUL-terminated card root of the other card
constexpr std::size_t kPeerRootBytes = 512;
// The card's time of day in GPS seconds: unset (0) or set; when set, at the real monotonic time
// of the anchor the clock read the anchor's GPS nanoseconds and runs at scale / 1000 times real
// time. The sequence word is odd while the anchor is being written.
constexpr std::size_t kOffGps = kOffPeerRoot + kPeerRootBytes;
constexpr std::size_t kOffGpsSeq = kOffGps + 0;
constexpr std::size_t kOffGpsSet = kOffGps + 4;
constexpr std::size_t kOffGpsMonoHigh = kOffGps + 8;
[[maybe_unused]] constexpr std::size_t kOffGpsMonoLow = kOffGps + 12;
constexpr std::size_t kOffGpsNsHigh = kOffGps + 16;
[[maybe_unused]] constexpr std::size_t kOffGpsNsLow = kOffGps + 20;
constexpr std::size_t kOffGpsScaleMilli = kOffGps + 24;
constexpr std::size_t kOffPtpError = kOffGps + 28;
constexpr std::size_t kOffTodWords = kOffGps + 32;             // 19, 20, 21, 25, 47, 54
constexpr std::size_t kOffLedStatus = kOffTodWords + 24;       // request 9
constexpr std::size_t kOffFpgaVersion = kOffLedStatus + 4;     // request 41
constexpr std::size_t kOffPortCounters = kOffFpgaVersion + 4;  // request 56: 2 x 9 words
// The GPS seconds request 26 last returned and the one before, then both as they stood when
// request 23 last wrote the leap count: the second of the reader's pass that wrote it, and of
// its pass before.
constexpr std::size_t kOffGpsReads = kOffPortCounters + kPacketPorts * kPortCounterWords * 4;
constexpr std::size_t kOffLeapReads = kOffGpsReads + 8;
constexpr std::size_t kHeaderUsed = kOffLeapReads + 8;
static_assert(kHeaderUsed <= 0x1800);
// Transmit-capture FIFOs, one per engine: words read, words written, then the ring.
constexpr std::size_t kOffTxCapture = 0x1800;
constexpr std::size_t kTxCaptureBlock = 0x400;
constexpr std::size_t kTxCaptureRead = 0;
constexpr std::size_t kTxCaptureWritten = 4;
constexpr std::size_t kTxCaptureRing = 8;
constexpr std::size_t kOffEngine = 0x2000;
constexpr std::size_t kOffBars = kOffEngine + kWindowBytes;  // the bar windows, one after the other
constexpr std::size_t kFileSize = kOffBars + kBars * kBarBytes;
constexpr unsigned kDtiWordRequests[] = {kDtiDriverDebug, kDtiJamSync, kDtiGpsSec, kDtiTriggerTime, kDtiActiveInput};
constexpr unsigned kTodWordRequests[] = {kPtpLeapIndicator, kTimeValidFlag, kSyncWindow,
                                         kTodSource,        kLeapValid,     kNtpLeapIndicator};
constexpr std::int64_t kSecondNs = 1000000000;

std::uint32_t raw_of(std::uint32_t v) {
  std::uint8_t b[4];
  put_be32(b, v);
  std::uint32_t raw;
  std::memcpy(&raw, b, 4);
  return raw;
}

std::uint32_t value_of(std::uint32_t raw) {
  std::uint8_t b[4];
  std::memcpy(b, &raw, 4);
  return get_be32(b);
}

std::uint32_t* word_at(std::uint8_t* base, std::size_t off) { return reinterpret_cast<std::uint32_t*>(base + off); }

std::uint32_t load_word(const std::uint8_t* base, std::size_t off) {
  return value_of(__atomic_load_n(word_at(const_cast<std::uint8_t*>(base), off), __ATOMIC_SEQ_CST));
}

void store_word(std::uint8_t* base, std::size_t off, std::uint32_t v) {
  __atomic_store_n(word_at(base, off), raw_of(v), __ATOMIC_SEQ_CST);
}

// Read-modify-write of one big-endian word; returns the value before the change.
template <typename F>
std::uint32_t update_word(std::uint8_t* base, std::size_t off, F change) {
  std::uint32_t* w = word_at(base, off);
  std::uint32_t raw = __atomic_load_n(w, __ATOMIC_SEQ_CST);
  for (;;) {
    std::uint32_t old = value_of(raw);
    if (__atomic_compare_exchange_n(w, &raw, raw_of(change(old)), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      return old;
    }
  }
}

void power_on(std::uint8_t* base) {
  std::memset(base, 0, kFileSize);
  store_word(base, kOffVersion, kVersion);
  store_word(base, kOffLeap, 18);          // GPS - UTC since 2017
  store_word(base, kOffTimeStatus, 0x20);  // UTC offset valid, no leap second pending
  store_word(base, kOffTogglePage, 1);
  store_word(base, kOffClearLatency, 1);
  store_word(base, kOffFailAddress, ~0u);
  store_word(base, kOffMagic, kMagic);
}

std::mutex model_mutex;
std::deque<Model> models;  // every model mapped by this process stays valid
Model* model_instance = nullptr;
std::string model_root;

// What each descriptor returned by open_device() talks to, decided once at open: the packet-
// engine driver issues one request per word, so the hot path must not ask the kernel what the
// descriptor is. Descriptors beyond the table, or opened some other way, are looked at on each
// request instead.
constexpr int kFdSlots = 1024;
enum : std::uint8_t { kUnknown = 0, kDriver = 1, kModel = 2 };
struct FdSlot {
  std::atomic<std::uint8_t> kind{kUnknown};
  std::atomic<Model*> model{nullptr};
  // The descriptor's bar and offset of its 4-byte reads and writes (requests 1 and 2).
  std::atomic<std::uint32_t> bar{0};
  std::atomic<std::uint32_t> offset{0};
};
FdSlot fd_slots[kFdSlots];

void remember_fd(int fd, std::uint8_t kind, Model* m) {
  if (fd >= 0 && fd < kFdSlots) {
    fd_slots[fd].bar.store(0, std::memory_order_relaxed);
    fd_slots[fd].offset.store(0, std::memory_order_relaxed);
    fd_slots[fd].model.store(m, std::memory_order_relaxed);
    fd_slots[fd].kind.store(kind, std::memory_order_release);
  }
}

void forget_fd(int fd) {
  if (fd >= 0 && fd < kFdSlots) {
    fd_slots[fd].bar.store(0, std::memory_order_relaxed);
    fd_slots[fd].offset.store(0, std::memory_order_relaxed);
    fd_slots[fd].kind.store(kUnknown, std::memory_order_release);
  }
}

bool is_model_fd(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && !S_ISCHR(st.st_mode);
}

}  // namespace

static_assert(kTxCaptureRing + 4 * kTxCaptureFifoWords <= kTxCaptureBlock &&
              kOffTxCapture + 2 * kTxCaptureBlock <= kOffEngine);
static_assert(kHeaderUsed <= kOffTxCapture && kOffFailTimes + 4 * kRequests <= kOffCounts &&
              kOffCounts + 4 * kRequests <= kOffDti);

namespace {

// Blocks are copied a big-endian word at a time (their sizes are multiples of 4), so a reader
// in another process sees each word whole.
void load_block(const std::uint8_t* base, std::size_t off, std::uint8_t* out, std::size_t n) {
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    put_be32(out + i, load_word(base, off + i));
  }
}

void store_block(std::uint8_t* base, std::size_t off, const std::uint8_t* in, std::size_t n) {
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    store_word(base, off + i, get_be32(in + i));
  }
}

std::size_t tod_word_offset(unsigned req) {
  for (std::size_t i = 0; i < std::size(kTodWordRequests); ++i) {
    if (kTodWordRequests[i] == req) {
      return kOffTodWords + 4 * i;
    }
  }
  return 0;
}

std::int64_t real_mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kSecondNs + ts.tv_nsec;
}

std::size_t dti_word_offset(unsigned req) {
  for (std::size_t i = 0; i < std::size(kDtiWordRequests); ++i) {
    if (kDtiWordRequests[i] == req) {
      return kOffDtiWords + 4 * i;
    }
  }
  return 0;
}

// The link decodes a set-all block's path-trace items into the path fields of an input get-all
// block (bytes 60-95): root address, root port, root version, own address, own port, own
// version, hop mask, root priority, clock-mode word. It stops at the end item, at an item it
// does not know and at an item that runs past the message.
void decode_path(const std::uint8_t* msg, std::size_t len, std::uint8_t* path) {
  std::size_t i = 0;
  while (i + 2 <= len) {
    std::uint8_t type = msg[i];
    std::size_t n = msg[i + 1];
    if (i + 2 + n > len) {
      return;
    }
    const std::uint8_t* v = msg + i + 2;
    auto word = [&](std::size_t at) {
      if (n == 4) {
        std::memcpy(path + at, v, 4);
      } else if (n == 1) {
        put_be32(path + at, v[0]);
      }
    };
    switch (type) {
      case 1:
        word(0);
        break;
      case 2:
        word(4);
        break;
      case 7:
        word(8);
        break;
      case 3:
        word(12);
        break;
      case 4:
        word(16);
        break;
      case 8:
        word(20);
        break;
      case 0x15:
        word(24);
        break;
      case 0x16:
        path[28] = n == 1 ? v[0] : path[28];
        break;
      case 0x17:
        if (n == 4) {
          std::memcpy(path + 32, v, 4);
        }
        break;
      case 5:
      case 6:
        break;
      case 9:
        return;
      default:
        return;
    }
    i += 2 + n;
  }
}

}  // namespace

namespace {

// Maps (and creates with power-on defaults when absent) the model file at path. model_mutex held.
std::uint8_t* map_model_file(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    make_dirs(path.substr(0, slash));
  }
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    return nullptr;
  }
  // One process creates the file; the others wait for its header under an advisory lock.
  if (lockf(fd.get(), F_LOCK, 0) != 0) {
    return nullptr;
  }
  struct stat st {};
  bool ok = fstat(fd.get(), &st) == 0 && !S_ISCHR(st.st_mode);
  bool fresh = ok && static_cast<std::size_t>(st.st_size) < kFileSize;
  if (fresh) {
    ok = ftruncate(fd.get(), static_cast<off_t>(kFileSize)) == 0;
  }
  void* addr = ok ? mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0) : MAP_FAILED;
  if (addr != MAP_FAILED) {
    auto* base = static_cast<std::uint8_t*>(addr);
    if (fresh || load_word(base, kOffMagic) != kMagic || load_word(base, kOffVersion) != kVersion) {
      power_on(base);
    }
  }
  lockf(fd.get(), F_ULOCK, 0);
  return addr == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(addr);
}

// The other cards' models this process has mapped, by card root (they stay mapped).
std::map<std::string, Model*> peer_models;

}  // namespace

Model* Model::attach() {
  std::lock_guard<std::mutex> lock(model_mutex);
  const std::string& root = card_root();
  if (model_instance != nullptr && model_root == root) {
    return model_instance;
  }
  std::uint8_t* base = map_model_file(card_path(kDevicePath));
  if (base == nullptr) {
    return nullptr;
  }
  // Earlier mappings of another root stay mapped: objects handed out keep working.
  model_instance = &models.emplace_back(base);
  model_root = root;
  return model_instance;
}

std::uint32_t Model::healthy_signal() const { return word(kOffHealthy); }
std::uint32_t Model::ready_signal() const { return word(kOffReady); }
std::uint32_t Model::switchovers() const { return word(kOffSwitchovers); }

bool Model::pair_with(const std::string& peer_root) {
  if (peer_root.size() >= kPeerRootBytes) {
    return false;
  }
  std::memset(base_ + kOffPeerRoot, 0, kPeerRootBytes);
  std::memcpy(base_ + kOffPeerRoot, peer_root.data(), peer_root.size());
  return true;
}

std::string Model::peer_root() const {
  const char* p = reinterpret_cast<const char*>(base_ + kOffPeerRoot);
  return std::string(p, strnlen(p, kPeerRootBytes - 1));
}

Model* Model::peer() const {
  const std::string root = peer_root();
  if (root.empty()) {
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(model_mutex);
  auto it = peer_models.find(root);
  if (it != peer_models.end()) {
    return it->second;
  }
  std::uint8_t* base = map_model_file(root + kDevicePath);
  if (base == nullptr) {
    return nullptr;
  }
  Model* m = &models.emplace_back(base);
  peer_models[root] = m;
  return m;
}

std::uint32_t Model::word(std::size_t offset) const { return load_word(base_, offset); }
void Model::set_word(std::size_t offset, std::uint32_t v) { store_word(base_, offset, v); }

std::uint32_t Model::status_word() const {
  std::uint32_t v = word(kOffStatus);
  if (const Model* other = peer()) {
    v = (v & ~kStatusPeerReady) | kStatusPeerPresent | (other->ready_signal() != 0 ? kStatusPeerReady : 0);
  }
  return v;
}
void Model::set_status_word(std::uint32_t v) { set_word(kOffStatus, v); }
void Model::set_status_bits(std::uint32_t mask, bool on) {
  update_word(base_, kOffStatus, [&](std::uint32_t v) { return on ? (v | mask) : (v & ~mask); });
}
std::uint8_t Model::led(unsigned req) const {
  return req < kLedRequests ? __atomic_load_n(base_ + kOffLeds + req, __ATOMIC_SEQ_CST) : 0;
}
std::uint32_t Model::leap_count() const { return word(kOffLeap); }
void Model::set_leap_count(std::uint32_t v) { set_word(kOffLeap, v); }
std::uint32_t Model::leap_written_at() const { return word(kOffLeapWrittenAt); }
GpsReads Model::leap_written_after() const { return {word(kOffLeapReads), word(kOffLeapReads + 4)}; }
std::uint32_t Model::led_status() const { return word(kOffLedStatus); }
void Model::set_led_status(std::uint32_t v) { set_word(kOffLedStatus, v); }
std::uint32_t Model::fpga_version() const { return word(kOffFpgaVersion); }
void Model::set_fpga_version(std::uint32_t v) { set_word(kOffFpgaVersion, v); }
std::uint32_t Model::port_counter(unsigned port, std::size_t index) const {
  return port < kPacketPorts && index < kPortCounterWords
             ? word(kOffPortCounters + (port * kPortCounterWords + index) * 4)
             : 0;
}
void Model::set_port_counters(unsigned port, const std::uint32_t (&words)[kPortCounterWords]) {
  if (port < kPacketPorts) {
    for (std::size_t i = 0; i < kPortCounterWords; ++i) {
      set_word(kOffPortCounters + (port * kPortCounterWords + i) * 4, words[i]);
    }
  }
}
std::uint32_t Model::time_status() const { return word(kOffTimeStatus); }
void Model::set_time_status(std::uint32_t v) { set_word(kOffTimeStatus, v); }

std::int64_t Model::tod_offset_ns() const {
  for (;;) {
    std::uint32_t seq = word(kOffTodSeq);
    if ((seq & 1u) != 0) {
      continue;  // a writer is between its two words
    }
    std::uint64_t v = (std::uint64_t{word(kOffTodHigh)} << 32) | word(kOffTodLow);
    if (word(kOffTodSeq) == seq) {
      return static_cast<std::int64_t>(v);
    }
  }
}

void Model::set_tod_offset_ns(std::int64_t v) {
  // Take the sequence word from even to odd (one writer at a time), write, make it even again.
  std::uint32_t* w = word_at(base_, kOffTodSeq);
  std::uint32_t raw = __atomic_load_n(w, __ATOMIC_SEQ_CST);
  for (;;) {
    std::uint32_t seq = value_of(raw);
    if ((seq & 1u) != 0) {
      raw = __atomic_load_n(w, __ATOMIC_SEQ_CST);
      continue;
    }
    if (__atomic_compare_exchange_n(w, &raw, raw_of(seq + 1), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      break;
    }
  }
  auto u = static_cast<std::uint64_t>(v);
  set_word(kOffTodHigh, static_cast<std::uint32_t>(u >> 32));
  set_word(kOffTodLow, static_cast<std::uint32_t>(u));
  update_word(base_, kOffTodSeq, [](std::uint32_t s) { return s + 1; });
}

namespace {

struct GpsAnchor {
  bool set = false;
  std::int64_t mono_ns = 0;
  std::int64_t gps_ns = 0;
  std::uint32_t scale_milli = 1000;
};

std::int64_t load_pair(const std::uint8_t* base, std::size_t high) {
  return static_cast<std::int64_t>((std::uint64_t{load_word(base, high)} << 32) | load_word(base, high + 4));
}

void store_pair(std::uint8_t* base, std::size_t high, std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  store_word(base, high, static_cast<std::uint32_t>(u >> 32));
  store_word(base, high + 4, static_cast<std::uint32_t>(u));
}

GpsAnchor load_anchor(const std::uint8_t* base) {
  for (;;) {
    const std::uint32_t seq = load_word(base, kOffGpsSeq);
    if ((seq & 1u) != 0) {
      continue;
    }
    GpsAnchor a;
    a.set = load_word(base, kOffGpsSet) != 0;
    a.mono_ns = load_pair(base, kOffGpsMonoHigh);
    a.gps_ns = load_pair(base, kOffGpsNsHigh);
    a.scale_milli = load_word(base, kOffGpsScaleMilli);
    if (load_word(base, kOffGpsSeq) == seq) {
      return a;
    }
  }
}

}  // namespace

std::int64_t Model::gps_ns() const {
  const GpsAnchor a = load_anchor(base_);
  if (!a.set) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kSecondNs + ts.tv_nsec + tod_offset_ns() -
           std::int64_t{kPtpMinusGpsSeconds} * kSecondNs;
  }
  const double elapsed = static_cast<double>(real_mono_ns() - a.mono_ns) * a.scale_milli / 1000.0;
  return a.gps_ns + static_cast<std::int64_t>(elapsed);
}

std::uint32_t Model::gps_seconds() const {
  const std::int64_t ns = gps_ns();
  return static_cast<std::uint32_t>(ns >= 0 ? ns / kSecondNs : 0);
}

void Model::set_gps_seconds(std::uint32_t seconds, double scale) {
  const auto milli = static_cast<std::uint32_t>(scale >= 1.0 && scale < 4e6 ? scale * 1000.0 : 1000.0);
  std::uint32_t* w = word_at(base_, kOffGpsSeq);
  std::uint32_t raw = __atomic_load_n(w, __ATOMIC_SEQ_CST);
  for (;;) {
    const std::uint32_t seq = value_of(raw);
    if ((seq & 1u) != 0) {
      raw = __atomic_load_n(w, __ATOMIC_SEQ_CST);
      continue;
    }
    if (__atomic_compare_exchange_n(w, &raw, raw_of(seq + 1), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      break;
    }
  }
  store_pair(base_, kOffGpsMonoHigh, real_mono_ns());
  store_pair(base_, kOffGpsNsHigh, std::int64_t{seconds} * kSecondNs);
  set_word(kOffGpsScaleMilli, milli);
  set_word(kOffGpsSet, 1);
  update_word(base_, kOffGpsSeq, [](std::uint32_t v) { return v + 1; });
}

double Model::gps_scale() const {
  const GpsAnchor a = load_anchor(base_);
  return a.set ? a.scale_milli / 1000.0 : 1.0;
}

std::int32_t Model::ptp_seconds_error() const { return static_cast<std::int32_t>(word(kOffPtpError)); }
void Model::set_ptp_seconds_error(std::int32_t e) { set_word(kOffPtpError, static_cast<std::uint32_t>(e)); }

std::uint32_t Model::tod_word(unsigned req) const {
  const std::size_t off = tod_word_offset(req);
  return off != 0 ? word(off) : 0;
}

std::uint32_t Model::upgrade_word() const { return word(kOffUpgrade); }
void Model::set_upgrade_word(std::uint32_t v) { set_word(kOffUpgrade, v); }
std::uint32_t Model::pre_reboot_count() const { return word(kOffPreReboot); }

std::uint32_t Model::engine_word(std::uint32_t address) const {
  return word(kOffEngine + ((address & (kWindowBytes - 1)) & ~3u));
}
void Model::set_engine_word(std::uint32_t address, std::uint32_t value) {
  set_word(kOffEngine + ((address & (kWindowBytes - 1)) & ~3u), value);
}
std::uint32_t Model::bar_word(unsigned bar, std::uint32_t offset) const {
  return bar < kBars && offset < kBarBytes ? word(kOffBars + bar * kBarBytes + (offset & ~3u)) : 0;
}
void Model::set_bar_word(unsigned bar, std::uint32_t offset, std::uint32_t value) {
  if (bar < kBars && offset < kBarBytes) {
    set_word(kOffBars + bar * kBarBytes + (offset & ~3u), value);
  }
}
void Model::set_command_word_behaviour(bool toggle_page, bool clear_latency) {
  set_word(kOffTogglePage, toggle_page ? 1u : 0u);
  set_word(kOffClearLatency, clear_latency ? 1u : 0u);
}
bool Model::toggles_page() const { return word(kOffTogglePage) != 0; }
bool Model::clears_latency() const { return word(kOffClearLatency) != 0; }

std::uint32_t Model::request_count(unsigned req) const { return req < kRequests ? word(kOffCounts + 4 * req) : 0; }
void Model::reset_counts() {
  for (unsigned r = 0; r < kRequests; ++r) {
    set_word(kOffCounts + 4 * r, 0);
  }
}
void Model::fail_request(unsigned req, int times) {
  if (req < kRequests) {
    set_word(kOffFailTimes + 4 * req, static_cast<std::uint32_t>(times));
  }
}
void Model::fail_address(std::uint32_t address) { set_word(kOffFailAddress, address); }
int Model::failing_times(unsigned req) const {
  return req < kRequests ? static_cast<std::int32_t>(word(kOffFailTimes + 4 * req)) : 0;
}
std::uint32_t Model::failing_address() const { return word(kOffFailAddress); }
void Model::reset() { power_on(base_); }

// One writer (the engine) and readers that take words with a compare-and-swap of the read count,
// so concurrent readers never take the same word.
bool Model::push_tx_capture(unsigned engine, const std::uint32_t* words, std::size_t count) {
  const std::size_t block = kOffTxCapture + (engine == 1 ? kTxCaptureBlock : 0);
  const std::uint32_t read = word(block + kTxCaptureRead);
  const std::uint32_t written = word(block + kTxCaptureWritten);
  if (written - read + count > kTxCaptureFifoWords) {
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    set_word(block + kTxCaptureRing + 4 * ((written + i) % kTxCaptureFifoWords), words[i]);
  }
  set_word(block + kTxCaptureWritten, written + static_cast<std::uint32_t>(count));
  return true;
}

std::uint32_t Model::pop_tx_capture(unsigned engine) {
  const std::size_t block = kOffTxCapture + (engine == 1 ? kTxCaptureBlock : 0);
  std::uint32_t value = 0;
  update_word(base_, block + kTxCaptureRead, [&](std::uint32_t read) {
    if (read == word(block + kTxCaptureWritten)) {
      value = 0;
      return read;
    }
    value = word(block + kTxCaptureRing + 4 * (read % kTxCaptureFifoWords));
    return read + 1;
  });
  return value;
}

std::uint32_t Model::tx_capture_words(unsigned engine) const {
  const std::size_t block = kOffTxCapture + (engine == 1 ? kTxCaptureBlock : 0);
  return word(block + kTxCaptureWritten) - word(block + kTxCaptureRead);
}

void Model::set_manual_tick(bool manual) { set_word(kOffTickManual, manual ? 1u : 0u); }
bool Model::manual_tick() const { return word(kOffTickManual) != 0; }
void Model::give_tick() {
  update_word(base_, kOffTicksGiven, [](std::uint32_t c) { return c + 1; });
}
std::uint32_t Model::ticks_given() const { return word(kOffTicksGiven); }

void Model::dti_setall(unsigned port, std::uint8_t out[kDtiOutputSetAllSize]) const {
  load_block(base_, kOffDtiSetAll + (port % kDtiPorts) * kDtiOutputSetAllSize, out, kDtiOutputSetAllSize);
}
std::uint32_t Model::dti_setall_count(unsigned port) const { return word(kOffDtiSetAllCount + 4 * (port % kDtiPorts)); }
void Model::set_dti_output_getall(unsigned port, const std::uint8_t block[kDtiOutputGetAllSize]) {
  store_block(base_, kOffDtiOutGet + (port % kDtiPorts) * kDtiOutputGetAllSize, block, kDtiOutputGetAllSize);
}
void Model::set_dti_output_bad_magic(unsigned port, bool bad) { set_word(kOffDtiOutBad + 4 * (port % kDtiPorts), bad); }
bool Model::dti_output_bad_magic(unsigned port) const { return word(kOffDtiOutBad + 4 * (port % kDtiPorts)) != 0; }
void Model::set_dti_input_getall(unsigned port, const std::uint8_t block[kDtiInputGetAllSize]) {
  store_block(base_, kOffDtiInGet + (port % kDtiPorts) * kDtiInputGetAllSize, block, kDtiInputGetAllSize);
}
void Model::set_dti_input_bad_magic(unsigned port, bool bad) { set_word(kOffDtiInBad + 4 * (port % kDtiPorts), bad); }
bool Model::dti_input_bad_magic(unsigned port) const { return word(kOffDtiInBad + 4 * (port % kDtiPorts)) != 0; }
void Model::set_dti_loopback(bool on) { set_word(kOffDtiLoopback, on ? 1u : 0u); }
bool Model::dti_loopback() const { return word(kOffDtiLoopback) != 0; }

void Model::dti_input_getall(unsigned port, std::uint8_t out[kDtiInputGetAllSize]) const {
  port %= kDtiPorts;
  std::uint8_t block[kDtiInputGetAllSize] = {};
  if (dti_loopback()) {
    std::uint8_t set[kDtiOutputSetAllSize];
    dti_setall(port, set);
    block[8] = set[12];
    block[9] = set[13];
    block[10] = (dti_setall_count(port) != 0 && set[15] != 0) ? 1 : 0;
    std::memcpy(block + 12, set + 16, 41);
    decode_path(set + 68, std::min<std::size_t>(get_be32(set + 64), 64), block + 60);
  } else {
    load_block(base_, kOffDtiInGet + port * kDtiInputGetAllSize, block, kDtiInputGetAllSize);
  }
  put_be32(block, port);
  put_be32(block + 4, kDtiInputGetAllSize);
  put_be32(block + 96, dti_input_bad_magic(port) ? 0 : kDtiInputGetAllMagic);
  std::memcpy(out, block, kDtiInputGetAllSize);
}

DtiDownload Model::dti_download() const {
  return {word(kOffDtiDownload), word(kOffDtiDownload + 4), word(kOffDtiDownload + 8), word(kOffDtiDownload + 12)};
}
std::uint32_t Model::dti_download_state() const { return word(kOffDtiDownloadState); }
void Model::set_dti_download_state(std::uint32_t v) { set_word(kOffDtiDownloadState, v); }
std::uint32_t Model::dti_register(std::uint32_t offset) const {
  return offset < kDtiRegBytes ? word(kOffDtiRegs + (offset & ~3u)) : 0;
}
void Model::set_dti_register(std::uint32_t offset, std::uint32_t v) {
  if (offset < kDtiRegBytes) {
    set_word(kOffDtiRegs + (offset & ~3u), v);
  }
}
std::uint32_t Model::dti_status() const { return word(kOffDtiStatus); }
void Model::set_dti_status(std::uint32_t v) { set_word(kOffDtiStatus, v); }
std::uint32_t Model::dti_word(unsigned req) const {
  std::size_t off = dti_word_offset(req);
  return off != 0 ? word(off) : 0;
}
std::uint32_t Model::dti_output_enable(unsigned port) const { return word(kOffDtiEnable + 4 * (port % kDtiPorts)); }

void Model::wait_tick(std::uint32_t start) {
  if (manual_tick()) {
    // Another process gives the tick: look at the shared counter every millisecond.
    while (ticks_given() == start && manual_tick()) {
      timespec ms{0, 1000000};
      nanosleep(&ms, nullptr);
    }
    return;
  }
  const GpsAnchor a = load_anchor(base_);
  if (!a.set) {
    const std::int64_t now = plat::clock().now_ns();
    plat::clock().sleep_ns((now / kSecondNs + 1) * kSecondNs - now);
    return;
  }
  // The next whole second of the card's time of day, in real time at its scale; looked at again
  // after each sleep so that rounding never returns a moment early.
  const std::int64_t target = (gps_ns() / kSecondNs + 1) * kSecondNs;
  for (;;) {
    const std::int64_t left = target - gps_ns();
    const GpsAnchor now = load_anchor(base_);
    if (left <= 0 || !now.set || now.gps_ns != a.gps_ns || now.mono_ns != a.mono_ns) {
      return;  // the second came, or the clock was set meanwhile
    }
    const auto real = static_cast<std::int64_t>(static_cast<double>(left) * 1000.0 / now.scale_milli) + 1000;
    timespec ts{static_cast<time_t>(real / kSecondNs), static_cast<long>(real % kSecondNs)};
    nanosleep(&ts, nullptr);
  }
}

int Model::handle(unsigned req, void* arg) {
  // A tick given once the request is counted ends it: a test that saw the count may give it.
  const std::uint32_t ticks_before = req == kTickWait ? ticks_given() : 0;
  if (req < kRequests) {
    update_word(base_, kOffCounts + 4 * req, [](std::uint32_t c) { return c + 1; });
    // Take one failure from a positive count; a negative count fails for ever.
    auto left = static_cast<std::int32_t>(update_word(base_, kOffFailTimes + 4 * req, [](std::uint32_t f) {
      auto n = static_cast<std::int32_t>(f);
      return static_cast<std::uint32_t>(n > 0 ? n - 1 : n);
    }));
    if (left != 0) {
      errno = EIO;
      return -1;
    }
  }
  if (req == kTickWait) {
    wait_tick(ticks_before);
    return 0;
  }
  if (req == kJamPtpClock) {
    set_ptp_seconds_error(0);
    return 0;
  }
  if (req == kLeapApplied) {
    return 0;  // counted above
  }
  if (req == kSwitchover) {
    update_word(base_, kOffSwitchovers, [](std::uint32_t c) { return c + 1; });
    if (Model* other = peer()) {
      set_status_bits(kStatusActive, false);
      other->set_status_bits(kStatusActive, true);
    }
    return 0;
  }
  if (arg == nullptr) {
    errno = EINVAL;
    return -1;
  }
  switch (req) {
    case kSelectBar:
      // The descriptor keeps the bar (request() stores it once this succeeds).
      if (*static_cast<std::uint32_t*>(arg) >= kBars) {
        errno = EINVAL;
        return -1;
      }
      return 0;
    case kSetOffset:
      return 0;  // any offset is kept; the access checks it
    case kDtiDownload: {
      // The driver takes the length from the block; the caller's buffer holds the header, the
      // image and spare bytes.
      const auto* b = static_cast<const std::uint8_t*>(arg);
      std::uint32_t length = get_be32(b);
      std::uint32_t sum = 0;
      for (std::uint32_t i = 0; i < length; ++i) {
        sum += b[kDtiDownloadHeaderSize + i];
      }
      set_word(kOffDtiDownload, length);
      set_word(kOffDtiDownload + 4, get_be32(b + 4));
      set_word(kOffDtiDownload + 8, get_be32(b + 8));
      set_word(kOffDtiDownload + 12, sum);
      set_dti_download_state(1);
      return 0;
    }
    case kDtiDownloadState:
      *static_cast<std::uint32_t*>(arg) = dti_download_state();
      return 0;
    case kDtiRegRead:
    case kDtiRegWrite: {
      auto* a = static_cast<RegAccess*>(arg);
      if (a->address >= kDtiRegBytes) {
        errno = EINVAL;
        return -1;
      }
      if (req == kDtiRegRead) {
        a->value = dti_register(a->address);
      } else {
        set_dti_register(a->address, a->value);
      }
      return 0;
    }
    case kDtiInputGetAll: {
      auto* b = static_cast<std::uint8_t*>(arg);
      std::uint32_t port = get_be32(b);
      if (port >= kDtiPorts) {
        errno = EINVAL;
        return -1;
      }
      dti_input_getall(port, b);
      return 0;
    }
    case kDtiOutputGetAll: {
      auto* b = static_cast<std::uint8_t*>(arg);
      std::uint32_t port = get_be32(b);
      if (port >= kDtiPorts) {
        errno = EINVAL;
        return -1;
      }
      std::uint8_t block[kDtiOutputGetAllSize];
      load_block(base_, kOffDtiOutGet + port * kDtiOutputGetAllSize, block, kDtiOutputGetAllSize);
      std::memcpy(b + 8, block + 8, 28);
      put_be32(b + 36, dti_output_bad_magic(port) ? 0 : kDtiOutputGetAllMagic);
      return 0;
    }
    case kDtiOutputSetAll: {
      const auto* b = static_cast<const std::uint8_t*>(arg);
      std::uint32_t port = get_be32(b);
      if (port >= kDtiPorts) {
        errno = EINVAL;
        return -1;
      }
      store_block(base_, kOffDtiSetAll + port * kDtiOutputSetAllSize, b, kDtiOutputSetAllSize);
      update_word(base_, kOffDtiSetAllCount + 4 * port, [](std::uint32_t c) { return c + 1; });
      return 0;
    }
    case kDtiDriverDebug:
    case kDtiJamSync:
    case kDtiGpsSec:
    case kDtiTriggerTime:
    case kDtiActiveInput:
      set_word(dti_word_offset(req), *static_cast<std::uint32_t*>(arg));
      return 0;
    case kDtiStatus:
      *static_cast<std::uint32_t*>(arg) = dti_status();
      return 0;
    case kDtiOutputEnable: {
      const auto* a = static_cast<const DtiPortState*>(arg);
      if (a->port >= kDtiPorts) {
        errno = EINVAL;
        return -1;
      }
      set_word(kOffDtiEnable + 4 * a->port, a->state);
      return 0;
    }
    case kReadWord:
    case kWriteWord: {
      auto* a = static_cast<RegAccess*>(arg);
      if (a->address >= kWindowBytes || (a->address & 3u) != 0) {
        errno = EINVAL;
        return -1;
      }
      if (a->address == failing_address()) {
        errno = EIO;
        return -1;
      }
      std::uint32_t offset = a->address & (kEngineBase[1] - 1);
      if (req == kReadWord) {
        a->value = offset == kTxCaptureFifoOffset ? pop_tx_capture(a->address >= kEngineBase[1] ? 1 : 0)
                                                  : engine_word(a->address);
        return 0;
      }
      std::uint32_t v = a->value;
      if (offset == kResponseCountOffset) {
        return 0;  // the response count is counted by the engine; writes leave it alone
      }
      bool command_word = offset == kCommandWordOffset;
      if (command_word) {
        if (toggles_page() && (v & (1u << 27)) != 0) {
          v ^= 1u << 26;
          v &= ~(1u << 27);
        }
        if (clears_latency()) {
          v &= ~(1u << 22);
        }
      }
      set_engine_word(a->address, v);
      return 0;
    }
    case kStatusWord:
      *static_cast<std::uint32_t*>(arg) = status_word();
      return 0;
    case kHealthySignal:
      set_word(kOffHealthy, *static_cast<std::uint32_t*>(arg));
      return 0;
    case kReadySignal:
      set_word(kOffReady, *static_cast<std::uint32_t*>(arg));
      return 0;
    case kLedTest:
    case kLed11:
    case kLed12:
    case kLed13:
    case kLed14:
    case kLed15:
    case kLed40:
    case kLed13Second:
      __atomic_store_n(base_ + kOffLeds + req, *static_cast<std::uint8_t*>(arg), __ATOMIC_SEQ_CST);
      return 0;
    case kLeapRead:
      *static_cast<std::uint32_t*>(arg) = leap_count();
      return 0;
    case kLedStatus:
      *static_cast<std::uint32_t*>(arg) = led_status();
      return 0;
    case kVersionBlock:
      *static_cast<std::uint32_t*>(arg) = fpga_version();
      return 0;
    case kPortCounters: {
      auto* words = static_cast<std::uint32_t*>(arg);
      const std::uint32_t port = words[0];
      if (port >= kPacketPorts) {
        errno = EINVAL;
        return -1;
      }
      for (std::size_t i = 0; i < kPortCounterWords; ++i) {
        words[i] = port_counter(port, i);
      }
      return 0;
    }
    case kTimeStatus:
      *static_cast<std::uint32_t*>(arg) = time_status();
      return 0;
    case kLeapWrite:
      set_leap_count(*static_cast<std::uint32_t*>(arg));
      set_word(kOffLeapWrittenAt, gps_seconds());
      set_word(kOffLeapReads, word(kOffGpsReads));
      set_word(kOffLeapReads + 4, word(kOffGpsReads + 4));
      return 0;
    case kSetGpsTime:
      set_gps_seconds(*static_cast<std::uint32_t*>(arg), plat::time_scale());
      return 0;
    case kGpsSeconds: {
      const std::uint32_t now = gps_seconds();
      set_word(kOffGpsReads + 4, word(kOffGpsReads));
      set_word(kOffGpsReads, now);
      *static_cast<std::uint32_t*>(arg) = now;
      return 0;
    }
    case kGpsPtpSeconds: {
      auto* t = static_cast<GpsPtpSeconds*>(arg);
      t->gps = gps_seconds();
      t->ptp = t->gps + kPtpMinusGpsSeconds + static_cast<std::uint32_t>(ptp_seconds_error());
      return 0;
    }
    case kTimeValidFlag: {
      const std::uint32_t v = *static_cast<std::uint32_t*>(arg);
      set_word(tod_word_offset(req), v);
      update_word(base_, kOffTimeStatus,
                  [&](std::uint32_t t) { return v != 0 ? (t | kTimeStatusValid) : (t & ~kTimeStatusValid); });
      return 0;
    }
    case kLeapValid:
      set_word(tod_word_offset(req), *static_cast<std::uint8_t*>(arg));
      return 0;
    case kPtpLeapIndicator:
    case kSyncWindow:
    case kTodSource:
    case kNtpLeapIndicator:
      set_word(tod_word_offset(req), *static_cast<std::uint32_t*>(arg));
      return 0;
    case kTimeOfDay: {
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      std::int64_t ns = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec + tod_offset_ns();
      std::int64_t sec = ns / 1000000000;
      std::int64_t rem = ns % 1000000000;
      if (rem < 0) {  // an offset before 1970: keep the nanoseconds in 0..999999999
        rem += 1000000000;
        sec -= 1;
      }
      auto* t = static_cast<TimeOfDay*>(arg);
      t->seconds = static_cast<std::uint32_t>(sec);
      t->nanoseconds = static_cast<std::uint32_t>(rem);
      return 0;
    }
    case kPreReboot:
      update_word(base_, kOffPreReboot, [](std::uint32_t c) { return c + 1; });
      return 0;
    case kUpgradeWordRead:
      *static_cast<std::uint32_t*>(arg) = upgrade_word();
      return 0;
    case kUpgradeWordWrite:
      set_upgrade_word(*static_cast<std::uint32_t*>(arg));
      return 0;
    default:
      errno = EINVAL;
      return -1;
  }
}

int open_device() {
  std::string path = card_path(kDevicePath);
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    remember_fd(fd, kDriver, nullptr);
    return fd;
  }
  if (card_root().empty()) {
    // A card without its driver: the device is absent.
    errno = ENODEV;
    return -1;
  }
  Model* m = Model::attach();
  if (m == nullptr) {
    return -1;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  remember_fd(fd, kModel, m);
  return fd;
}

namespace {

// The model a descriptor talks to, or nullptr for the driver (or when the model cannot be mapped:
// errno EIO, and *failed is set).
Model* model_of(int fd, bool* failed) {
  *failed = false;
  if (fd < kFdSlots) {
    switch (fd_slots[fd].kind.load(std::memory_order_acquire)) {
      case kDriver:
        return nullptr;
      case kModel:
        return fd_slots[fd].model.load(std::memory_order_relaxed);
      default:
        break;
    }
  }
  if (!is_model_fd(fd)) {
    return nullptr;
  }
  Model* m = Model::attach();
  if (m == nullptr) {
    errno = EIO;
    *failed = true;
  }
  return m;
}

// Requests 1 and 2 on the model: the model checks and counts them, the descriptor keeps the value.
int keep_in_descriptor(Model* m, int fd, unsigned req, void* arg) {
  if (fd >= kFdSlots) {
    errno = EBADF;
    return -1;
  }
  if (m->handle(req, arg) != 0) {
    return -1;
  }
  const std::uint32_t v = *static_cast<std::uint32_t*>(arg);
  (req == kSelectBar ? fd_slots[fd].bar : fd_slots[fd].offset).store(v, std::memory_order_relaxed);
  return 0;
}

// The bar and offset of the descriptor's next 4-byte access on the model.
bool descriptor_access(int fd, unsigned* bar_out, std::uint32_t* offset_out) {
  if (fd >= kFdSlots) {
    errno = EBADF;
    return false;
  }
  const std::uint32_t bar = fd_slots[fd].bar.load(std::memory_order_relaxed);
  const std::uint32_t offset = fd_slots[fd].offset.load(std::memory_order_relaxed);
  if (bar >= kBars || offset >= kBarBytes || (offset & 3u) != 0) {
    errno = EINVAL;
    return false;
  }
  *bar_out = bar;
  *offset_out = offset;
  return true;
}

}  // namespace

int request(int fd, unsigned req, void* arg) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  bool failed = false;
  Model* m = model_of(fd, &failed);
  if (failed) {
    return -1;
  }
  if (m == nullptr) {
    return ::ioctl(fd, static_cast<unsigned long>(req), arg) < 0 ? -1 : 0;
  }
  if ((req == kSelectBar || req == kSetOffset) && arg != nullptr) {
    return keep_in_descriptor(m, fd, req, arg);
  }
  return m->handle(req, arg);
}

int read_word(int fd, std::uint32_t* value) {
  if (fd < 0 || value == nullptr) {
    errno = fd < 0 ? EBADF : EINVAL;
    return -1;
  }
  bool failed = false;
  Model* m = model_of(fd, &failed);
  if (failed) {
    return -1;
  }
  if (m == nullptr) {
    // The driver moves the word in the card's own byte order.
    std::uint32_t v = 0;
    if (::read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) {
      return -1;
    }
    *value = v;
    return 0;
  }
  unsigned bar = 0;
  std::uint32_t offset = 0;
  if (!descriptor_access(fd, &bar, &offset)) {
    return -1;
  }
  *value = m->bar_word(bar, offset);
  return 0;
}

int write_word(int fd, std::uint32_t value) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  bool failed = false;
  Model* m = model_of(fd, &failed);
  if (failed) {
    return -1;
  }
  if (m == nullptr) {
    return ::write(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value) ? 0 : -1;
  }
  unsigned bar = 0;
  std::uint32_t offset = 0;
  if (!descriptor_access(fd, &bar, &offset)) {
    return -1;
  }
  m->set_bar_word(bar, offset, value);
  return 0;
}

void close_device(int fd) {
  if (fd >= 0) {
    forget_fd(fd);
    ::close(fd);
  }
}

}  // namespace plat::fpga
