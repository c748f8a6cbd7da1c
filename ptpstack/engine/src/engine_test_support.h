// Fixture of the driver's unit tests: a private card root with its FPGA model, a fresh driver
// opened on engine 0, and the error lines the driver logs.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver.h"
#include "platform/fpga.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "ptpengine/driver.h"
#include "ptpengine/environment.h"
#include "ptpengine/fpga_access.h"
#include "ptpengine/stack_sources.h"

namespace ptpengine::test {

// The engine's memory map as the tests know it: offsets within engine 0's window.
inline constexpr std::uint32_t kFilters = 0x8000;  // filter tables
inline constexpr std::uint32_t kPage0 = 0x10000;   // message templates, page 0
inline constexpr std::uint32_t kPage1 =
    0x18000;  // message templates, page 1 (the inactive page while page 0 is active)
inline constexpr std::uint32_t kProtocol = 0x20000;      // protocol tables
inline constexpr std::uint32_t kScheduler = 0x30000;     // transmit scheduler
inline constexpr std::uint32_t kTransCapture = 0x38000;  // transmit timestamp capture
inline constexpr std::uint32_t kClientRam = 0x40000;     // client RAM
inline constexpr std::uint32_t kClientRamEnd = 0x4A000;  // end of the client RAM
inline constexpr std::uint32_t kExtClientRam = 0x50000;  // extended client RAM
inline constexpr std::uint32_t kHashKeys = 0x60000;      // hash keys
inline constexpr std::uint32_t kHashTable = 0x62000;     // hash table
inline constexpr std::uint32_t kHashRecords = 0x68000;   // hash records

// An IPv4 address in host order.
inline std::uint32_t ipv4(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return ntohl(a.s_addr);
}

// A message template as the driver wrote it to the engine: its metadata words and its frame.
struct WrittenTemplate {
  std::vector<std::uint16_t> metadata;
  std::vector<std::uint8_t> frame;
};

class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/pengXXXXXX";
    const char* dir = mkdtemp(tmpl);
    ASSERT_NE(dir, nullptr);
    root_ = dir;
  }
  static void TearDownTestSuite() {
    plat::set_card_root("");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void SetUp() override {
    plat::set_card_root(root_);
    newDriver();
    model_ = plat::fpga::Model::attach();
    ASSERT_NE(model_, nullptr);
    model_->reset();
    plat::set_log_sink([this](int priority, std::string_view text) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      if (priority == LOG_ERR) {
        errors_.emplace_back(text);
      }
    });
    ASSERT_EQ(fpgaOpen(0), 0);
    model_->reset_counts();
  }

  void TearDown() override {
    plat::set_log_sink(nullptr);
    binding_.reset();
    driver_.reset();
  }

  // A fresh driver (device closed, engine 0, nothing mirrored, templates blank, not started)
  // bound in place of the one before, as a program that starts again has; it reads the same
  // sources.
  void newDriver() {
    EngineSources sources =
        driver_ != nullptr ? driver_->sources() : EngineSources{.daemonValues = stackDaemonValues()};
    binding_.reset();
    driver_ = std::make_unique<PacketEngineDriver>(std::move(sources));
    binding_ = std::make_unique<DriverBinding>(*driver_);
  }
  PacketEngineDriver& driver() { return *driver_; }

  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return errors_;
  }
  void clearErrors() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    errors_.clear();
  }
  bool logged(std::string_view line) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return std::find(errors_.begin(), errors_.end(), line) != errors_.end();
  }

  std::uint32_t word(std::uint32_t address) const { return model_->engine_word(address); }
  void setWord(std::uint32_t address, std::uint32_t value) { model_->set_engine_word(address, value); }
  std::uint64_t reads() const { return model_->request_count(kFpgaReadRequest); }
  std::uint64_t writes() const { return model_->request_count(kFpgaWriteRequest); }

  // Sources as the test gives them; the daemon's values come from its hooks unless given.
  void useSources(EngineSources sources) {
    if (!sources.daemonValues) {
      sources.daemonValues = stackDaemonValues();
    }
    driver_->setSources(std::move(sources));
  }
  void wireSources(std::uint8_t vlan, std::uint8_t addressing, std::uint8_t domain) {
    useSources({
        .vlanMode = [vlan] { return vlan; },
        .addressingMode = [addressing] { return addressing; },
        .domain = [domain](std::uint8_t* out) { *out = domain; },
    });
  }

  static inline std::string root_;
  std::unique_ptr<PacketEngineDriver> driver_;
  std::unique_ptr<DriverBinding> binding_;
  plat::fpga::Model* model_ = nullptr;

 private:
  std::mutex log_mutex_;
  std::vector<std::string> errors_;
};

// Fails chosen register requests and passes every other one to the FPGA model.
class FaultPlan {
 public:
  // Fail the n-th (1-based) request of this kind at this address, counted from now.
  FaultPlan& failNth(unsigned req, std::uint32_t address, int n) {
    rules_.push_back({req, address, n, 0, false});
    return *this;
  }
  // Fail every request of this kind at this address.
  FaultPlan& failAll(unsigned req, std::uint32_t address) {
    rules_.push_back({req, address, 0, 0, true});
    return *this;
  }
  // Installs the plan in the driver bound now, for the plan's life.
  void install() {
    driver_ = &detail::boundDriver();
    driver_->routeRequests([this](int fd, unsigned req, FpgaRegAccess* access) {
      for (Rule& r : rules_) {
        if (r.req == req && r.address == access->address) {
          ++r.seen;
          if (r.always || r.seen == r.nth) {
            return -1;
          }
        }
      }
      return plat::fpga::request(fd, req, access);
    });
  }
  ~FaultPlan() {
    if (driver_ != nullptr) {
      driver_->routeRequests(nullptr);
    }
  }

 private:
  struct Rule {
    unsigned req;
    std::uint32_t address;
    int nth;
    int seen;
    bool always;
  };
  std::vector<Rule> rules_;
  PacketEngineDriver* driver_ = nullptr;
};

}  // namespace ptpengine::test
