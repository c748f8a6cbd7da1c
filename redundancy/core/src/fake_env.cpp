/*
 * Stands in for the daemon's surroundings in tests: FPGA, alarms, parameters, peer link, network
 * ports and timing daemons. Test code sets plain members to choose the answers, and many calls
 * leave a line of text in a shared list that the test later compares, in order, with what it
 * expects. A mutex guards that list and the stored peer messages, so both may be used from several
 * threads; the members that choose answers are read without it.
 */
#include "redundancy/testing/fake_env.h"

#include <cerrno>
#include <cstdio>

namespace hsbd::testing {

void FakeEnv::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

// Returns the calls since the last take and empties the list in the same locked step, so no call
// recorded meanwhile is lost or returned twice.
Calls FakeEnv::take_calls() {
  std::lock_guard lock(mutex_);
  Calls out;
  out.swap(calls_);
  return out;
}

Calls FakeEnv::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::vector<std::uint8_t>> FakeEnv::peer_messages() const {
  std::lock_guard lock(mutex_);
  return peer_messages_;
}

int FakeEnv::request(unsigned req, void* arg) {
  // The request number decides how wide the argument is: 15 passes one byte, 6 and 7 pass a 32-bit
  // word. Reading the wrong width would go past the caller's variable.
  if (req == 15) {
    record("led " + std::to_string(*static_cast<std::uint8_t*>(arg)));
  } else if (req == 6 || req == 7) {
    record("fpga " + std::to_string(req) + " " + std::to_string(*static_cast<std::uint32_t*>(arg)));
  } else if (req == 8) {
    record("fpga 8");
  }
  // Checked after recording, so a request that is made to fail still appears in the list.
  if (failing_requests.count(req) != 0) {
    errno = EIO;
    return -1;
  }
  if (req == 5) {
    *static_cast<std::uint32_t*>(arg) = status;
  } else if (req == 18) {
    *static_cast<std::uint32_t*>(arg) = time_status;
  }
  return 0;
}

int FakeEnv::sendEvent(std::uint32_t id, std::uint32_t instance, std::uint32_t state, std::uint32_t) {
  record("event " + std::to_string(id) + "/" + std::to_string(instance) + " " + std::to_string(state));
  return 0;
}

int FakeEnv::query_event_summary(std::uint8_t* summary, int* length) {
  if (summary_fails) {
    return -1;
  }
  // Fourteen bytes hold ids 0 to 111; a raised id of 112 or more is left out of the summary.
  for (int i = 0; i < 14; ++i) {
    summary[i] = 0;
  }
  for (const auto& [id, instance] : raised) {
    if (id < 14 * 8) {
      // The instance is dropped here, so {0, 2} sets the same bit as {0, 0}, and only query_event
      // tells them apart.
      summary[id / 8] = static_cast<std::uint8_t>(summary[id / 8] | (1u << (id % 8)));
    }
  }
  *length = 14;
  return 0;
}

int FakeEnv::query_event(std::uint32_t id, std::uint32_t instance, std::uint8_t* raised_out) {
  if (failing_queries.count(id) != 0) {
    return -1;
  }
  *raised_out = raised.count({id, instance}) != 0 ? 1 : 0;
  return 0;
}

int FakeEnv::get(int id, int ind1, int ind2, int, std::string& value, bool) {
  // The fourth index is not part of the key, so values that differ only in it cannot be set up.
  auto it = params.find({id, ind1, ind2});
  if (it == params.end()) {
    return -1;
  }
  value = it->second;
  return 0;
}

int FakeEnv::role(const char* daemon, std::uint16_t instance, std::uint32_t r) {
  record(std::string(daemon) + " " + std::to_string(instance) + " " + std::to_string(r));
  // A refusal is returned as 1, after the call has been recorded.
  return refusing_roles.count(daemon) != 0 ? 1 : 0;
}

int FakeEnv::ptp(std::uint16_t instance, std::uint32_t r) { return role("ptp", instance, r); }
int FakeEnv::ntp(std::uint16_t instance, std::uint32_t r) { return role("ntp", instance, r); }
int FakeEnv::synce(std::uint16_t instance, std::uint32_t r) { return role("synce", instance, r); }

int FakeEnv::forwardAck(std::uint8_t card, std::uint8_t daemon_id, std::span<const std::uint8_t> msg,
                        std::uint8_t& flag) {
  std::string hex;
  // Room for two hex digits and the terminator, with one byte to spare.
  char b[4];
  for (std::uint8_t c : msg) {
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  record("peer " + std::to_string(card) + "/" + std::to_string(daemon_id) + " " + hex);
  {
    // Locked only after record() has returned, because record() takes the same mutex and holding
    // it across that call would deadlock.
    std::lock_guard lock(mutex_);
    peer_messages_.emplace_back(msg.begin(), msg.end());
  }
  flag = peer_flag;
  // The message has been stored by now, so a test sees attempts that report failure too.
  return peer_result;
}

int FakeEnv::link_state(const char*) { return link; }

int FakeEnv::tx_enable(const char* ifname, std::uint32_t on) {
  record("tx " + std::string(ifname) + " " + std::to_string(on));
  return 0;
}

int FakeEnv::send_arp(const char* ifname) {
  record("arp " + std::string(ifname));
  return arp_result;
}

int FakeEnv::ipv4_address(const char* ifname, std::uint32_t& address) {
  auto it = addresses.find(ifname);
  if (it == addresses.end()) {
    return -1;
  }
  address = it->second;
  return 0;
}

int FakeEnv::port_enabled(std::uint16_t instance, std::uint8_t& enabled) {
  record("enabled? " + std::to_string(instance));
  enabled = port_enabled_answer;
  return port_enabled_result;
}

int FakeEnv::active_event(std::uint16_t instance, const char* path) {
  record("active " + std::to_string(instance) + " " + path);
  return active_result;
}

int FakeEnv::standby_event(std::uint16_t instance, const char* path) {
  record("standby " + std::to_string(instance) + " " + path);
  return standby_result;
}

}  // namespace hsbd::testing
