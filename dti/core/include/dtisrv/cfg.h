// DTISRVCfg: the one record dtisrv's threads share, and its 1072-byte image.
//
// The image is what request 18 sends, sub-command 6 of request 19 writes to "/tmp/dticfg.dmp"
// and the client library's dump prints. It is written field by field, big-endian:
//
//   0 char[64] devname   64 char[64] oneppsdevname   128 i32 oneppsfd   132 i32 fd
//   136 char[128] fpgafile   264 u32 target   268 u32 debug   272 u32 foreground
//   276 u32 inputasthread   280 u32 outputasthread   284 u32 test   288 u32 onepps_ready
//   292 u32 processing_pending   296 9 x i32 istate_cur   332 9 x i32 istate_prv
//   368 i32 shelfid   372 u8 timesettingmode   373 u8 todvalid   374 u8 todmessagemode
//   375 reserved   376 u32 gpssec   380 i32 leapseconds   384 i32 pending leap change
//   388 reserved   392 u32 ipv4   396 u32 prv_activeinput   400 u32 activeinput
//   404 i32 prv_imc_dti_conn_port   408 i32 cur_imc_dti_conn_port   412 u8[2] rootpriority
//   414 reserved   416 u32 stat_1pps_cnt   420 u32 stat_1pps_missed_cnt
//   424 u32 stat_pending_missed_cnt   428 u32[2] stat_input_get_cnt   436 u32[2] stat_output_cnt
//   444 u32 stat_worker_thread_cnt   448 u32 stat_input_thread_cnt   452 u32 stat_output_thread_cnt
//   456 u32[2] reserved counters   464 u32 stat_gpssec_mismatched_cnt   468 u8 serverdevicetype
//   469 u8 serverstatusflag   470 u8[2] inputportstate   472 u8[2] outputportstate   474 reserved
//   476 u32[2] inputportstatus   484 u32[2] outputportstatus   492 u32[2] inputlinkstatus
//   500 u32[2] outputlinkstatus   508 u32[2] event_input_signal_loss   516 u32[2] event_ref_input_err
//   524 u32[2] event_input_port_active   532 u32 first_istate_read
//   536 u32 inputseltimeout_loop_default   540 u32[2] inputseltimeout_loop
//   548 u32[2] inputsel_has_entered_timing_loop   556 u32[2] inputseltimeout_newcandidate
//   564 u32[2] hopcount   572 u32 debuggetmarker (0xdef3e876)   576 2 x 80 input_getall
//   736 96 reserved   832 2 x 40 output_getall   912 56 reserved
//   968 104 bytes where the card's record keeps its tick mutex, tick condition and guard mutex:
//   zeros in the image (the locks live beside the fields, a reader ignores these bytes).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "dtisrv/records.h"

