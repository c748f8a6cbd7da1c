// The card-communication daemon's state, created once by main (tests build their own) and
// handed to every module: the environment, the card role and presence flags, the link state,
// the registry, the delivery queues, the inter-card channels and probe slots, the link
// monitors' per-daemon values and the probe connections of the management card.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "cardlink/delivery.h"
#include "cardlink/env.h"
#include "cardlink/link_state.h"
#include "cardlink/registry.h"

namespace cardlink {

// A UDP endpoint: its socket (-1 while closed) and the configured peer. Every field is a single
// word, read without a lock; a set-up writes the peer before its caller stores the handle.
struct CardLinkChannel {
  std::atomic<int> handle{-1};
  std::atomic<std::uint32_t> peer_ip{0};    // network byte order
  std::atomic<std::uint16_t> peer_port{0};  // host order
  // Datagrams dropped because they did not come from the configured peer.
  std::atomic<std::uint32_t> foreign{0};

  sockaddr_in peer() const;
  void set_peer(const sockaddr_in& a);
};
using CardLinkProbeSlot = CardLinkChannel;

// Probe slots: eth0 probe 1, eth0 probe 2, eth1 probe 1, eth1 probe 2.
inline constexpr int probe_slot_index(int channel, int probe) { return channel * 2 + (probe - 1); }

// The one accepted reader of a probe socket of the management card, with its lock.
struct ProbeConnection {
  std::mutex lock;
  int fd = -1;
};

class CardLink {
 public:
  explicit CardLink(CardLinkEnv& e) : env(e) {}
  CardLink(const CardLink&) = delete;
  CardLink& operator=(const CardLink&) = delete;
  ~CardLink();

  // ccom_get_card_id: 1 or 2 for those roles, 0 for anything else.
  int ccom_get_card_id() const {
    const int r = role.load();
    return r == 1 || r == 2 ? r : 0;
  }
  int ccom_imc_present() const { return imc_present.load(); }

  CardLinkEnv& env;
  LinkState state;
  CardLinkRegistry registry;
  DeliveryQueues queues;

  std::atomic<int> role{0};
  std::atomic<int> imc_present{1};
  std::atomic<int> ioc1_present{0};
  std::atomic<int> ioc2_present{0};

  CardLinkChannel channels[2];
  CardLinkProbeSlot probes[4];
  // Held over a probe slot's set-up (close, create, store): the slot's receive thread and the
  // link monitor both set it up again, and two set-ups at once would leave a socket bound to the
  // slot's port with no handle (every later bind refused).
  std::mutex probe_setup[4];

  // Link monitors (per daemon).
  std::atomic<int> restart_budget{0};
  std::atomic<int> ip_lock_request{0};
  std::atomic<int> lock_hold_off{0};
  std::atomic<std::uint32_t> ping_success[2] = {0, 0};
  std::atomic<std::uint32_t> ping_failure[2] = {0, 0};
  // The monitor thread's absent-card clear flags and tick count.
  std::atomic<int> absent_cleared[2] = {0, 0};

  ProbeConnection probe_connections[2];

  // Set when the daemon stops (tests; the card's daemon runs until it is killed).
  std::atomic<bool> stopping{false};
};

}  // namespace cardlink
