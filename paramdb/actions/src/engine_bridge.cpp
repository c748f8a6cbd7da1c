/*
 * Links parameter rows to the engine behind the rcom calls. An action widens the row's new value
 * to 32 bits and sends it as an engine item with two indexes, while a read fetches an item and
 * prints it as a decimal number into the caller's buffer. The rcom calls here run under the one
 * mutex in the database state. Actions that change a connector send several items under a single
 * hold of that lock and copy the side effects into the other rows, so the database keeps step with
 * what the engine was told.
 */
#include "paramdb/engine_bridge.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

#include "korv_ccom.h"
#include "korv_rcom.h"
#include "paramdb/callbacks.h"
#include "paramdb/daemon_state.h"
#include "paramdb/db_bindings.h"
#include "paramdb/descriptor.h"
#include "paramdb/detail/internal.h"

namespace paramdb {

namespace {

// Rows read or written besides the one acted on.
constexpr std::uint16_t kTodSourceId = 1053;  // shared with 2024 "RTE TOD Source"
constexpr std::uint16_t kIoConfigId = 2004;
constexpr std::uint16_t kInputStateId = 2006;
constexpr std::uint16_t kInputSsmId = 2009;
constexpr std::uint16_t kInputPqlId = 2011;
constexpr std::uint16_t kOutputStateId = 2013;
constexpr std::uint16_t kLoopStateId = 2025;

// Engine items.
constexpr std::int16_t kItemTodSource = 9;
constexpr std::int16_t kItemActiveInput = 12;
constexpr std::int16_t kItemRefCriteria = 13;
constexpr std::int16_t kItemIoConfig = 15;
constexpr std::int16_t kItemCurrentInputPql = 22;
constexpr std::int16_t kItemOutputState = 23;
constexpr std::int16_t kItemAdc = 33;
constexpr std::int16_t kItemMaxHoldover = 36;
constexpr std::int16_t kItemCommand = 38;
constexpr std::int16_t kItemOutputTest = 40;
constexpr std::int16_t kItemPhaseCount = 43;
constexpr std::int16_t kItemCardStatus = 45;
constexpr std::int16_t kItemPhaseCondition = 46;
constexpr std::int16_t kItemInputPriority = 49;
constexpr std::int16_t kItemInputState = 50;

constexpr std::uint32_t kCommandJam = 1;
constexpr std::uint32_t kCommandRefresh = 4;

// The satellite receiver's data: link port 32, 12 bytes.
constexpr int kGpsLinkPort = 32;
constexpr unsigned kGpsDataBytes = 12;

// The management card's reference daemon and the message that carries the reference criteria.
constexpr std::uint8_t kImcCard = 0;
constexpr std::uint8_t kRefDaemon = 9;
constexpr std::uint8_t kShortServiceCriteria = 16;
constexpr std::uint8_t kShortServiceLength = 4;

// Serves both as the raw count that means no measurement and as the answer given when no phase
// error can be reported.
constexpr std::int32_t kNoPhaseError = std::numeric_limits<std::int32_t>::max();
constexpr double kPhaseScale = 48.83;

// Holds the engine lock for its lifetime, when it could be taken.
class EngineLock {
 public:
  // A lock that cannot be taken leaves held() false instead of throwing, so each user has to test
  // held() before calling the engine. The mutex is not recursive: code that already holds an
  // EngineLock must call rcom_* directly, because engine_set and engine_get would lock it a second
  // time.
  explicit EngineLock(Database& db) : lock_(db.state.rcom_mutex, std::defer_lock) {
    try {
      lock_.lock();
    } catch (const std::system_error&) {
    }
  }
  bool held() const { return lock_.owns_lock(); }

