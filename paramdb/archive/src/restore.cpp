// Restore and backup actions of the configuration archive.
// Large-file interfaces also on the card's 32-bit system: directory offsets and inode numbers of
// 64 bits must not make readdir or stat fail.
#include "paramdb/restore.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "archive_files.h"
#include "archive_internal.h"
#include "paramdb/archive.h"
#include "paramdb/callbacks.h"
#include "paramdb/daemon_state.h"
#include "paramdb/descriptor.h"
#include "paramdb/detail/internal.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/fd.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace paramdb {

namespace {

namespace files = archive_files;

using detail::kLog;
using detail::kPortRedundancyId;
// Waited out only after the work copy has passed its check, so a refused restore returns without
// this delay.
constexpr int kRestorePauseMs = 2000;
constexpr int kPullPauseMs = 5000;
constexpr std::uint16_t kIpVersionId = 1177;
// Tables emptied before a reload, because an entry the archive does not mention would otherwise
// outlive it. With a row in 1135 and no 1135 line in the archive, the row reads back as 0,0,,,,,0
// afterwards.
constexpr std::uint16_t kClearedTables[] = {1135, 1141, 1188, 1193};
// A pull empties only these two; 1188 and 1193 keep their rows, and the peer's values are read in
// over them.
constexpr std::uint16_t kClearedOnPull[] = {1135, 1141};

// Trail files that a factory restore removes, which also switches every trail off.
constexpr const char* kFactoryRemovedFiles[] = {
    "/pst/deb_eth_link_down_flag",
    "/pst/.eth0_link_log",
    "/pst/.eth1_link_log",
    "/pst/deb_inter_comm_flag",
    "/pst/.inter_comm_log",
    "/pst/deb_database_flag",
    "/pst/database_diff_log",
    "/pst/istate_prev.conf",
    "/pst/istate_1st_read.conf",
    "/pst/istate_1st_save.conf",
    "/pst/istate_fm_active_ioc.conf",
    "/pst/istate_save_config_tar_xjf.conf",
};

// Clears the whole store of a parameter, element size times element count bytes. An id without a
// descriptor, or a descriptor without a store, is skipped silently. It takes no lock itself.
void zero_store(Database& db, std::uint16_t id) {
  const ParamDescriptor* row = find_param(id);
  if (row != nullptr && row->store != nullptr) {
    std::memset(db.store(*row), 0, param_element_size(*row) * param_element_count(*row));
  }
}

int intercard_address(const RestoreNetHooks& hooks, const char* ifname, int host_number, std::string& out) {
  std::uint32_t addr = hooks.get_iface_addr ? hooks.get_iface_addr(ifname) : 0;
  const char* net = nullptr;
  switch (addr >> 24) {
    case 10:
      net = "10.0.250.";
      break;
    case 172:
      net = "172.16.250.";
      break;
    case 192:
      net = "192.168.250.";
      break;
    default:
      return -1;
  }
  out = std::string(net) + std::to_string(host_number);
  return 0;
}

// The archive's path on the far card (the same as here, without this card's root).
plat::CommandSpec tftp(const std::string& address, const char* op, std::string from, std::string to) {
  plat::CommandSpec cspec;
  // The order of the two paths follows the operation: get names the far file first and then the
  // local one, put the local file first.
  cspec.argv = {"tftp", address, "-m", "binary", "-c", op, std::move(from), std::move(to)};
  return cspec;
}

// Fetches the far card's saved archive into the work copy. A stale work copy is removed first, so
// that only what this transfer brought can be loaded.
bool fetch_archive(const std::string& address) {
  const std::string work_copy = plat::card_path(TMP_CONFIG_PATH);
  // The directory has to exist before tftp can write into it, so a failure here counts as a failed
  // transfer and the caller reports -3.
  if (!files::prepare_work_dir(plat::card_path(kConfigWorkDir))) {
    return false;
  }
  ::unlink(work_copy.c_str());
  // Success here speaks for the command only. An empty file can arrive with a successful transfer,
  // which is why callers go on to work_copy_usable.
  return plat::run_command(tftp(address, "get", kConfigArchivePath, work_copy)).ok();
}

// The work copy must exist and hold something before anything is taken down.
bool work_copy_usable() {
  const std::string work_copy = plat::card_path(TMP_CONFIG_PATH);
  if (::access(work_copy.c_str(), F_OK) != 0) {
    plat::log_msg(kLog, "istate_act_restore_cfg: access, failed, TMP_CONFIG_PATH");
    return false;
  }
  struct stat st {};
  if (::stat(work_copy.c_str(), &st) != 0) {
    plat::log_msg(kLog, "istate_act_restore_cfg: stat, failed, TMP_CONFIG_PATH");
    return false;
  }
  if (st.st_size == 0) {
    plat::log_msg(kLog, "istate_act_restore_cfg: size, failed, TMP_CONFIG_PATH");
    return false;
  }
  return true;
}

// Takes the VLAN interfaces down through the hooks. It must run before the reload, since it
// chooses the interfaces by the redundancy setting still in the store and not by the one about to
// be loaded. Without a socket it does nothing and the restore carries on.
void take_vlans_down(Database& db, const RestoreNetHooks& h) {
  plat::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    return;
  }
  const auto* bonded = param_element_as<std::uint8_t>(db, kPortRedundancyId, 0);
  // With the ports bonded there is a single call, for IPv4 on bond0 as card 0, port 0; eth2 and
  // eth3 are not addressed at all.
  if (bonded != nullptr && *bonded != 0) {
    if (h.bring_down_all_ipv4_vlan) {
      h.bring_down_all_ipv4_vlan(sock.get(), "bond0", 0, 0);
    }
    return;
  }
  // The index is the port number handed to the hooks: eth2 is port 0, eth3 is port 1.
  const char* const ifaces[] = {"eth2", "eth3"};
  for (int port = 0; port < 2; ++port) {
    if (h.bring_down_all_ipv4_vlan) {
      h.bring_down_all_ipv4_vlan(sock.get(), ifaces[port], 0, port);
    }
    if (h.bring_down_all_ipv6_vlan) {
      h.bring_down_all_ipv6_vlan(sock.get(), ifaces[port], 0, port);
    }
  }
}

