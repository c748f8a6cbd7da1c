// dtisrv: the DTI daemon. One Dtisrv object runs the modules over the shared record: the tick
// loop and its workers, the output path, the parameter reading, the input path, the request
// server and the test commands.
#pragma once

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dtisrv/cfg.h"
#include "dtisrv/env.h"
#include "dtisrv/records.h"
#include "platform/daemon.h"

namespace dtisrv {

inline constexpr const char* kNoRunFile = "/tmp/dtisrv_norun";
inline constexpr const char* kApiNoRunFile = "/tmp/dtisrv_api_norun";
inline constexpr const char* kSocketPath = "/tmp/.dtisrv";
inline constexpr const char* kCfgDumpFile = "/tmp/dticfg.dmp";
inline constexpr const char* kOutputSetDump[2] = {"/tmp/dtioupset0.dmp", "/tmp/dtioupset1.dmp"};
inline constexpr const char* kOutputGetDump[2] = {"/tmp/dtioupget0.dmp", "/tmp/dtioupget1.dmp"};
inline constexpr const char* kInputGetDump[2] = {"/tmp/dtiinpget0.dmp", "/tmp/dtiinpget1.dmp"};
inline constexpr int kTickPriority = 80;
inline constexpr std::uint32_t kStatusSlotIoc2 = 0x200;

// Parameters read from the parameter daemon.
enum ParamId : int {
  kParamRootPriority = 1113,  // ISTATE_DTI_ROOT_PRIORITY, index 1 = port
  kParamOutputState = 1114,
  kParamRteLoopState = 2025,
  kParamTodSource = 1053,
  kParamGnssType = 74,
  kParamOscType = 2037,
  kParamOutputPql = 2033,
  kParamCurrentRef = 2002,
  kParamCurrActRef = 98,
  kParamTimeQuestionable = 1133,
};

class Dtisrv {
 public:
  Dtisrv(DtisrvCfg& cfg, DtisrvEnv& env) : cfg_(cfg), env_(env) {}

  DtisrvCfg& cfg() { return cfg_; }
  DtisrvEnv& env() { return env_; }

  // Lines of the running daemon: syslog at LOG_DEBUG, standard output in the foreground.
  void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void vlog(const char* fmt, va_list ap);
  // A trace line when any of the debug bits is on.
  void trace(std::uint32_t bits, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // Standard output of the test commands and the command line.
  void print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // FPGA: open the devices that are closed (false with the line "DTISRV: cannot open device
  // %s"), issue a request, close both.
  bool open_devices(bool print_only = false);
  void close_devices();
  int fpga(unsigned req, void* arg);
  void wait_tick();

  // ---- shell, tick loop and worker ----
  int dti_readiocslotid();
  void dti_set_default();
  // The daemon run: devices, settings, threads, the tick loop until stopped; then the devices
  // are closed and the threads stopped. Threads start through the daemon skeleton.
  void dti_main_loop(plat::Daemon& daemon);
  // One pass of the tick loop: false when the no-run file ends it (before waiting).
  bool tick_once();
  // The thread bodies.
  void dti_worker_thread_handler();
  void worker_round();  // one round of the 1-second worker (without its sleep)
  void dti_output_runas_thread();
  void dti_input_thread_handler();
  // Ends the loops of the threads (keep_running 0, the waiting processing thread woken).
  void stop();

  // ---- parameter reading ----
  int dti_istate_get_param(int id, int ind1, int ind2, int ind3, std::uint32_t& out);
  int dti_istate_set_param(int id, int ind1, int ind2, int ind3, int value);
  void dtisrv_read_ioc_istate();
  void dtisrv_ioc_worker();
  void dtisrv_imc_worker();
  void dtisrv_exp_worker() {}

  // ---- output path ----
  int dti_output_processing();
  void dti_output_prepare_path(OutputPort& port);
  // The set-all block of a port as the card writes it (no FPGA involved).
  OutputSetAll build_output_setall(const OutputPort& port);
  int dti_output_set_all(const OutputPort& port);
  int dti_output_get_all(OutputGetAll& rec);
  void dump_setall(std::span<const std::uint8_t, kOutputSetAllSize> blk);
  void dump_getall(std::span<const std::uint8_t, kOutputGetAllSize> blk);

  // ---- input path ----
  int dti_input_processing();
  int dti_input_get_all(std::uint32_t port, InputGetAll& rec);
  std::uint32_t dti_input_select();
  void dti_input_set_active_input(std::uint32_t input);
  void dti_input_extract();
  std::uint32_t dti_input_get_validport() const;

  // ---- request server ----
  // The request thread: serves "/tmp/.dtisrv" until stop(); ends the process with status 1
  // when the socket cannot be created.
  void dti_api_thread_handler();
  // One request as read from a connection (at most 100 bytes).
  void process_packet(int conn, std::span<const std::uint8_t> request);
  std::uint32_t call_count(std::uint32_t id) const { return id < kApiIds ? calls_[id].load() : 0; }
  static constexpr std::uint32_t kApiIds = 33;

  // ---- test commands and the DTI FPGA image ----
  int dti_cmd(const std::vector<std::string>& args);
  int dti_download_fpga(bool force);

 private:
  friend struct ApiHandlers;
  DtisrvCfg& cfg_;
  DtisrvEnv& env_;
  std::array<std::atomic<std::uint32_t>, kApiIds> calls_{};
  std::atomic<plat::EventLoop*> api_loop_{nullptr};
};

}  // namespace dtisrv
