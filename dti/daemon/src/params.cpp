// Parameter reading: the first group until one pass read all six, the timing state every
// third second, and the server state derived from it.
#include <cstdlib>
#include <cstring>

#include "dtisrv/daemon.h"
#include "korv_istate.h"

namespace dtisrv {

// Returns 1 and fills out only when the call result and the status are both 0. On failure it
// returns 0 and leaves out untouched, so a caller that skips its assignment keeps the stored
// value.
int Dtisrv::dti_istate_get_param(int id, int ind1, int ind2, int ind3, std::uint32_t& out) {
  char value[ISTATE_VALUE_MAX + 1] = {};
  std::uint8_t status = 0;
  const int ret = env_.get_param(id, ind1, ind2, ind3, value, &status);
  trace(kDbgTraceParamRead, "istate_get_param(%d, %d, %d, %d, %s)", id, ind1, ind2, ind3, value);
  trace(kDbgTraceParamRead, "ret=%d, status=%d", ret, status);
  if (ret != 0 || status != 0) {
    log("istate_get_param(%d) error, ret=%d, status=%d", id, ret, status);
    return 0;
  }
  // Text with no leading number becomes 0. A negative number survives the unsigned trip: "-1"
  // becomes 0xFFFFFFFF here, and the cast to int32_t in dtisrv_read_ioc_istate turns it back into
  // -1.
  out = static_cast<std::uint32_t>(std::atoi(value));
  return 1;
}

int Dtisrv::dti_istate_set_param(int id, int ind1, int ind2, int ind3, int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  std::uint8_t status = 0;
  const int ret = env_.set_param(id, ind1, ind2, ind3, text, &status);
  trace(kDbgTraceParamWrite, "istate_set_param(%d, %d, %d, %d, %d)", id, ind1, ind2, ind3, value);
  trace(kDbgTraceParamWrite, "ret=%d, status=%d", ret, status);
  // A write also counts as done with status 11, which the read above treats as an error.
  if (ret != 0 || (status != 0 && status != 11)) {
    log("istate_set_param(%d) error, ret=%d, status=%d", id, ret, status);
    return 0;
  }
  return 1;
}

void Dtisrv::dtisrv_read_ioc_istate() {
  std::uint32_t v = 0;
  // Locks guard for the assignment alone. The parameter reads run without it, so a slow one does
  // not hold up the processing threads, which need guard for a whole cycle.
  auto store = [&](auto&& apply) {
    std::lock_guard<std::mutex> lock(cfg_.guard);
    apply();
  };
  bool first;
  {
    std::lock_guard<std::mutex> lock(cfg_.guard);
    first = cfg_.first_istate_read == 1;
  }
  if (first) {
    log("dtisrv_read_ioc_istate(ISTATE_DTI_ROOT_PRIORITY)");
    // A failed read clears this but does not end the pass, so the other values are still stored.
    // If only port 1's priority fails, port 0's is kept and the whole group is read again on the
    // next pass.
    bool all = true;
    for (int port = 0; port < 2; ++port) {
      if (dti_istate_get_param(kParamRootPriority, port, 0, 0, v) != 0) {
        store([&] { cfg_.rootpriority[port] = static_cast<std::uint8_t>(v); });
      } else {
        all = false;
      }
    }
    for (int port = 0; port < 2; ++port) {
      if (dti_istate_get_param(kParamOutputState, port, 0, 0, v) != 0) {
        store([&] { cfg_.outputportstate[port] = static_cast<std::uint8_t>(v); });
      } else {
        all = false;
      }
    }
    if (dti_istate_get_param(kParamRteLoopState, 0, 0, 0, v) != 0) {
      store([&] { cfg_.istate_cur.clock_state = static_cast<std::int32_t>(v); });
    } else {
      all = false;
    }
    if (dti_istate_get_param(kParamTodSource, 0, 0, 0, v) != 0) {
      store([&] { cfg_.istate_cur.input_ref = static_cast<std::int32_t>(v); });
    } else {
      all = false;
    }
    store([&] { cfg_.first_istate_read = all ? 0 : 1; });
  }
  auto read_into = [&](int id, std::int32_t IStateSnapshot::*field) {
    if (dti_istate_get_param(id, 0, 0, 0, v) != 0) {
      store([&] { cfg_.istate_cur.*field = static_cast<std::int32_t>(v); });
    }
  };
  read_into(kParamGnssType, &IStateSnapshot::gnss_type);
  bool osc_unknown;
  {
    std::lock_guard<std::mutex> lock(cfg_.guard);
    // -1 means osc_type has no value yet. Once a read stores something else, this parameter is not
    // asked for again.
    osc_unknown = cfg_.istate_cur.osc_type == -1;
  }
  if (osc_unknown) {
    read_into(kParamOscType, &IStateSnapshot::osc_type);
  }
  read_into(kParamOutputPql, &IStateSnapshot::input_pql);
  read_into(kParamCurrentRef, &IStateSnapshot::curr_ref);
  read_into(kParamCurrActRef, &IStateSnapshot::curr_act_ref);
  read_into(kParamTimeQuestionable, &IStateSnapshot::time_questionable);
  // Derives on each pass, even when reads failed, from whatever istate_cur then holds.
  std::lock_guard<std::mutex> lock(cfg_.guard);
  ::dtisrv::dti_istate2dti(cfg_);
}

void Dtisrv::dtisrv_ioc_worker() {
  // worker_round adds to this count after the call, so the rounds at 0, 3 and 6 read and those at
  // 1, 2, 4 and 5 return at once.
  if (cfg_.stat_worker_thread_cnt.load() % 3 != 0) {
    return;
  }
  trace(kDbgTraceWorker, "dtisrv_ioc_worker 1:");
  dtisrv_read_ioc_istate();
  if (cfg_.debug_on(kDbgTraceWorker)) {
    IStateSnapshot s;
    {
      // Copied so that the log lines below are written without holding guard.
      std::lock_guard<std::mutex> lock(cfg_.guard);
      s = cfg_.istate_cur;
    }
    log("dtisrv_ioc_worker 2:");
    log("clock_state=%d", s.clock_state);
    log("input_ref=%d", s.input_ref);
    log("gnss_type=%d", s.gnss_type);
    log("osc_type=%d", s.osc_type);
    log("pql=%d", s.input_pql);
    log("curr_ref=%d", s.curr_ref);
    log("curr_act_ref=%d", s.curr_act_ref);
  }
}

void Dtisrv::dtisrv_imc_worker() {
  if (cfg_.stat_worker_thread_cnt.load() % 3 != 0) {
    return;
  }
  trace(kDbgTraceWorker, "dtisrv_imc_worker 1:");
  trace(kDbgTraceWorker, "dtisrv_imc_worker 2:");
}

}  // namespace dtisrv