// restore_running for the length of a reload.
class RestoreRunning {
 public:
  explicit RestoreRunning(DaemonState& st) : st_(st) { st_.restore_running.store(true); }
  // Runs on whichever way the scope is left. It writes false, not the earlier value, so two of
  // these must not be nested: the inner one would end the outer one's mark.
  ~RestoreRunning() { st_.restore_running.store(false); }
  // A copy would clear the flag when it is destroyed, while the reload is still going on.
  RestoreRunning(const RestoreRunning&) = delete;
  RestoreRunning& operator=(const RestoreRunning&) = delete;

 private:
  DaemonState& st_;
};

void reapply_ip_version(const RestoreNetHooks& h) {
  if (h.reset_applied_ip_version) {
    h.reset_applied_ip_version();
  }
}

// Reads the requested mode from its single byte. A null value becomes -1, which no byte can
// produce, and so ends up among the refused modes.
int mode_of(const void* value) { return value != nullptr ? *static_cast<const std::uint8_t*>(value) : -1; }

}  // namespace

// Fills in only the hooks the caller left empty, working on its own copy. The defaults hold the
// database by reference, so the result must not outlive db. The two bring-down hooks get no
// default and may stay empty, which is why take_vlans_down tests them before each call.
RestoreNetHooks with_restore_defaults(Database& db, RestoreNetHooks h) {
  if (!h.get_iface_addr) {
    h.get_iface_addr = detail::kernel_iface_addr;
  }
  if (!h.clear_nonfixed_vlan_tables_v4) {
    h.clear_nonfixed_vlan_tables_v4 = [&db] { clear_dynamic_vlan_tables(db); };
  }
  if (!h.clear_nonfixed_vlan_tables_v6) {
    h.clear_nonfixed_vlan_tables_v6 = [&db] {
      zero_store(db, 1188);
      zero_store(db, 1193);
    };
  }
  if (!h.reset_applied_ip_version) {
    h.reset_applied_ip_version = [&db] { db.state.ip_version_reapply = true; };
  }
  return h;
}

// Slot 0 looks for host 10 and slot 1 for host 20, on the network of eth0.
int imc_address(Database& db, const RestoreNetHooks& net, std::string& out) {
  return intercard_address(net, "eth0", (db.state.own_slot.load() + 1) * 10, out);
}