 private:
  std::unique_lock<std::mutex> lock_;
};

std::int16_t idx(std::uint16_t i) { return static_cast<std::int16_t>(i); }

// One engine SET, or GET, under the lock of its own; -1 when the lock cannot be taken.
int engine_set(Database& db, std::int16_t item, std::int16_t i1, std::int16_t i2, std::uint32_t v) {
  // The lock is released on return, so two calls in a row are not one atomic step. Actions that
  // need several sets to stay together take their own EngineLock.
  EngineLock lock(db);
  return lock.held() ? rcom_set_value(item, i1, i2, v) : -1;
}
int engine_get(Database& db, std::int16_t item, std::int16_t i1, std::int16_t i2, std::uint32_t* v) {
  EngineLock lock(db);
  return lock.held() ? rcom_get_value(item, i1, i2, v) : -1;
}

// Negative engine codes pass through unchanged and anything else becomes 0, so 3 gives 0 and -2
// stays -2.
int action_result(int engine_result) { return engine_result < 0 ? engine_result : 0; }

// The value of a row's type, widened to the engine's 32-bit word.
std::uint32_t widened(std::uint16_t id, const void* value) {
  // The row's type decides how many bytes are read from value; an unknown id is read as a 32-bit
  // word, so value must then point to four bytes. Signed types are sign-extended: an int8 of -5
  // becomes 0xFFFFFFFB, which the engine can read back as -5.
  const ParamDescriptor* row = find_param(id);
  switch (row != nullptr ? row->type : ISTATE_PARAM_UINT32) {
    case ISTATE_PARAM_UINT8:
      return *static_cast<const std::uint8_t*>(value);
    case ISTATE_PARAM_INT8:
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(*static_cast<const std::int8_t*>(value)));
    case ISTATE_PARAM_UINT16:
      return *static_cast<const std::uint16_t*>(value);
    case ISTATE_PARAM_INT16:
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(*static_cast<const std::int16_t*>(value)));
    case ISTATE_PARAM_INT32:
      return static_cast<std::uint32_t>(*static_cast<const std::int32_t*>(value));
    default:
      return *static_cast<const std::uint32_t*>(value);
  }
}

// Reads element (ind1, 0, 0) of a row from the database without asking the engine and without
// taking the engine lock. A missing row or element gives 0, which callers cannot tell from a
// stored 0.
std::int64_t stored(Database& db, std::uint16_t id, std::uint16_t ind1) {
  const ParamDescriptor* row = find_param(id);
  if (row == nullptr) {
    return 0;
  }
  const void* p = param_element(db, *row, ind1, 0, 0);
  if (p == nullptr) {
    return 0;
  }
  // One-byte elements are read as such and every other size as an unsigned 32-bit word, so this
  // suits only rows of one or four bytes.
  return param_element_size(*row) == 1 ? *static_cast<const std::uint8_t*>(p) : *static_cast<const std::uint32_t*>(p);
}

// Companion rows are written straight into their stores, under the engine lock the caller holds.
void store_companion(Database& db, std::uint16_t id, std::uint16_t ind1, std::uint32_t v) {
  // Writing through the pointer does not run the companion row's own action, which would try to
  // take the lock the caller already holds. When there is no such element the store is skipped
  // silently, although the engine has been set.
  if (std::uint32_t* p = param_element_as<std::uint32_t>(db, id, ind1, 0, 0); p != nullptr) {
    *p = v;
  }
}

// The buffer behind out must hold kParamGetterOutSize bytes; longer text would be cut to fit.
int answer(char* out, long v) {
  std::snprintf(out, kParamGetterOutSize, "%ld", v);
  return 0;
}

// A read of one engine item at the request's indexes, answered as a signed number.
int read_item(Database& db, std::int16_t item, std::uint16_t ind1, std::uint16_t ind2, char* out,
              const char* trace_name, bool trace_indexes) {
  // Starting from 0 gives the trace a defined value even when the lock was not taken and nothing
  // was fetched.
  std::uint32_t v = 0;
  const int ret = engine_get(db, item, idx(ind1), idx(ind2), &v);
  if (trace_indexes) {
    debug_print(db, "%s: rte_id= %d ind1= %d ind2= %d ret= %d val= %d\n", trace_name, item, idx(ind1), idx(ind2), ret,
                static_cast<std::int32_t>(v));
  } else {
    debug_print(db, "%s: ret= %d val= %d\n", trace_name, ret, static_cast<std::int32_t>(v));
  }
  // On failure the engine's code is returned and out is left untouched.
  if (ret < 0) {
    return ret;
  }
  // The cast restores the sign, so a word of 0xFFFFFFFF is answered as "-1".
  return answer(out, static_cast<std::int32_t>(v));
}

}  // namespace

