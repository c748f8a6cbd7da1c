// In-process doubles of everything hsbd reaches outside: they record what the daemon asked for,
// in order, and answer from fields a test sets.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "redundancy/env.h"

namespace hsbd::testing {

// One call the daemon made, as text: "fpga 6 1", "fpga 8", "led 3", "event 50/0 1",
// "synce 2 0", "ptp 255 1", "ntp 3 1", "tx eth2 0", "arp eth3", "peer 2 <hex>",
// "enabled? 2", "active 2 /tmp/.ptp0_state_xfer", "standby 255 /tmp/.ptp0_state_xfer".
using Calls = std::vector<std::string>;

class FakeEnv : public FpgaDevice,
                public AlarmLib,
                public ParamSource,
                public RoleClients,
                public PeerLink,
                public PortControl,
                public PtpXferClient {
 public:
  HsbdEnv env() { return HsbdEnv{*this, *this, *this, *this, *this, *this, *this}; }

  // The answers.
  std::uint32_t status = 0;
  std::uint32_t time_status = 0;
  std::set<unsigned> failing_requests;                       // FPGA requests that fail
  std::map<std::tuple<int, int, int>, std::string> params;   // (id, ind1, ind2); missing: read fails
  std::set<std::pair<std::uint32_t, std::uint32_t>> raised;  // (alarm id, instance)
  bool summary_fails = false;
  std::set<std::uint32_t> failing_queries;  // alarm ids whose query fails
  std::set<std::string> refusing_roles;     // "ptp", "ntp", "synce": answer 1
  int peer_result = 0;
  std::uint8_t peer_flag = 0;
  int link = 1;
  int arp_result = 1;
  std::map<std::string, std::uint32_t> addresses;  // IPv4 by interface; missing: the request fails
  int port_enabled_result = 0;
  std::uint8_t port_enabled_answer = 1;
  int active_result = 0;
  int standby_result = 0;

  Calls take_calls();
  Calls calls() const;
  std::vector<std::vector<std::uint8_t>> peer_messages() const;

  int request(unsigned req, void* arg) override;
  int sendEvent(std::uint32_t id, std::uint32_t instance, std::uint32_t state, std::uint32_t value) override;
  int query_event_summary(std::uint8_t* summary, int* length) override;
  int query_event(std::uint32_t id, std::uint32_t instance, std::uint8_t* raised_out) override;
  int get(int id, int ind1, int ind2, int ind3, std::string& value, bool highPriority) override;
  int ptp(std::uint16_t instance, std::uint32_t role) override;
  int ntp(std::uint16_t instance, std::uint32_t role) override;
  int synce(std::uint16_t instance, std::uint32_t role) override;
  int forwardAck(std::uint8_t card, std::uint8_t daemon_id, std::span<const std::uint8_t> msg,
                 std::uint8_t& flag) override;
  int link_state(const char* ifname) override;
  int tx_enable(const char* ifname, std::uint32_t on) override;
  int send_arp(const char* ifname) override;
  int ipv4_address(const char* ifname, std::uint32_t& address) override;
  int port_enabled(std::uint16_t instance, std::uint8_t& enabled) override;
  int active_event(std::uint16_t instance, const char* path) override;
  int standby_event(std::uint16_t instance, const char* path) override;

 private:
  void record(std::string call);
  int role(const char* daemon, std::uint16_t instance, std::uint32_t role);

  mutable std::mutex mutex_;
  Calls calls_;
  std::vector<std::vector<std::uint8_t>> peer_messages_;
};

}  // namespace hsbd::testing
