// The parameter database of one paramd: everything the daemon keeps while it runs.
//
// One object holds the value stores of every row, the daemon state (flags, counters and the
// daemon's locks), the actions and getters bound to the rows' names, the VLAN modification marks
// and the validators' parsed values. paramd's main creates it and hands it to every module:
// the request server and its dispatcher, the archive, the row actions and getters, the start-up
// and the supervision loop. Nothing of it lives at file scope, so a test builds a fresh one for
// each case and two of them (two cards) can live side by side in one process.
//
// A module reaches the database through the reference it was given. Its row actions and getters
// get it the same way: the module's register function binds each one in the database, a plain
// function of the database as a DbAction (callbacks.h), or a lambda with whatever else the
// module needs:
//
//   int istate_act_leap_sec(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
//                           const void* value);
//
//   void register_leap_actions(Database& db, const DaemonIo& io) {
//     register_db_action(db, "istate_act_leap_sec", istate_act_leap_sec);
//     register_param_action(db, "istate_act_rte_common",
//                           [&db, &io](std::uint16_t i1, std::uint16_t i2, std::uint16_t i3, const void* v) {
//                             return act_rte_common(db, io, i1, i2, i3, v);
//                           });
//   }
//
// and the dispatcher runs whatever is bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "paramdb/callbacks.h"
#include "paramdb/daemon_state.h"
#include "paramdb/descriptor.h"
#include "paramdb/records.h"

namespace paramdb {

namespace detail {
struct ParamStores;  // the arrays of every row's values (catalogue.cpp)
struct ParamStoresDeleter {
  void operator()(ParamStores* s) const;
};
}  // namespace detail

// What the database core needs from outside.
struct DatabaseEnv {
  // The IPv4 address of the inter-card interface eth0 (first octet in the most significant byte;
  // 0 when it has none), which selects the chassis network whose card block the address
  // validators refuse. Empty: the interface query.
  std::function<std::uint32_t()> eth0_addr;
};

// VLAN modification marks, by port and slot (or row): set when a modify request changes a record,
// read and cleared by the VLAN actions and the getters of the Current rows.
struct VlanMarks {
  std::uint8_t vlan_modified[2][kFixedVlanSlots]{};
  std::uint8_t dyn_vlan_modified[2][kNonFixedVlanRows]{};
  std::uint8_t vlan_v6_modified[2][kFixedVlanSlots]{};
  std::uint8_t dyn_vlan_v6_modified[2][kNonFixedVlanRows]{};
  void clear() { *this = VlanMarks{}; }
};

// The validators' parsed values, one object per kind; the next validation overwrites them, so
// validations of one database must not run at the same time (the dispatcher's thread and the
// archive loader, both under the dispatch lock, are the only callers).
struct ParsedValues {
  std::uint32_t u32;
  std::int32_t i32;
  std::uint16_t u16;
  std::int16_t i16;
  std::uint8_t u8;
  std::int8_t i8;
  IpConfigRecord ip;
  VlanRecord vlan;
  DynVlanRecord dyn;
  IpConfigV6Record ip6;
  VlanV6Record vlan6;
  DynVlanV6Record dyn6;
  AccMasterRecord acc;
  NodeUpgradeRecord upgrade;
  NodeRebootRecord reboot;
  // The last non-fixed IPv6 modify that passed validation left its prefix field empty: the
  // compare step then keeps the stored prefix.
  bool dyn6_prefix_empty;
};

// The detached worker threads that the row actions start (the reboot, the upgrade), counted so
// that a test can wait until every one has ended. Their count outlives the database: a worker
// that ends after it still finds it.
class WorkerThreads {
 public:
  using Starter = std::function<bool(const std::string& name, std::function<void()> fn)>;

  WorkerThreads();
  // Starts a detached worker thread with normal scheduling. False when it could not be started.
  bool start(const std::string& name, std::function<void()> fn);
  // Replaces how worker threads are created (tests make a creation fail); an empty function
  // restores the normal start. The replacement returns false for a thread it did not start.
  void set_starter(Starter starter);
  // Waits (bounded, real time) until no worker thread started here is running.
  bool wait_idle(int timeout_ms);

 private:
  struct Count;
  std::shared_ptr<Count> count_;
};

class Database {
 public:
  // Every store at its initial contents, the state as at process start, nothing bound.
  explicit Database(DatabaseEnv env = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  DaemonState state;
  VlanMarks marks;
  ParsedValues parsed{};
  CallbackRegistry callbacks;
  WorkerThreads workers;

  // First byte of a row's store, or nullptr for a row without one.
  void* store(const ParamDescriptor& row);
  const void* store(const ParamDescriptor& row) const;

  // The eth0 address (DatabaseEnv::eth0_addr, or the interface query).
  std::uint32_t eth0_addr() const;

 private:
  DatabaseEnv env_;
  std::unique_ptr<detail::ParamStores, detail::ParamStoresDeleter> stores_;
};

}  // namespace paramdb
