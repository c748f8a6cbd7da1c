// Test doubles of cardlinkd's environment: a card of a given name and FPGA status word, a
// parameter daemon that answers from a table (or not at all) and an alarm library that records.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cardlink/env.h"
#include "svc/testing/recording_alarm_sink.h"

namespace cardlink::testing {

class FakeCardSource : public CardSource {
 public:
  std::string name = "IOC";
  std::optional<std::uint32_t> status;  // nullopt: no FPGA device
  int eth1_link = 1;

  std::string card_name() override { return name; }
  bool status_word(std::uint32_t& out) override {
    if (!status) {
      return false;
    }
    out = *status;
    return true;
  }
  int link_state(const char*) override { return eth1_link; }
};

class FakeParamSource : public ParamSource {
 public:
  std::map<int, std::string> values;  // parameters that answer; any other read fails
  int reads = 0;
  int get(int id, int, int, int, std::string& value, bool) override {
    ++reads;
    auto it = values.find(id);
    if (it == values.end()) {
      return -1;
    }
    value = it->second;
    return 0;
  }
};

struct AlarmCall {
  std::uint32_t id;
  std::uint32_t instance;
  std::uint32_t state;
  bool operator==(const AlarmCall&) const = default;
};

// The events without their values (cardlinkd sends none).
class FakeAlarmSink : public svc::testing::RecordingAlarmSink {
 public:
  std::vector<AlarmCall> calls() const {
    std::vector<AlarmCall> out;
    for (const svc::testing::AlarmEvent& e : events()) {
      out.push_back({e.id, e.instance, e.state});
    }
    return out;
  }
};

// The three doubles and the environment over them.
struct FakeEnv {
  FakeCardSource card;
  FakeParamSource params;
  FakeAlarmSink alarms;
  CardLinkEnv env{card, params, alarms};
};

}  // namespace cardlink::testing