int istate_act_rte_common(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t id, const void* value) {
  // These ids succeed without an engine call. The range test also keeps the table index below
  // within 0 to 38; id 2004, for example, looks up entry 4.
  if (id == 2001 || id == 2018 || id == 2020 || id == 2022 || id < 2000 || id > 2038) {
    return 0;
  }
  const std::int16_t item = static_cast<std::int16_t>(rte_param_map[id - 2000]);
  const std::uint32_t v = widened(id, value);
  const int ret = engine_set(db, item, idx(ind1), idx(ind2), v);
  debug_print(db, "istate_act_rte_common: id= %d rteid= %d ind1= %d ind2= %d val= %ld ret= %d\n", id, item, idx(ind1),
              idx(ind2), static_cast<long>(v), ret);
  return action_result(ret);
}

int istate_act_rte_input_priority(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t id,
                                  const void* value) {
  return action_result(engine_set(db, kItemInputPriority, idx(ind1), idx(ind2), widened(id, value)));
}

int istate_act_rte_tod_source(Database& db, std::uint16_t, std::uint16_t, std::uint16_t id, const void* value) {
  // The request's indexes are ignored, as the engine item is set at 0, 0 whichever row brought the
  // value.
  const std::uint32_t v = widened(id, value);
  const int ret = engine_set(db, kItemTodSource, 0, 0, v);
  debug_print(db, "istate_act_rte_tod_source: id= %d val = %d ret= %d\n", id, static_cast<int>(v), ret);
  return action_result(ret);
}

int istate_act_gps_rgp_data(Database& db, std::uint16_t, std::uint16_t, std::uint16_t, const void* value) {
  std::uint8_t data[kGpsDataBytes];
  // Exactly 12 bytes are copied whatever the row's type, so value must point to at least that
  // many.
  std::memcpy(data, value, sizeof data);
  EngineLock lock(db);
  // This is a message and not an item SET, so it cannot go through engine_set and takes the lock
  // itself.
  return action_result(lock.held() ? rcom_send_msg(kGpsLinkPort, data, sizeof data) : -1);
}

int istate_act_jam_rte(Database& db, std::uint16_t, std::uint16_t, std::uint16_t, const void*) {
  // The value written to the row is not looked at: the SET itself triggers the command, and the
  // refresh action uses the same item with another code.
  const int ret = engine_set(db, kItemCommand, 0, 0, kCommandJam);
  debug_print(db, "istate_act_jam_rte: ret= %d\n", ret);
  return action_result(ret);
}

int istate_act_rte_refresh_events(Database& db, std::uint16_t, std::uint16_t, std::uint16_t, const void*) {
  return action_result(engine_set(db, kItemCommand, 0, 0, kCommandRefresh));
}

int istate_act_ref_criteria(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t id, const void* value) {
  const std::uint32_t v = widened(id, value);
  // engine_set has released the lock by the time the message is forwarded, so waiting for the
  // acknowledgement does not hold up other engine calls.
  const int ret = engine_set(db, kItemRefCriteria, idx(ind1), idx(ind2), v);
  // The management card's reference daemon hears the criteria whatever the engine answered.
  const std::uint8_t msg[kShortServiceLength] = {kShortServiceCriteria, kShortServiceLength,
                                                 static_cast<std::uint8_t>(v & 0xFF), 0};
  // Starts as a failure code, so a reply that never fills it in cannot pass for success.
  std::uint8_t far_result = 0xFF;
  const int fwd = ccom_forward_ack(kImcCard, kRefDaemon, msg, sizeof msg, &far_result);
  // The action succeeds only if the engine took the value, the forward worked and the far side
  // answered 0. A failure of one does not undo the other.
  return ret < 0 || fwd != 0 || far_result != 0 ? -1 : 0;
}

