// The shared record's threads: the tick loop, the 1-second worker, the processing thread's
// hand-off, the FPGA device and the daemon's lines.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include "dtisrv/daemon.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/thread.h"

namespace dtisrv {

// Text beyond 1023 characters is cut. The argument list is used up here, so each caller starts and
// ends its own.
void Dtisrv::vlog(const char* fmt, va_list ap) {
  char text[1024];
  std::vsnprintf(text, sizeof text, fmt, ap);
  if (cfg_.foreground.load() != 0) {
    std::fprintf(env_.out, "%s\n", text);
  } else {
    plat::log_text(LOG_DEBUG, text);
  }
}

void Dtisrv::log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(fmt, ap);
  va_end(ap);
}

void Dtisrv::trace(std::uint32_t bits, const char* fmt, ...) {
  if (!cfg_.debug_on(bits)) {
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  vlog(fmt, ap);
  va_end(ap);
}

// Flushes each time because some texts, such as "Running in foreground ... ", end without a
// newline and could otherwise sit in the buffer.
void Dtisrv::print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(env_.out, fmt, ap);
  va_end(ap);
  std::fflush(env_.out);
}

// Opens only what is still closed (-1), so it can be called again with devices open. When the
// second device fails the first stays open, and close_devices releases it.
bool Dtisrv::open_devices(bool print_only) {
  auto fail = [&](const std::string& name) {
    if (print_only) {
      print("DTISRV: cannot open device %s\n", name.c_str());
    } else {
      log("DTISRV: cannot open device %s", name.c_str());
    }
    return false;
  };
  if (cfg_.fd == -1) {
    cfg_.fd = env_.open_device(cfg_.devname);
    if (cfg_.fd < 0) {
      cfg_.fd = -1;
      return fail(cfg_.devname);
    }
  }
  if (!cfg_.oneppsdevname.empty() && cfg_.oneppsfd == -1) {
    cfg_.oneppsfd = env_.open_device(cfg_.oneppsdevname);
    if (cfg_.oneppsfd < 0) {
      cfg_.oneppsfd = -1;
      return fail(cfg_.oneppsdevname);
    }
  }
  return true;
}

void Dtisrv::close_devices() {
  if (cfg_.fd != -1) {
    env_.close_device(cfg_.fd);
    cfg_.fd = -1;
  }
  if (cfg_.oneppsfd != -1) {
    env_.close_device(cfg_.oneppsfd);
    cfg_.oneppsfd = -1;
  }
}

int Dtisrv::fpga(unsigned req, void* arg) { return env_.request(cfg_.fd, req, arg); }

void Dtisrv::wait_tick() { (void)env_.request(cfg_.oneppsfd != -1 ? cfg_.oneppsfd : cfg_.fd, 29, nullptr); }

int Dtisrv::dti_readiocslotid() {
  if (cfg_.fd == -1) {
    cfg_.fd = env_.open_device(cfg_.devname);
    if (cfg_.fd < 0) {
      cfg_.fd = -1;
      log("dti_readiocslotid: cannot open device %s", cfg_.devname.c_str());
      return 0;
    }
  }
  std::uint32_t status = 0;
  (void)fpga(5, &status);
  return (status & kStatusSlotIoc2) != 0 ? 1 : 0;
}

void Dtisrv::dti_set_default() {
  const bool ioc2 = cfg_.target == kTargetIoc && dti_readiocslotid() != 0;
  ::dtisrv::dti_set_default(cfg_, ioc2);
}

