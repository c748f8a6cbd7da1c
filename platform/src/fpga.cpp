#include "platform/fpga.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "platform/codec.h"
#include "platform/paths.h"

namespace plat::fpga {

// Layout of the shared model file. The file is the model's memory: words are kept in the
// card's byte order (big-endian) so that a dump of it reads as on the card.
struct Model::Shared {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t status_word;
  std::uint32_t leap_count;
  std::int64_t tod_offset_ns;
  std::uint32_t upgrade_word;
  std::uint32_t pre_reboot_count;
  std::uint32_t cmd_toggle_page;
  std::uint32_t cmd_clear_latency;
  std::uint32_t fail_address;
  std::uint32_t reserved0;
  std::uint8_t leds[64];
  std::int32_t fail_times[64];
  std::uint64_t counts[64];
  std::uint8_t reserved[4096];  // room for later blocks (DTI and others)
  std::uint8_t engine[kWindowBytes];
};

namespace {

constexpr std::uint32_t kMagic = 0x46504741;  // "FPGA"
constexpr std::uint32_t kVersion = 1;

std::mutex model_mutex;
std::deque<Model> models;  // every model mapped by this process stays valid
Model* model_instance = nullptr;
std::string model_root;

std::uint32_t load_word(const std::uint8_t* p) {
  std::uint32_t raw = __atomic_load_n(reinterpret_cast<const std::uint32_t*>(p), __ATOMIC_SEQ_CST);
  std::uint8_t b[4];
  std::memcpy(b, &raw, 4);
  return get_be32(b);
}

void store_word(std::uint8_t* p, std::uint32_t v) {
  std::uint8_t b[4];
  put_be32(b, v);
  std::uint32_t raw;
  std::memcpy(&raw, b, 4);
  __atomic_store_n(reinterpret_cast<std::uint32_t*>(p), raw, __ATOMIC_SEQ_CST);
}

void power_on(Model::Shared* s) {
  std::memset(s, 0, offsetof(Model::Shared, engine));
  std::memset(s->engine, 0, sizeof s->engine);
  s->magic = kMagic;
  s->version = kVersion;
  s->status_word = 0;
  s->leap_count = 18;  // GPS - UTC since 2017
  s->cmd_toggle_page = 1;
  s->cmd_clear_latency = 1;
  s->fail_address = ~0u;
}

bool is_model_fd(int fd) {
  struct stat st{};
  return fstat(fd, &st) == 0 && !S_ISCHR(st.st_mode);
}

}  // namespace

Model* Model::attach() {
  std::lock_guard<std::mutex> lock(model_mutex);
  const std::string& root = card_root();
  if (model_instance != nullptr && model_root == root) {
    return model_instance;
  }
  std::string path = card_path(kDevicePath);
  std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    make_dirs(path.substr(0, slash));
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return nullptr;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || S_ISCHR(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  // One process creates the file; the others wait for its header under an advisory lock.
  lockf(fd, F_LOCK, 0);
  bool fresh = static_cast<std::size_t>(st.st_size) < sizeof(Shared);
  if (fresh && ftruncate(fd, sizeof(Shared)) != 0) {
    lockf(fd, F_ULOCK, 0);
    ::close(fd);
    return nullptr;
  }
  void* addr = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    lockf(fd, F_ULOCK, 0);
    ::close(fd);
    return nullptr;
  }
  auto* s = static_cast<Shared*>(addr);
  if (fresh || s->magic != kMagic || s->version != kVersion) {
    power_on(s);
  }
  lockf(fd, F_ULOCK, 0);
  ::close(fd);
  // Earlier mappings of another root stay mapped: objects handed out keep working.
  model_instance = &models.emplace_back(s);
  model_root = root;
  return model_instance;
}

std::uint32_t Model::status_word() const { return __atomic_load_n(&s_->status_word, __ATOMIC_SEQ_CST); }
void Model::set_status_word(std::uint32_t v) { __atomic_store_n(&s_->status_word, v, __ATOMIC_SEQ_CST); }
void Model::set_status_bits(std::uint32_t mask, bool on) {
  if (on) {
    __atomic_fetch_or(&s_->status_word, mask, __ATOMIC_SEQ_CST);
  } else {
    __atomic_fetch_and(&s_->status_word, ~mask, __ATOMIC_SEQ_CST);
  }
}
std::uint8_t Model::led(unsigned req) const { return req < 64 ? __atomic_load_n(&s_->leds[req], __ATOMIC_SEQ_CST) : 0; }
std::uint32_t Model::leap_count() const { return __atomic_load_n(&s_->leap_count, __ATOMIC_SEQ_CST); }
void Model::set_leap_count(std::uint32_t v) { __atomic_store_n(&s_->leap_count, v, __ATOMIC_SEQ_CST); }
std::int64_t Model::tod_offset_ns() const { return __atomic_load_n(&s_->tod_offset_ns, __ATOMIC_SEQ_CST); }
void Model::set_tod_offset_ns(std::int64_t v) { __atomic_store_n(&s_->tod_offset_ns, v, __ATOMIC_SEQ_CST); }
std::uint32_t Model::upgrade_word() const { return __atomic_load_n(&s_->upgrade_word, __ATOMIC_SEQ_CST); }
void Model::set_upgrade_word(std::uint32_t v) { __atomic_store_n(&s_->upgrade_word, v, __ATOMIC_SEQ_CST); }
std::uint32_t Model::pre_reboot_count() const { return __atomic_load_n(&s_->pre_reboot_count, __ATOMIC_SEQ_CST); }

std::uint32_t Model::engine_word(std::uint32_t address) const {
  return load_word(s_->engine + ((address & (kWindowBytes - 1)) & ~3u));
}
void Model::set_engine_word(std::uint32_t address, std::uint32_t value) {
  store_word(s_->engine + ((address & (kWindowBytes - 1)) & ~3u), value);
}
void Model::set_command_word_behaviour(bool toggle_page, bool clear_latency) {
  __atomic_store_n(&s_->cmd_toggle_page, toggle_page ? 1u : 0u, __ATOMIC_SEQ_CST);
  __atomic_store_n(&s_->cmd_clear_latency, clear_latency ? 1u : 0u, __ATOMIC_SEQ_CST);
}

std::uint64_t Model::request_count(unsigned req) const {
  return req < 64 ? __atomic_load_n(&s_->counts[req], __ATOMIC_SEQ_CST) : 0;
}
void Model::reset_counts() {
  for (auto& c : s_->counts) {
    __atomic_store_n(&c, 0, __ATOMIC_SEQ_CST);
  }
}
void Model::fail_request(unsigned req, int times) {
  if (req < 64) {
    __atomic_store_n(&s_->fail_times[req], times, __ATOMIC_SEQ_CST);
  }
}
void Model::fail_address(std::uint32_t address) { __atomic_store_n(&s_->fail_address, address, __ATOMIC_SEQ_CST); }
void Model::reset() { power_on(s_); }

int Model::handle(unsigned req, void* arg) {
  if (req < 64) {
    __atomic_fetch_add(&s_->counts[req], 1, __ATOMIC_SEQ_CST);
    std::int32_t f = __atomic_load_n(&s_->fail_times[req], __ATOMIC_SEQ_CST);
    if (f != 0) {
      if (f > 0) {
        __atomic_fetch_sub(&s_->fail_times[req], 1, __ATOMIC_SEQ_CST);
      }
      errno = EIO;
      return -1;
    }
  }
  if (arg == nullptr) {
    errno = EINVAL;
    return -1;
  }
  switch (req) {
    case kReadWord:
    case kWriteWord: {
      auto* a = static_cast<RegAccess*>(arg);
      if (a->address >= kWindowBytes || (a->address & 3u) != 0) {
        errno = EINVAL;
        return -1;
      }
      if (a->address == __atomic_load_n(&s_->fail_address, __ATOMIC_SEQ_CST)) {
        errno = EIO;
        return -1;
      }
      if (req == kReadWord) {
        a->value = engine_word(a->address);
        return 0;
      }
      std::uint32_t v = a->value;
      bool command_word = a->address == kEngineBase[0] || a->address == kEngineBase[1];
      if (command_word) {
        if (__atomic_load_n(&s_->cmd_toggle_page, __ATOMIC_SEQ_CST) != 0 && (v & (1u << 27)) != 0) {
          v ^= 1u << 26;
          v &= ~(1u << 27);
        }
        if (__atomic_load_n(&s_->cmd_clear_latency, __ATOMIC_SEQ_CST) != 0) {
          v &= ~(1u << 22);
        }
      }
      set_engine_word(a->address, v);
      return 0;
    }
    case kStatusWord:
      *static_cast<std::uint32_t*>(arg) = status_word();
      return 0;
    case kLedTest:
    case kLed11:
    case kLed12:
    case kLed13:
    case kLed14:
    case kLed15:
    case kLed40:
    case kLed13Second:
      __atomic_store_n(&s_->leds[req], *static_cast<std::uint8_t*>(arg), __ATOMIC_SEQ_CST);
      return 0;
    case kLeapRead:
      *static_cast<std::uint32_t*>(arg) = leap_count();
      return 0;
    case kLeapWrite:
      set_leap_count(*static_cast<std::uint32_t*>(arg));
      return 0;
    case kTimeOfDay: {
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      std::int64_t ns = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec + tod_offset_ns();
      auto* t = static_cast<TimeOfDay*>(arg);
      t->seconds = static_cast<std::uint32_t>(ns / 1000000000);
      t->nanoseconds = static_cast<std::uint32_t>(ns % 1000000000);
      return 0;
    }
    case kPreReboot:
      __atomic_fetch_add(&s_->pre_reboot_count, 1u, __ATOMIC_SEQ_CST);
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
  struct stat st{};
  if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
    return ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (card_root().empty()) {
    // A card without its driver: the device is absent.
    errno = ENODEV;
    return -1;
  }
  if (Model::attach() == nullptr) {
    return -1;
  }
  return ::open(path.c_str(), O_RDWR | O_CLOEXEC);
}

int request(int fd, unsigned req, void* arg) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (!is_model_fd(fd)) {
    return ::ioctl(fd, static_cast<unsigned long>(req), arg) < 0 ? -1 : 0;
  }
  Model* m = Model::attach();
  if (m == nullptr) {
    errno = EIO;
    return -1;
  }
  return m->handle(req, arg);
}

void close_device(int fd) {
  if (fd >= 0) {
    ::close(fd);
  }
}

}  // namespace plat::fpga