int istate_act_rte_io_config(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t id,
                             const void* value) {
  const std::uint32_t v = widened(id, value);
  // One lock covers the sets and the companion stores, so no other holder of the lock sees the
  // connector half switched.
  EngineLock lock(db);
  if (!lock.held()) {
    return -1;
  }
  const int ret = rcom_set_value(kItemIoConfig, idx(ind1), idx(ind2), v);
  // Connector k is shared by output k and input k + 3, so giving it one direction turns the other
  // side off. With ind1 = 1 and v = 1, input 4 is switched off and element 4 of row 2006 becomes
  // 0. Any value other than 0 or 1 only sets the item.
  if (v == 0) {
    // An input: output k goes off.
    (void)rcom_set_value(kItemOutputState, idx(ind1), 0, 0);
    store_companion(db, kOutputStateId, ind1, 0);
  } else if (v == 1) {
    // An output: input k + 3 goes off.
    (void)rcom_set_value(kItemInputState, idx(ind1 + 3), 0, 0);
    store_companion(db, kInputStateId, static_cast<std::uint16_t>(ind1 + 3), 0);
  }
  // Only the requested SET decides the result. The companion steps run even if it failed, and
  // their own results are dropped.
  return action_result(ret);
}

int istate_act_rte_input_state(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t id,
                               const void* value) {
  const std::uint32_t v = widened(id, value);
  EngineLock lock(db);
  if (!lock.held()) {
    return -1;
  }
  const int ret = rcom_set_value(kItemInputState, idx(ind1), idx(ind2), v);
  // Inputs 3 and 4 share connectors 0 and 1 with the outputs: input 4 gives k = 1, so connector 1
  // becomes an input and output 1 goes off. Switching an input off, or switching on any other
  // input, leaves the connectors alone.
  if (v == 1 && (ind1 == 3 || ind1 == 4)) {
    // Input 3 or 4 on: its connector becomes an input, and its output goes off.
    const std::uint16_t k = static_cast<std::uint16_t>(ind1 - 3);
    (void)rcom_set_value(kItemIoConfig, idx(k), 0, 0);
    (void)rcom_set_value(kItemOutputState, idx(k), 0, 0);
    store_companion(db, kIoConfigId, k, 0);
    store_companion(db, kOutputStateId, k, 0);
  }
  return action_result(ret);
}

int istate_act_rte_output_state(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t id,
                                const void* value) {
  const std::uint32_t v = widened(id, value);
  EngineLock lock(db);
  if (!lock.held()) {
    return -1;
  }
  const int ret = rcom_set_value(kItemOutputState, idx(ind1), idx(ind2), v);
  // Mirror of the input case: output 0 switched on makes connector 0 an output and turns input 3
  // off, in the engine and in the rows. Switching an output off does not turn the connector back
  // into an input.
  if (v == 1 && (ind1 == 0 || ind1 == 1)) {
    // Output 0 or 1 on: its connector becomes an output, and its input goes off.
    (void)rcom_set_value(kItemIoConfig, idx(ind1), 0, 1);
    (void)rcom_set_value(kItemInputState, idx(ind1 + 3), 0, 0);
    store_companion(db, kIoConfigId, ind1, 1);
    store_companion(db, kInputStateId, static_cast<std::uint16_t>(ind1 + 3), 0);
  }
  return action_result(ret);
}

int istate_read_curr_inp_pql_value(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, char* out) {
  // With a stored 0 in row 2009 the answer comes from row 2011, without an engine call. That row
  // is read three elements further on, so ind1 = 0 takes element 3. Any other stored value asks
  // the engine at the request's own indexes.
  if (stored(db, kInputSsmId, ind1) == 0) {
    return answer(out, static_cast<long>(stored(db, kInputPqlId, static_cast<std::uint16_t>(ind1 + 3))));
  }
  return read_item(db, kItemCurrentInputPql, ind1, ind2, out, "istate_read_curr_inp_pql_value", true);
}

int istate_read_out_test(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, char* out) {
  return read_item(db, kItemOutputTest, ind1, ind2, out, "istate_read_out_test", false);
}

int istate_read_rte_adc(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, char* out) {
  return read_item(db, kItemAdc, ind1, ind2, out, "istate_read_rte_adc", false);
}

