/*
 * Fills, updates and prints the PTP data sets of the clock and allocates its message buffers. The
 * default set takes values from the clock interface and then seeds the parent set, so it must be
 * initialised first. A sync exchange goes through updateOffset, which steers the clock and leaves
 * the master-to-slave delay in shared state; a delay exchange goes through updateDelay, which
 * combines that value with its own times and smooths the result in filterDelay. Exchange times and
 * filter state exist once per process, not once per data set.
 */
#include "ptpstack/data_sets.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "data_sets_state.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"

namespace ptp2::detail {
namespace {
CurrentDsTimes times{{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
DelayFilterState filter{};
}  // namespace

CurrentDsTimes& currentDsTimes() { return times; }
DelayFilterState& delayFilterState() { return filter; }

}  // namespace ptp2::detail

namespace {

constexpr std::uint32_t kCurrentDsTrace = PTP2_DEBUG_INFO | PTP2_DEBUG_CURRENT_DS;  // 0x40002000
// Base width of the filter's acceptance window. It is doubled for each counted rejection, up to
// 800 us at a count of 4.
constexpr std::int64_t kDelayWindowNs = 50000;                                      // 50 us
constexpr std::int64_t kNsPerSecond = 1000000000;

const char* yes_no(std::uint8_t flag) { return flag != 0 ? "TRUE" : "FALSE"; }

void print_identity(const std::uint8_t* identity) {
  for (int i = 0; i < 8; ++i) {
    std::printf("%X ", static_cast<unsigned>(identity[i]));
  }
}

// A TimeInterval in whole nanoseconds (arithmetic shift, as the filter reads it).
std::int64_t in_ns(std::int64_t interval) { return interval >> 16; }

// |x| of a TimeInterval; the one value without a positive counterpart stays the largest.
std::int64_t magnitude(std::int64_t x) {
  if (x == INT64_MIN) {
    return INT64_MAX;
  }
  return x < 0 ? -x : x;
}

// a - b without signed overflow (wrapping as the card's 64-bit arithmetic does).
std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

void print_time_line(const char* label, const PTP2_Time_T* t) {
  PTP2_DEBUG(kCurrentDsTrace, "%s", label);
  // PTP2_Time_T_print takes no trace mask, so the check has to be made here; otherwise the time
  // would appear without its label.
  if (PTP2_Debug_isEnabled(kCurrentDsTrace)) {
    PTP2_Time_T_print(t);
  }
}

}  // namespace

// Resets the whole set, then overlays clock properties and fixed defaults. It also reaches outside
// the set, because setting the domain passes 0 on to the clock interface.
void PTP2_DefaultDS_T_init(PTP2_DefaultDS_T* ds) {
  *ds = PTP2_DefaultDS_T{};
  ds->unicastNegotiation = 0;
  ds->twoStepFlag = PTP2_ClockItf_T_isTwoStep();
  PTP2_ClockItf_T_getClockIdentity(ds->clockIdentity);
  ds->numberPorts = PTP2_ClockItf_T_getNumberPorts();
  PTP2_ClockItf_T_getClockQuality(&ds->clockQuality.clockClass, &ds->clockQuality.clockAccuracy,
                                  &ds->clockQuality.offsetScaledLogVariance);
  ds->priority1 = 128;
  ds->priority2 = 128;
  PTP2_DefaultDS_T_setDomain(ds, 0);
  ds->slaveOnly = 0;
  ds->minLogInterval[PTP2_UNICAST_ANNOUNCE] = ptp2::boundClockItf().build().minAnnounceInterval;
  // Intervals are base-2 logarithms of seconds: -7 means 1/128 s, or up to 128 messages per
  // second.
  ds->minLogInterval[PTP2_UNICAST_SYNC] = -7;
  ds->minLogInterval[PTP2_UNICAST_DELAY_RESP] = -7;
  ds->announceReceiptTimeout = 10;
  for (std::uint32_t& d : ds->maxDuration) {
    d = 1000;
  }
  ds->maxClients = PTP2_ClockItf_T_getMaxClients();
  ds->maxMessageRate = 0x0FFFFFFF;
  ds->clientCount = 0;
  ds->messageRate = 0.0;
  ds->pauseState = -1;
}

// The domain lives both here and in the clock interface. Change it through this function, since
// writing domainNumber directly would leave the two different.
void PTP2_DefaultDS_T_setDomain(PTP2_DefaultDS_T* ds, std::uint8_t domain) {
  ds->domainNumber = domain;
  PTP2_ClockItf_T_setDomain(domain);
}

void PTP2_DefaultDS_T_clean(PTP2_DefaultDS_T*) {}

void PTP2_DefaultDS_T_print(const PTP2_DefaultDS_T* ds) {
  std::printf("*** Default data set ***\n{\n");
  std::printf(" Two step clock: %s\n", yes_no(ds->twoStepFlag));
  std::printf(" Clock identity: ");
  print_identity(ds->clockIdentity);
  std::printf("\n Number of ports: %d\n", static_cast<int>(ds->numberPorts));
  std::printf(" Clock quality:\n");
  std::printf("  Clock class: %d\n", static_cast<int>(ds->clockQuality.clockClass));
  std::printf("  Clock accuracy: 0x%x\n", static_cast<unsigned>(ds->clockQuality.clockAccuracy));
  std::printf("  Offset scaled log variance: %i\n", static_cast<int>(ds->clockQuality.offsetScaledLogVariance));
  std::printf(" Priority 1: %i\n", static_cast<int>(ds->priority1));
  std::printf(" Priority 2: %i\n", static_cast<int>(ds->priority2));
  std::printf(" Domain number: %i\n", static_cast<int>(ds->domainNumber));
  std::printf(" Slave only: %s\n}\n", yes_no(ds->slaveOnly));
}

// Besides the set itself this resets the shared exchange times, so initialising any current data
// set discards the times of the last sync. The delay filter keeps its samples and counters.
void PTP2_CurrentDS_T_init(PTP2_CurrentDS_T* ds) {
  ds->stepsRemoved = 0;
  ds->offsetFromMaster = 0;
  ds->meanPathDelay = 0;
  auto& t = ptp2::detail::currentDsTimes();
  for (PTP2_Time_T* v :
       {&t.masterTime, &t.previousMasterTime, &t.syncReceiveTime, &t.previousSyncReceiveTime, &t.masterToSlaveDelay}) {
    PTP2_Time_T_init(v);
  }
}

void PTP2_CurrentDS_T_clean(PTP2_CurrentDS_T*) {}

void PTP2_CurrentDS_T_print(const PTP2_CurrentDS_T* ds) {
  PTP2_Time_T t;
  std::printf("*** Current Data set ***\n{\n");
  std::printf(" Steps removed: %d\n", static_cast<int>(ds->stepsRemoved));
  std::printf(" Offset from master: ");
  PTP2_Time_T_fromTimeInterval(&t, &ds->offsetFromMaster);
  PTP2_Time_T_print(&t);
  std::printf(" Mean path delay: ");
  PTP2_Time_T_fromTimeInterval(&t, &ds->meanPathDelay);
  PTP2_Time_T_print(&t);
  std::printf("}\n");
}

// Works out how far the local clock is from the master. With t1 = 1000 ns, t2 = 1700 ns, a mean
// path delay of 500 ns and corrections of 100 ns in total, the master time at reception is 1600
// ns, the master-to-slave delay 600 ns and the offset 100 ns.
void PTP2_CurrentDS_T_updateOffset(PTP2_CurrentDS_T* ds, const PTP2_Time_T* t2, const PTP2_Time_T* t1,
                                   const std::int64_t* meanPathDelay, std::int64_t correction1,
                                   std::int64_t correction2, std::int8_t value) {
  auto& t = ptp2::detail::currentDsTimes();
  PTP2_Time_T corr;
  PTP2_Time_T delay;
  // Added as unsigned because signed overflow would be undefined behaviour; the sum wraps instead.
  std::int64_t sum =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(correction1) + static_cast<std::uint64_t>(correction2));
  PTP2_Time_T_fromTimeInterval(&corr, &sum);
  PTP2_Time_T_fromTimeInterval(&delay, meanPathDelay);

