// Fixture of the port-service tests: a fresh database under a private card root, the recording
// command runner, a recording NetIoctl with the packet ports, the card's clock virtual, the
// redundancy daemon's and the NTP server's calls recorded, and worker threads that run at once in
// the thread that starts them (so the recorded order is the order of the sequences), their names
// recorded.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "paramdb/database.h"
#include "paramdb/descriptor.h"
#include "paramdb/port_services.h"
#include "paramdb/testing/op_trace.h"
#include "paramdb/testing/recording_net_ioctl.h"
#include "platform/clock.h"
#include "platform/cmd.h"

namespace paramdb::testing {

// "service stop WORD" + digit for the ten services in their stop order.
inline Lines stop_all(int n) {
  Lines out;
  for (const char* w : {"tsmon4", "tsmonl2", "tsmon6", "ntpsrv6", "ntp", "ucgm6", "ucgm4", "ptp", "refl4", "refl6"}) {
    out.push_back(std::string("service stop ") + w + std::to_string(n));
  }
  return out;
}
// One clearance check that finds nothing: pidof of the ten programs in probe order.
inline Lines check_none(int n) {
  Lines out;
  for (const DaemonBuild& b : kDaemonBuilds) {
    out.push_back(std::string("pidof ") + b.program + std::to_string(n));
  }
  return out;
}

class PortServiceTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    net_.add_iface("eth2");
    net_.add_iface("eth3");
    db_.state.startup_loading = 0;
    db_.workers.set_starter([this](const std::string& name, std::function<void()> fn) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        workers_.push_back(name);
      }
      if (run_workers_) {
        fn();
      } else {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(std::move(fn));
      }
      return true;
    });
  }
  PortServiceEnv env() {
    PortServiceEnv e;
    e.hsbd_ptp_up = [this](int port, int up) {
      hsbd("ptp_up " + std::to_string(port) + " " + std::to_string(up));
      return 0;
    };
    e.hsbd_packet_service = [this](int port, int service) {
      hsbd("packet_service " + std::to_string(port) + " " + std::to_string(service));
      return hsbd_result_;
    };
    e.ntp_request_limit = [this](std::uint16_t instance, std::uint32_t limit) {
      hsbd("ntp_limit " + std::to_string(instance) + " " + std::to_string(limit));
      return 0;
    };
    e.net = &net_;
    e.ipv6 = &ipv6_;
    return e;
  }
  void hsbd(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(line);
  }
  Lines calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  Lines workers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return workers_;
  }
  template <class T>
  void set(std::uint16_t id, std::uint16_t card, std::uint16_t port, T v) {
    T* p = param_element_as<T>(db_, id, card, port);
    ASSERT_NE(p, nullptr) << id;
    *p = v;
  }
  template <class T>
  T get(std::uint16_t id, std::uint16_t card, std::uint16_t port) {
    const T* p = param_element_as<T>(db_, id, card, port);
    return p != nullptr ? *p : T{};
  }
  // A log line that contains the text.
  bool logged(const std::string& part) const {
    for (const std::string& t : log_.texts()) {
      if (t.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  void clear() {
    runner_.clear();
    net_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
    workers_.clear();
  }

  kit::ScopedCardRoot root_;
  plat::VirtualClock clock_;
  plat::ScopedClock scoped_clock_{clock_};
  plat::RecordingRunner runner_;
  plat::ScopedRunner scoped_runner_{runner_};
  kit::LogCapture log_;
  RecordingNetIoctl net_;
  Ipv6Support ipv6_;
  Database db_;
  int hsbd_result_ = 0;
  bool run_workers_ = true;
  std::mutex mutex_;
  Lines calls_;
  Lines workers_;
  std::vector<std::function<void()>> pending_;
  PortServiceControl ps_{db_, env()};
};

}  // namespace paramdb::testing