bool Dtisrv::tick_once() {
  if (::access(plat::card_path(kNoRunFile).c_str(), F_OK) == 0) {
    log("/tmp/dtisrv_notrun exists");
    return false;
  }
  wait_tick();
  if (cfg_.target == kTargetExp) {
    plat::sleep_ms(110);
  }
  cfg_.stat_1pps_cnt.fetch_add(1);
  // The processing thread clears this when its cycle ends, so a 1 here means the last cycle is
  // still running or never began. Ticks are not queued: the overrun is counted and the flag is set
  // again.
  if (cfg_.onepps_ready.load() == 1) {
    log("Error: onepps_ready=1");
    cfg_.stat_1pps_missed_cnt.fetch_add(1);
  }
  const std::uint32_t pending = cfg_.processing_pending.load();
  if (pending != 0) {
    log("Error: processing_pending=0x%x", pending);
    cfg_.stat_pending_missed_cnt.fetch_add(1);
  }
  {
    // Set under the mutex the waiters test it under; otherwise a thread between its test and its
    // sleep would miss the notify and lose the tick.
    std::lock_guard<std::mutex> lock(cfg_.tick_mutex);
    cfg_.onepps_ready = 1;
    // Value 1 stands for the input cycle and 2 for the output cycle: the expansion target owes
    // both, the others only output.
    cfg_.processing_pending = cfg_.target == kTargetExp ? 3 : 2;
  }
  cfg_.tick_cond.notify_all();
  return true;
}

// keep_running changes first, then tick_mutex is taken and dropped: a waiter that tested the old
// value is asleep by then and gets the notify, and a later one sees 0. The API loop is stopped
// only if it exists.
void Dtisrv::stop() {
  cfg_.keep_running = 0;
  { std::lock_guard<std::mutex> lock(cfg_.tick_mutex); }
  cfg_.tick_cond.notify_all();
  if (plat::EventLoop* loop = api_loop_.load()) {
    loop->stop();
  }
}

void Dtisrv::worker_round() {
  if (cfg_.debug_on(kDbgWorkerOff)) {
    return;
  }
  switch (cfg_.target) {
    case kTargetImc:
      dtisrv_imc_worker();
      break;
    case kTargetExp:
      dtisrv_exp_worker();
      break;
    default:
      dtisrv_ioc_worker();
      break;
  }
  cfg_.stat_worker_thread_cnt.fetch_add(1);
}

void Dtisrv::dti_worker_thread_handler() {
  while (cfg_.running()) {
    plat::sleep_ms(1000);
    // Tested again because a stop may come during the sleep; joining this thread can therefore
    // take about a second.
    if (!cfg_.running()) {
      break;
    }
    worker_round();
  }
}

void Dtisrv::dti_output_runas_thread() {
  log("v4.0, dti_output_runas_thread started:");
  while (cfg_.running()) {
    {
      std::unique_lock<std::mutex> lock(cfg_.tick_mutex);
      cfg_.tick_cond.wait(lock, [&] { return cfg_.onepps_ready.load() == 1 || !cfg_.running(); });
    }
    if (!cfg_.running()) {
      break;
    }
    cfg_.stat_output_thread_cnt.fetch_add(1);
    {
      std::lock_guard<std::mutex> guard(cfg_.guard);
      (void)dti_output_processing();
    }
    cfg_.processing_pending.fetch_and(~2u);
    // Ends the cycle for tick_once. Left at 1, the next wait would return at once and the same
    // tick would be processed twice.
    cfg_.onepps_ready = 0;
  }
}

void Dtisrv::dti_input_thread_handler() {
  if (cfg_.target != kTargetExp) {
    log("dti_input_thread_handler exited");
    return;
  }
  log("dti_input_thread_handler started:");
  while (cfg_.running()) {
    {
      std::unique_lock<std::mutex> lock(cfg_.tick_mutex);
      cfg_.tick_cond.wait(lock, [&] { return cfg_.onepps_ready.load() == 1 || !cfg_.running(); });
    }
    if (!cfg_.running()) {
      break;
    }
    cfg_.stat_input_thread_cnt.fetch_add(1);
    std::lock_guard<std::mutex> guard(cfg_.guard);
    (void)dti_input_processing();
    // Pending goes from 3 to 2 here and to 0 after the output cycle, so the value tick_once logs
    // shows which half was unfinished.
    cfg_.processing_pending.fetch_and(~1u);
    if (cfg_.outputasthread == 0) {
      // The output cycle of an expansion shelf follows its input cycle in this thread, on the
      // values the input cycle just took (under the same guard, so requests see one state).
      (void)dti_output_processing();
      cfg_.processing_pending.fetch_and(~2u);
      cfg_.onepps_ready = 0;
    }
  }
}

}  // namespace dtisrv
