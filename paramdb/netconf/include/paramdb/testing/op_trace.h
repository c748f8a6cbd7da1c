// One list, in the order things happened, of what a configuration sequence does outside: the
// interface requests of the recording NetIoctl and the command lines of the recording command
// runner, each copied into the list as it comes, with whatever lines a test adds for its other
// doubles ("hmon_eth_in_config 0 1", ...). Written from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "paramdb/testing/recording_net_ioctl.h"
#include "platform/cmd.h"

namespace paramdb::testing {

using Lines = std::vector<std::string>;

inline Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class OpTrace {
 public:
  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  Lines lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The lines so far; the list starts again empty.
  Lines take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }
  void clear() { (void)take(); }

 private:
  mutable std::mutex mutex_;
  Lines lines_;
};

// The recording NetIoctl `rec`, each line a request writes also added to the trace unless `keep`
// turns it down.
class TracingNetIoctl : public NetIoctl {
 public:
  using Keep = std::function<bool(const std::string&)>;
  TracingNetIoctl(RecordingNetIoctl& rec, OpTrace& trace, Keep keep = {})
      : rec_(rec), trace_(trace), keep_(std::move(keep)) {}

  int get_ipv4(unsigned long r, const std::string& n, std::uint32_t* a) override {
    return copy([&] { return rec_.get_ipv4(r, n, a); });
  }
  int set_ipv4(unsigned long r, const std::string& n, std::uint32_t a) override {
    return copy([&] { return rec_.set_ipv4(r, n, a); });
  }
  int get_hwaddr(const std::string& n, std::uint8_t mac[6]) override {
    return copy([&] { return rec_.get_hwaddr(n, mac); });
  }
  int get_flags(const std::string& n, std::uint16_t* f) override {
    return copy([&] { return rec_.get_flags(n, f); });
  }
  int set_flags(const std::string& n, std::uint16_t f) override {
    return copy([&] { return rec_.set_flags(n, f); });
  }
  int vlan(const VlanRequest& req) override {
    return copy([&] { return rec_.vlan(req); });
  }
  int write_private_byte(const std::string& n, unsigned long r, std::uint8_t v) override {
    return copy([&] { return rec_.write_private_byte(n, r, v); });
  }
  std::vector<IfaceEntry> interfaces() override { return rec_.interfaces(); }
  std::unique_ptr<FrameSocket> open_frame_socket() override { return rec_.open_frame_socket(); }

 private:
  template <class F>
  int copy(F request) {
    const std::size_t before = rec_.lines().size();
    const int result = request();
    const Lines now = rec_.lines();
    for (std::size_t i = before; i < now.size(); ++i) {
      if (!keep_ || keep_(now[i])) {
        trace_.add(now[i]);
      }
    }
    return result;
  }

  RecordingNetIoctl& rec_;
  OpTrace& trace_;
  Keep keep_;
};

// The recording command runner `rec`, each command line also added to the trace after `prefix`.
class TracingRunner : public plat::CommandRunner {
 public:
  TracingRunner(plat::RecordingRunner& rec, OpTrace& trace, std::string prefix = {})
      : rec_(rec), trace_(trace), prefix_(std::move(prefix)) {}
  plat::CommandResult run(const plat::CommandSpec& cmd) override {
    trace_.add(prefix_ + plat::command_text(cmd.argv));
    return rec_.run(cmd);
  }

 private:
  plat::RecordingRunner& rec_;
  OpTrace& trace_;
  std::string prefix_;
};

}  // namespace paramdb::testing