// Here eth1 decides the network, and the two slots point at each other: slot 0 asks for host 42,
// slot 1 for host 41.
int peer_card_address(Database& db, const RestoreNetHooks& net, std::string& out) {
  return intercard_address(net, "eth1", 42 - db.state.own_slot.load(), out);
}

// Brings the chosen archive into the work copy, checks it, and only then takes the VLANs down,
// empties the tables and reloads. Returns 0 after a load, -1 for a refused mode, a missing address
// or an unusable work copy, -3 for a failed transfer, and otherwise the code of read_config
// unchanged.
int istate_act_restore_cfg(Database& db, const RestoreNetHooks& net, std::uint16_t, std::uint16_t, std::uint16_t,
                           const void* value) {
  const int mode = mode_of(value);
  plat::log_msg(kLog, "istate_act_restore_cfg: val= %d\n", mode);
  const bool factory = mode == kRestoreFactory || mode == kRestoreFactoryDeleteSaved;
  if (factory) {
    for (const char* f : kFactoryRemovedFiles) {
      ::unlink(plat::card_path(f).c_str());
    }
  }
  const std::string work_copy = plat::card_path(TMP_CONFIG_PATH);
  const std::string work_dir = plat::card_path(kConfigWorkDir);
  switch (mode) {
    // The pending save is cancelled before the unlink, as it could otherwise write the saved
    // archive anew. The removal is not undone if the factory archive then proves unusable.
    case kRestoreFactoryDeleteSaved: {
      cancel_config_save(db);
      const std::string saved = plat::card_path(kConfigArchivePath);
      ::unlink(saved.c_str());
      files::sync_dir(saved.substr(0, saved.find_last_of('/')));
      [[fallthrough]];
    }
    case kRestoreFactory:
      if (files::prepare_work_dir(work_dir)) {
        files::copy_file(plat::card_path(kFactoryArchivePath), work_copy, 0644, false);
      }
      break;
    case kRestoreFromImc: {
      std::string address;
      if (imc_address(db, net, address) != 0) {
        return -1;
      }
      if (!fetch_archive(address)) {
        plat::log_msg(kLog, "istate_act_restore_cfg: tftp ioc_from_imc, failed");
        return -3;
      }
      break;
    }
    case kRestoreOwnSaved:
      if (files::prepare_work_dir(work_dir)) {
        files::copy_file(plat::card_path(kConfigArchivePath), work_copy, 0644, false);
      }
      break;
    // Catches the null value's -1 and also kRestoreFromPeer, which istate_act_restore_cfg2 serves.
    default:
      return -1;
  }
  // The last point where the restore can give up with the interfaces, tables and pending save as
  // they were, apart from what kRestoreFactoryDeleteSaved has cancelled.
  if (!work_copy_usable()) {
    return -1;
  }
  plat::sleep_ms(kRestorePauseMs);

  const RestoreNetHooks& h = net;
  take_vlans_down(db, h);
  {
    // The scope has to end before the factory step below locks db_mutex again, because a
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(db.state.db_mutex);
    db.marks.clear();
    for (std::uint16_t id : kClearedTables) {
      zero_store(db, id);
    }
  }
  cancel_config_save(db);
  int result = 0;
  {
    // Covers the clearing as well as the loading, and is gone again before save_config runs.
    RestoreRunning running(db.state);
    if (h.clear_nonfixed_vlan_tables_v4) {
      h.clear_nonfixed_vlan_tables_v4();
    }
    if (h.clear_nonfixed_vlan_tables_v6) {
      h.clear_nonfixed_vlan_tables_v6();
    }
    if (factory) {
      // A factory configuration runs IPv4 on both ports until the archive says otherwise.
      std::lock_guard<std::mutex> lock(db.state.db_mutex);
      for (std::uint16_t port = 0; port < 2; ++port) {
        if (auto* v = param_element_as<std::uint8_t>(db, kIpVersionId, 0, port)) {
          *v = 0;
        }
      }
    }
    // The pull makes the same call except for the last argument, which is 1 there.
    result = read_config(db, 0, 1, 0);
  }
  // Both codes mean the values are in the store, so they are saved at once and reported as 0. With
  // any other code the saved archive is not rewritten.
  if (result == kConfigLoaded || result == kConfigLoadedWithChanges) {
    save_config(db);
    result = 0;
  }
  // Also reached when the load failed, since the tables have been cleared by then.
  reapply_ip_version(h);
  return result;
}