namespace dtisrv {

inline constexpr std::size_t kCfgImageSize = 1072;
inline constexpr std::uint32_t kCfgDebugMagic = 0xDEF3E876;  // DTISRV_CFG_DBG_MAGIC
inline constexpr std::size_t kCfgMarkerOffset = 572;
inline constexpr std::size_t kCfgStatsOffset = 416;      // the statistics words, 52 bytes
inline constexpr std::int32_t kInvalidIstateValue = -1;  // INVALID_ISTATE_VALUE
inline constexpr const char* kDefaultDevice = "/dev/fpga_pci";
inline constexpr std::uint32_t kBaseIpv4 = 0xC0A8FA00;  // 192.168.250.0: the DTI addresses' net

enum Target : std::uint32_t { kTargetImc = 0, kTargetIoc = 1, kTargetExp = 2 };

// Debug flag bits.
enum DebugFlag : std::uint32_t {
  kDbgPrintOutput = 0x1,
  kDbgSkipOutput = 0x4,
  kDbgSkipInput = 0x8,
  kDbgTraceCycle = 0x10,
  kDbgDumpOutput = 0x20,
  kDbgDumpInput = 0x40,
  kDbgRequestBytes = 0x80,
  kDbgRequestName = 0x100,
  kDbgTriggerTime = 0x200,
  kDbgTraceWorker = 0x400,
  kDbgWorkerOff = 0x800,
  kDbgTraceSelect = 0x1000,
  kDbgTraceParamRead = 0x8000,
  kDbgTraceParamWrite = 0x10000,
};

// The fields written by the tick loop and read by the workers are atomic words; every other
// field is read and written under `guard` (dticfg_guard_mutex) once the threads run.
struct DtisrvCfg {
  std::string devname = kDefaultDevice;
  std::string oneppsdevname;
  std::int32_t oneppsfd = -1;
  std::int32_t fd = -1;
  std::string fpgafile;
  std::uint32_t target = kTargetIoc;
  std::atomic<std::uint32_t> debug{0};
  std::atomic<std::uint32_t> foreground{0};
  std::uint32_t inputasthread = 0;
  std::uint32_t outputasthread = 0;
  std::uint32_t test = 0;
  std::atomic<std::uint32_t> onepps_ready{0};
  std::atomic<std::uint32_t> processing_pending{0};
  IStateSnapshot istate_cur;
  IStateSnapshot istate_prv;
  std::int32_t shelfid = 0;
  std::uint8_t timesettingmode = 0;
  std::uint8_t todvalid = 0;
  std::uint8_t todmessagemode = 0;
  std::uint32_t gpssec = 0;
  std::int32_t leapseconds = 0;
  std::int32_t leap_pending = 0;  // nothing sets it
  std::uint32_t ipv4 = 0;
  std::uint32_t prv_activeinput = 0;
  std::uint32_t activeinput = 0;
  std::int32_t prv_imc_dti_conn_port = 0;
  std::int32_t cur_imc_dti_conn_port = 0;
  std::array<std::uint8_t, 2> rootpriority{};
  std::atomic<std::uint32_t> stat_1pps_cnt{0};
  std::atomic<std::uint32_t> stat_1pps_missed_cnt{0};
  std::atomic<std::uint32_t> stat_pending_missed_cnt{0};
  std::array<std::uint32_t, 2> stat_input_get_cnt{};
  std::array<std::uint32_t, 2> stat_output_cnt{};
  std::atomic<std::uint32_t> stat_worker_thread_cnt{0};
  std::atomic<std::uint32_t> stat_input_thread_cnt{0};
  std::atomic<std::uint32_t> stat_output_thread_cnt{0};
  std::uint32_t stat_gpssec_mismatched_cnt = 0;
  std::uint8_t serverdevicetype = 0;
  std::uint8_t serverstatusflag = 0;
  std::array<std::uint8_t, 2> inputportstate{};
  std::array<std::uint8_t, 2> outputportstate{};
  std::array<std::uint32_t, 2> inputportstatus{};
  std::array<std::uint32_t, 2> outputportstatus{};
  std::array<std::uint32_t, 2> inputlinkstatus{};
  std::array<std::uint32_t, 2> outputlinkstatus{};
  std::array<std::uint32_t, 2> event_input_signal_loss{};
  std::array<std::uint32_t, 2> event_ref_input_err{};
  std::array<std::uint32_t, 2> event_input_port_active{};
  std::uint32_t first_istate_read = 0;
  std::uint32_t inputseltimeout_loop_default = 0;
  std::array<std::uint32_t, 2> inputseltimeout_loop{};
  std::array<std::uint32_t, 2> inputsel_has_entered_timing_loop{};
  std::array<std::uint32_t, 2> inputseltimeout_newcandidate{};
  std::array<std::uint32_t, 2> hopcount{};
  std::uint32_t debuggetmarker = 0;
  std::array<InputGetAll, 2> input_getall{};
  std::array<OutputGetAll, 2> output_getall{};

  // The tick hand-off and the guard of the settings and of one processing cycle.
  std::mutex tick_mutex;
  std::condition_variable tick_cond;
  std::mutex guard;
  // g_dtisrv_keep_running: 0 stops every loop.
  std::atomic<std::uint32_t> keep_running{1};

  bool debug_on(std::uint32_t bits) const { return (debug.load() & bits) != 0; }
  bool running() const { return keep_running.load() != 0; }
};

// The address 192.168.250.<n> as a number (first octet most significant).
inline std::uint32_t dti_address(std::int32_t n) { return kBaseIpv4 + static_cast<std::uint32_t>(n & 0xFF); }

// dti_set_default for a target, the slot read already (target 1: true in slot IOC2).
void dti_set_default(DtisrvCfg& cfg, bool slot_ioc2);

// The 1072-byte image of the record as it is at this moment (the caller holds `guard` when
// the threads run).
void encode_cfg_image(const DtisrvCfg& cfg, std::span<std::uint8_t, kCfgImageSize> out);

// Zero the statistics words (sub-command 7).
void clear_statistics(DtisrvCfg& cfg);

// dti_istate2dti: the server's status flag, device type, time-setting mode and TOD validity
// from the card's timing state.
void dti_istate2dti(DtisrvCfg& cfg);

}  // namespace dtisrv