int istate_read_max_holdover_time(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, char* out) {
  return read_item(db, kItemMaxHoldover, ind1, ind2, out, "istate_read_max_holdover_time", false);
}

int istate_read_rte_card_status(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, char* out) {
  return read_item(db, kItemCardStatus, ind1, ind2, out, "istate_read_rte_card_status", true);
}

int istate_read_rte_active_input(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, char* out) {
  return read_item(db, kItemActiveInput, ind1, ind2, out, "istate_read_rte_active_input", true);
}

// Moves the raw count one step toward zero, scales it and drops the fraction. A raw 3 becomes 2 *
// 48.83 = 97.66 and gives 97, -3 gives -97, and -1, 0 and 1 all give 0.
std::int32_t rte_phase_error_value(std::int32_t raw) {
  // The marker must be caught before the arithmetic, which would otherwise treat it as a real
  // count.
  if (raw == kNoPhaseError) {
    return raw;
  }
  const std::int32_t moved = raw > 0 ? raw - 1 : raw < 0 ? raw + 1 : 0;
  const double scaled = std::trunc(static_cast<double>(moved) * kPhaseScale);
  // Converting a double outside the int32 range is undefined in C++, so large results are clamped
  // first; this starts at counts of roughly 44 million either way.
  if (scaled >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (scaled <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(scaled);
}

int istate_read_rte_phase_error(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, char* out) {
  std::uint32_t condition = 0;
  // Any failed engine read here returns -1, not the engine's own code as read_item does.
  if (engine_get(db, kItemPhaseCondition, idx(ind1), idx(ind2), &condition) < 0) {
    return -1;
  }
  const std::int64_t loop = stored(db, kLoopStateId, 0);
  // A count is fetched only when the stored TOD source is 0, the engine reports condition 0 and
  // the stored loop state is 3 or 4. Otherwise the read still succeeds and answers 2147483647. A
  // missing loop row reads as 0 and so ends here too.
  if (stored(db, kTodSourceId, 0) != 0 || condition != 0 || (loop != 3 && loop != 4)) {
    return answer(out, kNoPhaseError);
  }
  std::uint32_t raw = 0;
  // The condition was read at the request's indexes, but the count is always taken at 0, 0.
  if (engine_get(db, kItemPhaseCount, 0, 0, &raw) < 0) {
    return -1;
  }
  return answer(out, rte_phase_error_value(static_cast<std::int32_t>(raw)));
}

int register_engine_bridge(Database& db) {
  // The table names the connector and priority actions without their "rte_".
  static constexpr DbActBinding kActions[] = {
      {"istate_act_rte_common", istate_act_rte_common},
      {"istate_act_input_priority", istate_act_rte_input_priority},
      {"istate_act_rte_tod_source", istate_act_rte_tod_source},
      {"istate_act_gps_rgp_data", istate_act_gps_rgp_data},
      {"istate_act_jam_rte", istate_act_jam_rte},
      {"istate_act_rte_refresh_events", istate_act_rte_refresh_events},
      {"istate_act_ref_criteria", istate_act_ref_criteria},
      {"istate_act_io_config", istate_act_rte_io_config},
      {"istate_act_input_state", istate_act_rte_input_state},
      {"istate_act_output_state", istate_act_rte_output_state},
  };
  static constexpr DbGetBinding kReads[] = {
      {"istate_read_curr_inp_pql_value", istate_read_curr_inp_pql_value},
      {"istate_read_out_test", istate_read_out_test},
      {"istate_read_rte_adc", istate_read_rte_adc},
      {"istate_read_max_holdover_time", istate_read_max_holdover_time},
      {"istate_read_rte_card_status", istate_read_rte_card_status},
      {"istate_read_rte_active_input", istate_read_rte_active_input},
      {"istate_read_rte_phase_error", istate_read_rte_phase_error},
  };
  const int actions = register_db_actions(db, kActions);
  // The getters are registered even if the actions failed. A getter failure gives -1; otherwise
  // the result of registering the actions is returned.
  return register_db_getters(db, kReads) != 0 ? -1 : actions;
}

}  // namespace paramdb