  // The old value must be saved before the next lines overwrite it: loop control gets both the
  // current and the previous pair of times.
  t.previousMasterTime = t.masterTime;
  PTP2_Time_T_add(&t.masterTime, &delay, &corr);
  PTP2_Time_T_add(&t.masterTime, &t.masterTime, t1);
  t.previousSyncReceiveTime = t.syncReceiveTime;
  t.syncReceiveTime = *t2;
  // Kept without taking off the mean path delay, because updateDelay needs the measured one-way
  // value, clock offset included.
  PTP2_Time_T_subtract(&t.masterToSlaveDelay, t2, t1);
  PTP2_Time_T_subtract(&t.masterToSlaveDelay, &t.masterToSlaveDelay, &corr);
  PTP2_Time_T offset;
  PTP2_Time_T_subtract(&offset, &t.masterToSlaveDelay, &delay);

  PTP2_Time_T output;
  PTP2_Time_T_init(&output);
  // A result of 0 means no adjustment. The shared times have already moved on by then, so the next
  // sync still compares against this one.
  if (PTP2_ClockItf_T_loopControl(&output, &offset, &t.masterTime, &t.previousMasterTime, &t.syncReceiveTime,
                                  &t.previousSyncReceiveTime) == 0) {
    return;  // the data set keeps its old offset
  }
  print_time_line("CURRENT DS: Offset: ", &offset);
  // The data set records the measured offset, while the clock is adjusted by the loop control
  // output.
  PTP2_Time_T_toTimeInterval(&offset, &ds->offsetFromMaster);
  print_time_line("CURRENT DS: Loop control out: ", &output);
  PTP2_ClockItf_T_adjustClock(&output, value);
}

// Averages the two directions so that the clock offset cancels out. If the last sync left 600 ns
// (500 ns path, 100 ns offset), then t3 = 2700 ns and t4 = 3100 ns give 400 ns the other way, and
// (400 + 600) / 2 = 500 ns. It relies on an earlier updateOffset; before one, the shared delay
// still has its initial value.
void PTP2_CurrentDS_T_updateDelay(PTP2_CurrentDS_T* ds, const PTP2_Time_T* t4, const PTP2_Time_T* t3,
                                  std::int64_t correction) {
  auto& t = ptp2::detail::currentDsTimes();
  PTP2_Time_T corr;
  PTP2_Time_T_fromTimeInterval(&corr, &correction);
  PTP2_Time_T d;
  PTP2_Time_T_subtract(&d, t4, t3);
  PTP2_Time_T_subtract(&d, &d, &corr);
  PTP2_Time_T_add(&d, &d, &t.masterToSlaveDelay);
  PTP2_Time_T_divide(&d, 2);
  std::int64_t delay;
  PTP2_Time_T_toTimeInterval(&d, &delay);
  // The mean path delay is both the old average and the output, which works because the filter
  // copies its inputs before it writes.
  PTP2_CurrentDS_T_filterDelay(&delay, &ds->meanPathDelay, &ds->meanPathDelay);
}

// Smooths path delays over five samples and holds back outliers. After the warm-up, a delay over
// one second leaves the average alone, one within the window enters the mean, and one outside it
// widens the window for the next call. Repeated rejections finally let the raw value through, so a
// lasting change of path is followed.
void PTP2_CurrentDS_T_filterDelay(const std::int64_t* newDelay, const std::int64_t* average, std::int64_t* out) {
  auto& f = ptp2::detail::delayFilterState();
  const std::int64_t fresh = *newDelay;
  const std::int64_t avg = *average;
  const std::int64_t a = magnitude(fresh);
  const std::int64_t a_ns = in_ns(a);

  // The first five calls fill all the slots, so later means never include an unused one.
  if (f.sampleCount < 5) {
    // Warm-up: the delay itself goes out, not an average.
    f.delaySamples[f.sampleCount] = a;
    ++f.sampleCount;
    *out = a;
    return;
  }
  // Exactly one second still passes. Such a gross outlier also sets the window back to 50 us,
  // dropping any widening gained so far.
  if (a_ns > kNsPerSecond) {
    f.rejectCount = 0;
    *out = avg;
    return;
  }
  const std::int64_t avg_ns = in_ns(avg);
  // The average can be negative after a raw delay was let through, so the difference may wrap and
  // its magnitude is taken separately.
  const std::int64_t diff_ns = in_ns(magnitude(wrapping_sub(avg, a)));
  if (PTP2_Debug_isEnabled(kCurrentDsTrace)) {
    std::printf("CURRENT DS: Current average delay: %" PRId64 "ns\n", avg_ns);
    std::printf("CURRENT DS: Current delay: %" PRId64 "ns\n", a_ns);
    std::printf("CURRENT DS: Current difference: %" PRId64 "ns\n", diff_ns);
  }
  // Both limits are inclusive. With an average of 100 us, a delay of 180 us is 80 us off and is
  // rejected at first; the count becomes 1, the window 100 us, and the same delay is then
  // accepted.
  const bool accept = a_ns / kNsPerSecond <= avg_ns / kNsPerSecond && diff_ns <= (kDelayWindowNs << f.rejectCount);
  if (accept) {
    // Acceptance narrows the window by one step only, so one good sample after several rejections
    // does not restore the full strictness.
    if (f.rejectCount > 0) {
      --f.rejectCount;
    }
    f.delaySamples[f.writeIndex] = a;
    // Cycles through 0 to 4, so each accepted delay replaces the sample in the next slot.
    f.writeIndex = static_cast<std::uint8_t>((f.writeIndex + 1) % 5);
    PTP2_DEBUG(kCurrentDsTrace, "CURRENT DS: Calculating new average delay\n");
    // The mean of five non-negative samples, summed by parts so that it cannot overflow.
    std::int64_t quotients = 0;
    std::int64_t remainders = 0;
    for (std::int64_t sample : f.delaySamples) {
      // For samples 7, 7, 7, 7 and 8 the quotients add up to 5 and the remainders to 11, giving 5
      // + 11 / 5 = 7, the same as 36 / 5. The remainders can never exceed 20.
      quotients += sample / 5;
      remainders += sample % 5;
      PTP2_DEBUG(kCurrentDsTrace, "CURRENT DS: %" PRId64 "ns\n", in_ns(sample));
    }
    *out = quotients + remainders / 5;
    PTP2_DEBUG(kCurrentDsTrace, "CURRENT DS: New average delay: %" PRId64 "ns\n", in_ns(*out));
    return;
  }
  // Counts 0 to 3 keep the average and double the window. At 4 the raw delay becomes the output
  // and the window returns to 50 us; through updateDelay, that output is the average the next call
  // compares with.
  if (f.rejectCount < 4) {
    ++f.rejectCount;
    *out = avg;
  } else {
    // The fifth rejection in a row: the raw delay goes out (signed, not stored as a sample).
    f.rejectCount = 0;
    *out = fresh;
  }
}

// Starts the clock as its own parent and grandmaster, with port number 0, by copying identity,
// quality and priorities from the default set. These are copies, so later changes to the default
// set do not show up here.
void PTP2_ParentDS_T_init(PTP2_ParentDS_T* parentDs, const PTP2_DefaultDS_T* defaultDs) {
  std::memcpy(parentDs->parentPortIdentity.clockIdentity, defaultDs->clockIdentity, 8);
  parentDs->parentPortIdentity.portNumber = 0;
  parentDs->parentStats = 0;
  parentDs->observedParentOffsetScaledLogVariance = -1;  // 0xFFFF
  parentDs->observedParentClockPhaseChangeRate = 0x7FFFFFFF;
  std::memcpy(parentDs->grandmasterIdentity, defaultDs->clockIdentity, 8);
  parentDs->grandmasterClockQuality = defaultDs->clockQuality;
  parentDs->grandmasterPriority1 = defaultDs->priority1;
  parentDs->grandmasterPriority2 = defaultDs->priority2;
}

void PTP2_ParentDS_T_clean(PTP2_ParentDS_T*) {}

void PTP2_ParentDS_T_print(const PTP2_ParentDS_T* p) {
  std::printf("*** Parent data set ***\n{\n");
  std::printf(" Parent port identity:\n");
  std::printf("  Clock identity: ");
  print_identity(p->parentPortIdentity.clockIdentity);
  std::printf("\n  Port number: %d\n", static_cast<int>(p->parentPortIdentity.portNumber));
  std::printf(" Parent stats: %s\n", yes_no(p->parentStats));
  std::printf(" Observed parent offset scaled log variance: %d\n",
              static_cast<int>(p->observedParentOffsetScaledLogVariance));
  std::printf(" Observed parent clock phase change rate: %d\n",
              static_cast<int>(p->observedParentClockPhaseChangeRate));
  std::printf(" Grandmaster identity: ");
  print_identity(p->grandmasterIdentity);
  std::printf("\n Grandmaster clock quality:\n");
  std::printf("  Clock class: %d\n", static_cast<int>(p->grandmasterClockQuality.clockClass));
  std::printf("  Clock accuracy: 0x%x\n", static_cast<unsigned>(p->grandmasterClockQuality.clockAccuracy));
  std::printf("  Offset scaled log variance: %i\n",
              static_cast<int>(p->grandmasterClockQuality.offsetScaledLogVariance));
  std::printf(" Grandmaster priority 1: %i\n", static_cast<int>(p->grandmasterPriority1));
  std::printf(" Grandmaster priority 2: %i\n}\n", static_cast<int>(p->grandmasterPriority2));
}

// Takes a snapshot: changes in the clock interface reach the set only with another call. The lock
// is held until the function returns, so it spans all the reads below.
void PTP2_TimePropertiesDS_T_update(PTP2_TimePropertiesDS_T* tp) {
  // One consistent read of the announced set.
  ptp2::ClockItfLock lock;
  tp->currentUtcOffset = PTP2_ClockItf_T_getUtcOffset();
  tp->currentUtcOffsetValid = PTP2_ClockItf_T_isUtcOffsetValid();
  tp->leap59 = PTP2_ClockItf_T_getLeap59();
  tp->leap61 = PTP2_ClockItf_T_getLeap61();
  tp->timeTraceable = PTP2_ClockItf_T_isTimeTraceable();
  tp->frequencyTraceable = PTP2_ClockItf_T_isFrequencyTraceable();
  tp->ptpTimescale = PTP2_ClockItf_T_isPtpTimescale();
  tp->timeSource = PTP2_ClockItf_T_getTimeSource();
}

void PTP2_TimePropertiesDS_T_clean(PTP2_TimePropertiesDS_T*) {}

void PTP2_TimePropertiesDS_T_print(const PTP2_TimePropertiesDS_T* tp) {
  std::printf("*** Global time Properties data set ***\n{\n");
  std::printf(" Current UTC offset: %d\n", static_cast<int>(tp->currentUtcOffset));
  std::printf(" Current UTC offset valid: %s\n", yes_no(tp->currentUtcOffsetValid));
  std::printf(" Leap 59: %s\n", yes_no(tp->leap59));
  std::printf(" Leap 61: %s\n", yes_no(tp->leap61));
  std::printf(" Time traceable: %s\n", yes_no(tp->timeTraceable));
  std::printf(" Frequency traceable: %s\n", yes_no(tp->frequencyTraceable));
  std::printf(" PTP timescale: %s\n", yes_no(tp->ptpTimescale));
  std::printf(" Time source: 0x%X\n}\n", static_cast<unsigned>(tp->timeSource));
}

// Generates init, clean, new and free for one message type. A buffer from new is already zeroed,
// so init is needed only for storage obtained another way or for reuse. new returns null when
// memory runs out, and its result must go back through free; clean leaves the bytes as they are.
#define PTP2_MESSAGE_BUFFER_OPS(Name)                                              \
  void Name##_init(Name* msg) { std::memset(msg->octets, 0, sizeof msg->octets); } \
  void Name##_clean(Name*) {}                                                      \
  Name* Name##_new() { return static_cast<Name*>(std::calloc(1, sizeof(Name))); }  \
  void Name##_free(Name* msg) { std::free(msg); }

// No semicolon follows these lines, since each expands to complete function definitions.
PTP2_MESSAGE_BUFFER_OPS(PTP2_Announce_T)
PTP2_MESSAGE_BUFFER_OPS(PTP2_Sync_T)
PTP2_MESSAGE_BUFFER_OPS(PTP2_FollowUp_T)
PTP2_MESSAGE_BUFFER_OPS(PTP2_DelayResp_T)
PTP2_MESSAGE_BUFFER_OPS(PTP2_PdelayResp_T)
PTP2_MESSAGE_BUFFER_OPS(PTP2_PdelayRespFollowUp_T)
#undef PTP2_MESSAGE_BUFFER_OPS

PTP2_Announce_T* PTP2_Announce_T_dup(const PTP2_Announce_T* msg) {
  // Plain malloc is enough because the copy overwrites the octets. The caller owns the result and
  // releases it with PTP2_Announce_T_free.
  auto* copy = static_cast<PTP2_Announce_T*>(std::malloc(sizeof(PTP2_Announce_T)));
  if (copy != nullptr) {
    std::memcpy(copy->octets, msg->octets, sizeof copy->octets);
  }
  // Null when the allocation failed, so callers must check before use.
  return copy;
}
