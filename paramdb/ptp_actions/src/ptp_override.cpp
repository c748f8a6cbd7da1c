// The clock-quality override of a grandmaster port: for each of the six system modes (the slots)
// the management card configures the announced clock quality and switches its replacement on or
// off. The actions push the changed slot, or the six on/off bytes, into the port's daemon; the
// report shows one slot's configured values (not what the daemon applies).
//
// The values are stored per port and slot under card index 0, the same for both cards, so the
// card guard is applied with card index 0: without card redundancy only IOC1 tells its daemons.
#include <array>
#include <cstdint>

#include "korv_ptp.h"
#include "paramdb/daemon_action_guards.h"
#include "paramdb/report_file.h"
#include "platform/log.h"
#include "ptp_actions_internal.h"

namespace paramdb::ptpacts {

namespace {

using Ctx = Context;
using U16 = std::uint16_t;

// Turns a change of one override value into a request to the port's daemon, and writes one slot's
// stored values as a text report. An action runs before its new value is stored, so it reads the
// stored values and lays the new one over them before calling the library. One table ties each
// field to its parameter id and action name, and the record building, the logs and the bindings
// all use it. A call stopped by a guard or a slot out of range returns 0, while a refusing daemon
// is logged and gives -1.
constexpr U16 kOverrideCard = 0;

// The slot's fields, in record order.
enum class Field { kClass, kAccuracy, kVariance, kTimeSource, kFreqTraceable, kTimeTraceable, kTimescale, kUtcValid };
struct FieldRow {
  U16 id;
  Field field;
  const char* action;
};
// The index of a row here is the template argument of its field action, so rows and bindings must
// be reordered together. A further field needs a row, a case in put_field and a binding.
constexpr std::array<FieldRow, 8> kFieldRows = {{
    {1200, Field::kClass, "istate_act_ptp_ovrd_clockclass"},
    {1201, Field::kAccuracy, "istate_act_ptp_ovrd_clockaccuracy"},
    {1202, Field::kVariance, "istate_act_ptp_ovrd_logvariance"},
    {1203, Field::kTimeSource, "istate_act_ptp_ovrd_timesource"},
    {1204, Field::kFreqTraceable, "istate_act_ptp_ovrd_freqtraceable"},
    {1205, Field::kTimeTraceable, "istate_act_ptp_ovrd_timetraceable"},
    {1206, Field::kTimescale, "istate_act_ptp_ovrd_timescale"},
    {1207, Field::kUtcValid, "istate_act_ptp_ovrd_utcoffsetvalid"},
}};

// Only the variance keeps all 16 bits, such as 0x4E20; the other fields take the low byte.
void put_field(ClockOverrideParams& p, Field f, std::uint16_t v) {
  const auto b = static_cast<std::uint8_t>(v);
  switch (f) {
    case Field::kClass:
      p.clockClass = b;
      break;
    case Field::kAccuracy:
      p.clockAccuracy = b;
      break;
    case Field::kVariance:
      p.offsetScaledLogVariance = v;
      break;
    case Field::kTimeSource:
      p.timeSource = b;
      break;
    case Field::kFreqTraceable:
      p.frequencyTraceable = b;
      break;
    case Field::kTimeTraceable:
      p.timeTraceable = b;
      break;
    case Field::kTimescale:
      p.ptpTimescale = b;
      break;
    case Field::kUtcValid:
      p.currentUtcOffsetValid = b;
      break;
  }
}

// The record of [port][slot] from the stored values.
ClockOverrideParams gather_override_record(Ctx& c, U16 port, U16 slot) {
  ClockOverrideParams p{};
  for (const FieldRow& f : kFieldRows) {
    // The type asked for must match the row's stored type: a mismatch yields no element, and
    // stored() then returns 0 without any error.
    const std::uint16_t v = f.field == Field::kVariance ? stored<std::uint16_t>(c.db, f.id, kOverrideCard, port, slot)
                                                        : stored<std::uint8_t>(c.db, f.id, kOverrideCard, port, slot);
    put_field(p, f.field, v);
  }
  return p;
}

// Fails for a port with another service, during a restore and for port 1 of a bonded card. Callers
// answer that with 0, not an error, so the value is still stored.
bool override_guards_pass(Ctx& c, U16 port) {
  return standard_guards_pass(c.db, kOverrideCard, port, kServicePtpGrandmaster);
}

// On a bonded card the log says "bond" in place of a port number, because one daemon stands for
// both ports.
void log_failure(Ctx& c, const char* action, U16 port) {
  if (card_ports_bonded(c.db, kOverrideCard)) {
    plat::log_msg(plat::kLogLocal4Debug, "%s, bond, failed", action);
  } else {
    plat::log_msg(plat::kLogLocal4Debug, "%s, %d, failed", action, port);
  }
}

int istate_act_ptp_ovrd_state(Ctx& c, U16, U16 port, U16 slot, const void* v) {
  // The slot test also protects the write to states[slot] below, which has room for six bytes.
  if (!override_guards_pass(c, port) || slot >= kOverrideSlots) {
    return 0;
  }
  // The new byte is stored by the dispatcher after the action; the others go as stored.
  std::uint8_t states[kOverrideSlots];
  for (U16 s = 0; s < kOverrideSlots; ++s) {
    states[s] = stored<std::uint8_t>(c.db, kOverrideStateId, kOverrideCard, port, s);
  }
  // With slot 1 stored as on and slot 3 being switched on, the daemon gets 00 01 00 01 00 00.
  states[slot] = value_of<std::uint8_t>(v);
  if (PTP_setClockOverrideState(api_port_number(c.db, kOverrideCard, port), states) != 0) {
    log_failure(c, "istate_act_ptp_ovrd_state", port);
    return -1;
  }
  return 0;
}

// One instance exists per row of kFieldRows. The daemon takes a slot's whole record, so the seven
// unchanged fields are sent along from the store.
template <std::size_t I>
int istate_act_ptp_ovrd_field(Ctx& c, U16, U16 port, U16 slot, const void* v) {
  const FieldRow& f = kFieldRows[I];
  if (slot >= kOverrideSlots) {
    return 0;
  }
  ClockOverrideParams p = gather_override_record(c, port, slot);
  // The value behind the pointer is two bytes wide for the variance and one byte for the rest, so
  // the read must follow the field; a 16-bit read of a one-byte value would run past it.
  put_field(p, f.field, f.field == Field::kVariance ? value_of<std::uint16_t>(v) : value_of<std::uint8_t>(v));
  // The guards may come this late because building the record only reads the database.
  if (!override_guards_pass(c, port)) {
    return 0;
  }
  if (PTP_setClockOverrideParam(api_port_number(c.db, kOverrideCard, port), slot, &p) != 0) {
    log_failure(c, f.action, port);
    return -1;
  }
  return 0;
}

// clang-format off
constexpr std::array<const char*, 18> kAccuracyTexts = {
    "within 25ns", "within 100ns", "within 250ns", "within 1us", "within 2.5us", "within 10us",
    "within 25us", "within 100us", "within 250us", "within 1ms", "within 2.5ms", "within 10ms",
    "within 25ms", "within 100ms", "within 250ms", "within 1s", "within 10s", "beyond 10s"};
// clang-format on
constexpr std::uint8_t kFirstAccuracy = 0x20;

// The 18 texts cover codes 0x20 to 0x31: 0x21 gives index 1, "within 100ns", and 0xFE falls
// outside and gives "unknown".
const char* accuracy_text(std::uint8_t code) {
  return code >= kFirstAccuracy && code < kFirstAccuracy + kAccuracyTexts.size() ? kAccuracyTexts[code - kFirstAccuracy]
                                                                                 : "unknown";
}

struct TimeSourceName {
  std::uint8_t code;
  const char* name;
};
// The codes have gaps, so the table is searched by code and not indexed.
constexpr TimeSourceName kTimeSources[] = {
    {0x10, "ATOMIC_CLOCK"},     {0x20, "GNSS"},  {0x30, "TERRESTRIAL_RADIO"},
    {0x39, "SERIAL_TIME_CODE"}, {0x40, "PTP"},   {0x50, "NTP"},
    {0x60, "HAND_SET"},         {0x90, "OTHER"}, {0xA0, "INTERNAL_OSCILLATOR"},
};

const char* time_source_name(std::uint8_t code) {
  for (const TimeSourceName& t : kTimeSources) {
    if (t.code == code) {
      return t.name;
    }
  }
  return "UNKNOWN";
}

const char* flag_text(std::uint8_t v) { return v != 0 ? "true" : "false"; }

}  // namespace

// The number after "ioc" in the file name is the port index, and the last one is the rotating
// digit: port 1 with digit 1 gives /tmp/.ioc1_ovrd1. The card argument is ignored, as both cards
// share the values.
int istate_read_ptp_ovrd_current_config(Ctx& c, U16, U16 port, U16 slot, char* out) {
  ReportFile f(report_path("/tmp/.ioc%d_ovrd%d", port, c.report_counter.value()));
  // Leaving before finish() keeps the digit, so the next report tries the same name again.
  if (!f.ok()) {
    return -1;
  }
  const ClockOverrideParams p = gather_override_record(c, port, slot);
  const std::uint8_t state = stored<std::uint8_t>(c.db, kOverrideStateId, kOverrideCard, port, slot);
  f.print("state                : %s\n", state != 0 ? "enable" : "disable");
  f.print("clock-class          : %d\n", p.clockClass);
  f.print("clock-accuracy       : 0x%02x, %s\n", p.clockAccuracy, accuracy_text(p.clockAccuracy));
  f.print("log-variance         : 0x%04x\n", p.offsetScaledLogVariance);
  f.print("time-source          : 0x%02x, %s\n", p.timeSource, time_source_name(p.timeSource));
  f.print("freq-traceable       : %s\n", flag_text(p.frequencyTraceable));
  f.print("time-traceable       : %s\n", flag_text(p.timeTraceable));
  f.print("ptp-timescale        : %s\n", flag_text(p.ptpTimescale));
  f.print("utc-offset-valid     : %s\n", flag_text(p.currentUtcOffsetValid));
  // On success the caller gets the path in out and the counter moves on; after digit 9 it returns
  // to 0, so the eleventh report overwrites the first one of that port.
  return f.finish(out, &c.report_counter);
}

namespace {

// Names come from kFieldRows, which keeps the bound name and the logged name the same.
constexpr ActBinding kOverrideBindings[] = {
    {"istate_act_ptp_ovrd_state", istate_act_ptp_ovrd_state}, {kFieldRows[0].action, istate_act_ptp_ovrd_field<0>},
    {kFieldRows[1].action, istate_act_ptp_ovrd_field<1>},     {kFieldRows[2].action, istate_act_ptp_ovrd_field<2>},
    {kFieldRows[3].action, istate_act_ptp_ovrd_field<3>},     {kFieldRows[4].action, istate_act_ptp_ovrd_field<4>},
    {kFieldRows[5].action, istate_act_ptp_ovrd_field<5>},     {kFieldRows[6].action, istate_act_ptp_ovrd_field<6>},
    {kFieldRows[7].action, istate_act_ptp_ovrd_field<7>},
};

}  // namespace

// The table has static storage, so the returned span stays valid.
std::span<const ActBinding> override_action_bindings() { return kOverrideBindings; }

}  // namespace paramdb::ptpacts