// Loads the peer card's archive with less disturbance than a restore: no VLAN goes down, no trail
// file is removed and the change marks stay. Return codes are those of istate_act_restore_cfg.
int istate_act_restore_cfg2(Database& db, const RestoreNetHooks& net, std::uint16_t, std::uint16_t, std::uint16_t,
                            const void* value) {
  const int mode = mode_of(value);
  plat::log_msg(kLog, "istate_act_restore_cfg2: val= %d\n", mode);
  if (mode != kRestoreFromPeer) {
    return -1;
  }
  // The pull runs beside the dispatcher: it takes the dispatcher's lock for its whole length, so
  // no request is validated, acted on or stored while the pulled values are, and no save of the
  // dispatcher touches the work copy meanwhile.
  std::lock_guard<std::mutex> dispatch(db.state.dispatch_mutex);
  std::string address;
  if (peer_card_address(db, net, address) != 0) {
    return -1;
  }
  if (!fetch_archive(address)) {
    plat::log_msg(kLog, "istate_act_restore_cfg2: tftp ioc_from_ioc, failed");
    return -3;
  }
  if (!work_copy_usable()) {
    return -1;
  }
  // This wait passes with dispatch_mutex held, so the dispatcher is kept out for its full length
  // too.
  plat::sleep_ms(kPullPauseMs);

  const RestoreNetHooks& h = net;
  cancel_config_save(db);
  int result = 0;
  {
    RestoreRunning running(db.state);
    {
      // db_mutex is taken inside dispatch_mutex here. Code that needs both must keep this order,
      // or the two threads can block each other for good.
      std::lock_guard<std::mutex> lock(db.state.db_mutex);
      for (std::uint16_t id : kClearedOnPull) {
        zero_store(db, id);
      }
    }
    result = read_config(db, 0, 1, 1);
  }
  if (result == kConfigLoaded || result == kConfigLoadedWithChanges) {
    // Unlike the restore, the pull leaves the writing to the scheduled save, so the saved archive
    // is still the old one when this returns.
    schedule_config_save_soon(db);
    result = 0;
  }
  reapply_ip_version(h);
  return result;
}

int istate_act_backup_cfg_local(Database& db, std::uint16_t, std::uint16_t, std::uint16_t, const void*) {
  debug_print(db, "istate_act_backup_cfg_local\n");
  cancel_config_save(db);
  save_config(db);
  return 0;
}

// Saves locally first and then sends that file, so the far card gets the current values. A missing
// address or a failed transfer gives -1 without undoing the local save.
int istate_act_backup_cfg_to_imc(Database& db, const RestoreNetHooks& net, std::uint16_t, std::uint16_t, std::uint16_t,
                                 const void*) {
  debug_print(db, "istate_act_backup_cfg_to_imc\n");
  cancel_config_save(db);
  save_config(db);
  std::string address;
  if (imc_address(db, net, address) != 0) {
    return -1;  // the local save stands
  }
  return plat::run_command(tftp(address, "put", plat::card_path(kConfigArchivePath), kConfigArchivePath)).ok() ? 0 : -1;
}

void register_restore_actions(Database& db, const RestoreNetHooks& hooks) {
  // The completed hooks are copied into the actions below, so later changes to the caller's hooks
  // have no effect. The database is held by reference and must live as long as the registered
  // actions.
  const RestoreNetHooks net = with_restore_defaults(db, hooks);
  register_param_action(db, "istate_act_restore_cfg",
                        [&db, net](std::uint16_t i1, std::uint16_t i2, std::uint16_t i3, const void* v) {
                          return istate_act_restore_cfg(db, net, i1, i2, i3, v);
                        });
  register_param_action(db, "istate_act_restore_cfg2",
                        [&db, net](std::uint16_t i1, std::uint16_t i2, std::uint16_t i3, const void* v) {
                          return istate_act_restore_cfg2(db, net, i1, i2, i3, v);
                        });
  register_db_action(db, "istate_act_backup_cfg_local", istate_act_backup_cfg_local);
  register_param_action(db, "istate_act_backup_cfg_to_imc",
                        [&db, net](std::uint16_t i1, std::uint16_t i2, std::uint16_t i3, const void* v) {
                          return istate_act_backup_cfg_to_imc(db, net, i1, i2, i3, v);
                        });
}

}  // namespace paramdb
