// Recording doubles of todd's environment for in-process tests: an FPGA whose pulse moves its
// GPS second on by one, a parameter daemon of values with failures to order, and recorders of
// the alarms, the leap calls, the messages to the management card and the Linux time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "svc/testing/recording_alarm_sink.h"
#include "tod/env.h"
#include "tod/todd.h"

namespace tod::testing {

struct FpgaCall {
  unsigned req;
  std::uint32_t value;  // the word (or byte) written; 0 for requests without one
  bool operator==(const FpgaCall&) const = default;
};

class FakeFpga : public FpgaDevice {
 public:
  int request(unsigned req, void* arg) override;

  std::uint32_t status_word = kCardActive;  // request 5: active, management card present
  std::uint32_t time_status = 0;            // request 18
  std::uint32_t gps = 1000000000;           // request 26; each pulse (29) adds one
  std::int32_t ptp_error = 0;               // request 44: PTP seconds off by this; 45 clears it
  std::map<unsigned, int> fail;             // requests that fail, with how many times (-1 for ever)

  std::vector<FpgaCall> calls() const;
  // The calls of one request, and the last value written with it (or `none`).
  std::vector<FpgaCall> calls_of(unsigned req) const;
  std::uint32_t last(unsigned req, std::uint32_t none = 0xFFFFFFFF) const;
  std::size_t count(unsigned req) const { return calls_of(req).size(); }
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<FpgaCall> calls_;
};

// The parameter daemon at indexes 0, 0, 0, where todd keeps its parameters; a read or write at
// other indexes fails.
class FakeParams : public ParamSource {
 public:
  int get(int id, int ind1, int ind2, int ind3, std::string& value, bool highPriority) override;
  int getWithStatus(int id, int ind1, int ind2, int ind3, std::string& value, std::uint8_t& status) override;
  int setWithStatus(int id, int ind1, int ind2, int ind3, const std::string& value, std::uint8_t& status) override;

  std::map<int, std::string> values;   // a get of an id without a value fails
  std::map<int, int> result;           // the call's result per id (0 when absent)
  std::map<int, std::uint8_t> status;  // the status per id (0 when absent)
  struct Write {
    int id;
    std::string value;
    bool operator==(const Write&) const = default;
  };
  std::vector<Write> writes;
  std::vector<int> reads;
};

class FakeAlarms : public svc::testing::RecordingAlarmSink {
 public:
  using Event = svc::testing::AlarmEvent;
};

// A leap call: 'N' NTP_setLeapEvent, 'P' PTP_armLeapEvent, 'S' PTP_armLeapSecondEvent.
struct LeapCall {
  char kind;
  std::uint16_t instance;
  std::int32_t pending;
  std::uint16_t utc_offset = 0;  // 'S' only
  std::uint8_t valid = 0;        // 'S' only
  bool operator==(const LeapCall&) const = default;
};

class FakeLeaps : public LeapClients {
 public:
  int ntp_set_leap_event(std::uint16_t instance, std::int32_t pending) override;
  int ptp_arm_leap_event(std::uint16_t instance, std::int32_t pending) override;
  int ptp_arm_leap_second_event(std::uint16_t instance, std::uint16_t utc_offset, std::uint8_t valid,
                                std::int8_t pending) override;
  std::vector<LeapCall> calls() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LeapCall> calls_;
};

class FakeImc : public ImcLink {
 public:
  int forwardAck(std::uint8_t card, std::uint8_t daemon_id, std::span<const std::uint8_t> msg,
                 std::uint8_t& flag) override;
  struct Sent {
    std::uint8_t card;
    std::uint8_t daemon_id;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Sent> sent() const;
  // Called after each message is recorded (a test's management card answers from here).
  std::function<void(const Sent&)> on_send;

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
};

class FakeSystemTime : public SystemTime {
 public:
  int set(std::int64_t unix_seconds) override;
  std::vector<std::int64_t> times() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::int64_t> times_;
};

// The whole environment, ready to hand to a Todd.
struct FakeEnv {
  FakeFpga fpga;
  FakeParams params;
  FakeAlarms alarms;
  FakeLeaps leaps;
  FakeImc imc;
  FakeSystemTime system_time;
  TodEnv env{fpga, params, alarms, leaps, imc, system_time};
};

}  // namespace tod::testing
