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
#include <optional>
#include <string>
#include <vector>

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

// The store of a stored row as a SET will leave it, published while the row's action runs. The
// dispatcher stores a value only once its action has succeeded, and actions that need the old
// value read it from the store; a protocol daemon that the action starts or calls may meanwhile
// read its start-up values from paramd, and those reads, answered beside the action (server.h),
// see the row's store as the SET will leave it (PendingSetView, below), as they would had
// they waited for the SET. Written by the dispatcher and copied by those readers under db_mutex.
struct PendingSet {
  const ParamDescriptor* row = nullptr;  // the row being set; nullptr while none is published
  std::size_t element_size = 0;
  std::vector<std::uint8_t> after;     // the whole store with the value written
  std::vector<std::uint32_t> changed;  // the elements the write changes
};

class Database;

// While it lasts, the calling thread sees `bytes` (as long as the store) as the store of every row
// of `slot` of db: Database::store answers it instead of the database's own store. Every other
// thread still sees the database's own. One view per thread at a time.
class ScopedStoreView {
 public:
  ScopedStoreView(const Database& db, StoreSlot slot, std::uint8_t* bytes);
  ~ScopedStoreView();
  ScopedStoreView(const ScopedStoreView&) = delete;
  ScopedStoreView& operator=(const ScopedStoreView&) = delete;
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
  PendingSet pending_set;

  // First byte of a row's store, or nullptr for a row without one (the calling thread's
  // ScopedStoreView of it, when it has one).
  void* store(const ParamDescriptor& row);
  const void* store(const ParamDescriptor& row) const;

  // The eth0 address (DatabaseEnv::eth0_addr, or the interface query).
  std::uint32_t eth0_addr() const;

 private:
  DatabaseEnv env_;
  std::unique_ptr<detail::ParamStores, detail::ParamStoresDeleter> stores_;
};

// Publishes in db.pending_set the row's store as write_param_value(value) will leave it; the
// database's own store stays as it is. Call with db_mutex held, on the dispatcher's thread, before
// the row's action runs.
void publish_pending_set(Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2,
                         std::uint16_t ind3, const void* value);
// Withdraws it (nothing when none is published). Call with db_mutex held.
void withdraw_pending_set(Database& db);

// The view of a reader answered beside a SET's action: while it lasts, the calling thread sees the
// published row's store as the SET will leave it (the database's own store with the elements the
// SET changes replaced by their new contents) and every other store as it is. No view when no SET
// is published. Takes db_mutex while it copies.
class PendingSetView {
 public:
  explicit PendingSetView(Database& db);
  PendingSetView(const PendingSetView&) = delete;
  PendingSetView& operator=(const PendingSetView&) = delete;

 private:
  std::vector<std::uint8_t> bytes_;
  std::optional<ScopedStoreView> view_;
};

}  // namespace paramdb
