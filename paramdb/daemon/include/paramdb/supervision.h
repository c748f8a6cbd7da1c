// The parameter daemon's once-a-second supervision loop and the front-panel LED test.
//
// Each pass reads the card's role and presence from the FPGA, watches the inter-card links,
// keeps the IP version and the NTP request limit of the packet ports applied, polls the
// management card, follows the bond's active port, runs the configuration-save countdown, runs
// the steps that keep the two I/O cards in step (PeerSync), and carries the timing engine's loop
// state, reference, quality level and oscillator readiness to the PTP, NTP, SyncE and DTI
// daemons. A value is pushed only when it changes, and a mark stays set until every daemon has
// accepted it, so a daemon that refuses is asked again on every pass.
//
// Everything the loop remembers between passes lives in one Supervisor, run by the main thread;
// tests drive it pass by pass.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "paramdb/peer_sync_steps.h"

namespace paramdb {

inline constexpr const char* kLinkLogFlag = "/pst/deb_eth_link_down_flag";
inline constexpr const char* kBondActiveSlave = "/sys/class/net/bond0/bonding/active_slave";

// 1 when the link-log flag file exists, else 0.
int is_link_log_enabled();

// The LED test of the start-up (6 s); nothing for a negative descriptor.
void led_self_test(Database& db, int fpga_fd);

// A restore marks the IP version of both packet ports as not applied
// (DaemonState::ip_version_reapply); the loop applies the configured versions at its next
// IP-version step.

// Timing-engine values the loop reads.
inline constexpr std::int16_t kRteLoopState = 34;
inline constexpr std::int16_t kRteCurrentRef = 46;
inline constexpr std::int16_t kRtePql = 41;
inline constexpr std::int16_t kRteOscReady = 35;

struct SupervisionHooks {
  // One second of the configuration-save countdown: true when it ran out and the archive was
  // written (the loop then tells the management card, parameter 117 := "1").
  std::function<bool()> save_countdown_step;
  // Pulls the whole configuration from the peer card: 0 on success.
  PeerSync::PullFn pull_config;
};

class Supervisor {
 public:
  // What the loop remembers between passes (start values as at process start).
  struct Memory {
    std::uint32_t pass = 0;
    std::uint32_t five_counter = 0;
    std::uint32_t sixty_counter = 59;
    std::array<bool, 2> link_down{true, true};  // eth0, eth1 as last marked
    std::array<int, 2> link_down_count{0, 0};
    int extended_mode_seen = -1;
    std::array<int, 2> ip_version_applied{255, 255};
    bool synce_restarted = false;
    std::int64_t ntp_limit_pushed = -1;
    std::uint32_t ntp_evaluations = 1;
    std::array<std::int64_t, 2> sfp_type{-1, -1};
    std::array<std::int64_t, 2> link_speed{-1, -1};
    std::array<bool, 2> link_speed_marked{false, false};
    int bond_port = -1;
    int garp_count = 0;
    bool loop_state_marked = false;
    bool current_ref_marked = false;
    bool pql_marked = false;
    bool active_seen = false;
    bool peer_active_seen = false;
    bool refresh_running = false;
    std::uint32_t refresh_passes = 0;
  };

  // env: the daemons, the engine, the card link and the port services; it outlives the loop.
  // db: the database the loop reads and writes; it outlives the loop.
  Supervisor(Database& db, const ParamdEnv& env, SupervisionHooks hooks = {});

  // One pass without its closing sleep; returns early where a step ends the pass.
  void pass();
  // The loop: pass, sleep 1 s, for ever.
  [[noreturn]] void run();

  const Memory& memory() const { return m_; }
  PeerSync& peer_sync() { return sync_; }

 private:
  void read_status();
  void link_watch();
  void watch_link(int n);
  void apply_ip_versions();
  void ntp_request_limit();
  void poll_imc_io_state();
  void time_questionable();
  void port_redundancy();
  void leap_seconds();
  void save_countdown();
  bool loop_state();
  bool current_ref();
  bool quality_level();
  void sfp_types();
  bool oscillator_ready();
  void quiet_steps(bool five_due);

  Database& db_;
  const ParamdEnv& env_;
  SupervisionHooks hooks_;
  PeerSync sync_;
  Memory m_;
};

}  // namespace paramdb
