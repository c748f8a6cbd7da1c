// Daemon-wide state of the parameter daemon.
//
// Part of a database (database.h), shared by the start-up and supervision loop, the request server and
// dispatcher, the archive, the restore and upgrade actions and the card actions. The plain flags
// and counters are written by one thread and read by others, so each is an atomic word; the two
// configuration CRC texts are guarded by a small lock of their own. Besides the dispatch lock,
// three daemon locks are the ones every writer must take: `db_mutex` around every write of a value store and every
// archive write, `rcom_mutex` around every call to the timing-engine link and `sock_r` around
// every wait on the reply socket.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace paramdb {

// Width of a configuration CRC text without its terminating NUL.
inline constexpr std::size_t kConfigCrcLen = 32;

// A CRC text of up to 32 characters, read and written whole under its own lock.
class CrcText {
 public:
  void set(std::string_view text);
  std::string get() const;
  void clear() { set({}); }

 private:
  mutable std::mutex mutex_;
  std::array<char, kConfigCrcLen + 1> text_{};
};

struct DaemonState {
  // Command line.
  std::atomic<bool> debug_mode{false};       // -d: foreground with traces on standard output
  std::atomic<bool> foreground_mode{false};  // -f: foreground

  // Card role and presence, from the FPGA status word.
  std::atomic<std::uint8_t> own_slot{0};   // 0 in slot IOC1, 1 in IOC2; card id on the link is own_slot + 1
  std::atomic<std::uint8_t> peer_slot{1};  // 1 - own_slot; the peer's card id is peer_slot + 1
  std::atomic<bool> card_active{false};
  std::atomic<bool> imc_present{false};
  std::atomic<bool> peer_present{false};
  std::atomic<bool> peer_active{false};
  std::atomic<bool> peer_link_up{false};

  // Phases and activities.
  std::atomic<std::uint8_t> startup_loading{1};  // 1 until the start-up has loaded the configuration
  std::atomic<int> upgrade_status{0};            // 1 fetching, 3 installing (refused SETs meanwhile)
  std::atomic<bool> restore_running{false};      // a restore reloads the archive
  std::atomic<bool> action_running{false};       // an action or the archive load is in progress
  // A SET's action runs on the dispatcher's thread: a local program's reads are answered beside it (server.h).
  std::atomic<bool> set_action_running{false};
  std::atomic<bool> archive_loading{false};  // the archive's value lines are being loaded
  // The packet ports' protocol daemons are being (re)started; their actions wait for the end.
  std::atomic<bool> services_settling{false};

  // The armed configuration save.
  std::atomic<bool> config_save_pending{false};
  std::atomic<std::uint8_t> config_save_countdown{0};

  // Compatibility with the peer card.
  std::atomic<std::int32_t> peer_compat_level{0};  // 12 means compatible
  std::atomic<std::int32_t> peer_compat_wait{360};
  CrcText peer_config_crc;
  CrcText own_config_crc;

  std::atomic<bool> ntp_limit_update_pending{false};
  std::array<std::atomic<std::uint8_t>, 2> imc_io_state{};  // management-card id 92, indexes 0 and 1

  // Descriptors opened at start-up (-1 while closed).
  std::atomic<int> fpga_fd{-1};
  std::atomic<int> reply_sock_fd{-1};

  // Both packet ports' IP version must be applied again (set after a restore, taken by the
  // supervision loop).
  std::atomic<bool> ip_version_reapply{false};
  // The ports were rebuilt with their present IP versions (the extended-mode act): the supervision
  // loop takes them as applied instead of rebuilding the ports again.
  std::atomic<bool> ip_version_mark{false};

  // What the archive remembers for its debug trail: the first load was copied, saves so far.
  std::atomic<bool> trail_first_read_copied{false};
  std::atomic<int> trail_save_count{0};

  // The daemon's locks. dispatch_mutex serialises request handling with the archive (archive.h);
  // it is always taken before db_mutex.
  std::mutex dispatch_mutex;
  std::mutex db_mutex;
  std::mutex rcom_mutex;
  std::mutex sock_r;
  // One a packet port: held while the port is rebuilt or reconfigured (port_locks.h). The
  // dispatcher only tries them, before it takes dispatch_mutex, and never waits for one.
  std::array<std::mutex, 2> port_mutex;

  // Arms the configuration save: pending, countdown := seconds.
  void arm_config_save(std::uint8_t seconds = 60);
  // cancel_config_save: pending := 0, countdown := 0.
  void cancel_config_save();
};

class Database;

// The card index under which per-card rows are read: 0 while card redundancy ("Reduncancy",
// row 1049) is on, own_slot while it is off.
std::uint8_t effective_card(Database& db);

}  // namespace paramdb
