/*
 * Fills the configuration record with start values, encodes it as a fixed big-endian byte image,
 * zeroes its counters and derives the server's status bytes from the timing state. dti_set_default
 * reads target, and for kTargetExp also shelfid, so both must be set before the call.
 * dti_istate2dti works from istate_cur, so it belongs after that snapshot has been updated; the
 * bytes it derives then show up in the next image from encode_cfg_image.
 */
#include "dtisrv/cfg.h"

#include "platform/codec.h"

namespace dtisrv {
namespace {

// Takes 36 bytes of the image, nine words of four. A field still at -1 is written as FF FF FF FF.
void put_istate(plat::BeWriter& w, const IStateSnapshot& s) {
  w.i32(s.input_ref).i32(s.gnss_type).i32(s.osc_type).i32(s.input_pql).i32(s.clock_state);
  w.i32(s.curr_ref).i32(s.curr_act_ref).i32(s.ref_mode).i32(s.time_questionable);
}

template <typename T>
void put_pair(plat::BeWriter& w, const std::array<T, 2>& a) {
  w.u32(a[0]).u32(a[1]);
}

}  // namespace

void dti_set_default(DtisrvCfg& cfg, bool slot_ioc2) {
  const IStateSnapshot card_default{-1, 0, -1, 0, -1, -1, -1, 0, -1};
  cfg.istate_cur = card_default;
  cfg.istate_prv = IStateSnapshot{};
  cfg.timesettingmode = 3;
  cfg.todvalid = 0;
  cfg.serverdevicetype = 0x21;
  cfg.serverstatusflag = 0x60;
  cfg.prv_activeinput = 2;
  cfg.prv_imc_dti_conn_port = -1;
  cfg.cur_imc_dti_conn_port = -1;
  cfg.rootpriority = {1, 1};
  cfg.inputlinkstatus = {2, 2};
  cfg.outputlinkstatus = {2, 2};
  cfg.first_istate_read = 1;
  cfg.inputseltimeout_loop_default = 30;
  cfg.inputseltimeout_newcandidate = {2, 2};
  cfg.debuggetmarker = kCfgDebugMagic;
  switch (cfg.target) {
    case kTargetImc:
      cfg.ipv4 = dti_address(50);
      cfg.shelfid = 0;
      cfg.activeinput = 0;
      cfg.outputportstate = {1, 0};
      cfg.inputportstate = {0, 0};
      break;
    case kTargetExp:
      // Without a valid shelfid no address can be formed, so ipv4 keeps the value it had before
      // the call.
      if (cfg.shelfid != kInvalidIstateValue) {
        cfg.ipv4 = dti_address(cfg.shelfid);
      }
      cfg.activeinput = 2;
      cfg.outputportstate = {1, 1};
      cfg.inputportstate = {1, 1};
      // Replaces the card_default set above. If dti_istate2dti runs on this snapshot, clock state
      // 4 gives status bit 0x08 and todvalid 1, and curr_ref -1 gives timesettingmode 1.
      cfg.istate_cur = IStateSnapshot{1, 1, 2, 1, 4, -1, -1, -1, -1};
      break;
    default:
      cfg.ipv4 = dti_address(slot_ioc2 ? 22 : 11);
      cfg.shelfid = 0;
      cfg.activeinput = 0;
      cfg.outputportstate = {1, 1};
      cfg.inputportstate = {0, 0};
      break;
  }
}

// The order of the writes and the zeros() gaps are the layout, so an inserted or resized field
// moves whatever follows it. For example, target lands at 64 + 64 + 4 + 4 + 128 = 264.
void encode_cfg_image(const DtisrvCfg& c, std::span<std::uint8_t, kCfgImageSize> out) {
  plat::BeWriter w(out);
  w.fixed_string(c.devname, 64).fixed_string(c.oneppsdevname, 64).i32(c.oneppsfd).i32(c.fd);
  w.fixed_string(c.fpgafile, 128);
  w.u32(c.target).u32(c.debug.load()).u32(c.foreground.load()).u32(c.inputasthread).u32(c.outputasthread);
  // Each load() stands alone, so an image taken while other threads update the record can mix
  // older and newer values.
  w.u32(c.test).u32(c.onepps_ready.load()).u32(c.processing_pending.load());
  put_istate(w, c.istate_cur);
  put_istate(w, c.istate_prv);
  w.i32(c.shelfid).u8(c.timesettingmode).u8(c.todvalid).u8(c.todmessagemode).zeros(1);
  w.u32(c.gpssec).i32(c.leapseconds).i32(c.leap_pending).zeros(4);
  w.u32(c.ipv4).u32(c.prv_activeinput).u32(c.activeinput).i32(c.prv_imc_dti_conn_port).i32(c.cur_imc_dti_conn_port);
  w.u8(c.rootpriority[0]).u8(c.rootpriority[1]).zeros(2);
  w.u32(c.stat_1pps_cnt.load()).u32(c.stat_1pps_missed_cnt.load()).u32(c.stat_pending_missed_cnt.load());
  put_pair(w, c.stat_input_get_cnt);
  put_pair(w, c.stat_output_cnt);
  w.u32(c.stat_worker_thread_cnt.load()).u32(c.stat_input_thread_cnt.load()).u32(c.stat_output_thread_cnt.load());
  // The eight zero bytes hold the mismatch counter at offset 464, the last word of the 52-byte
  // statistics block that starts at 416.
  w.zeros(8).u32(c.stat_gpssec_mismatched_cnt);
  w.u8(c.serverdevicetype).u8(c.serverstatusflag);
  w.u8(c.inputportstate[0]).u8(c.inputportstate[1]).u8(c.outputportstate[0]).u8(c.outputportstate[1]).zeros(2);
  put_pair(w, c.inputportstatus);
  put_pair(w, c.outputportstatus);
  put_pair(w, c.inputlinkstatus);
  put_pair(w, c.outputlinkstatus);
  put_pair(w, c.event_input_signal_loss);
  put_pair(w, c.event_ref_input_err);
  put_pair(w, c.event_input_port_active);
  w.u32(c.first_istate_read).u32(c.inputseltimeout_loop_default);
  put_pair(w, c.inputseltimeout_loop);
  put_pair(w, c.inputsel_has_entered_timing_loop);
  put_pair(w, c.inputseltimeout_newcandidate);
  put_pair(w, c.hopcount);
  w.u32(c.debuggetmarker);
  for (const InputGetAll& in : c.input_getall) {
    std::array<std::uint8_t, kInputGetAllSize> b{};
    encode_input_getall(in, b);
    w.bytes(b);
  }
  // Two 80-byte input records from offset 576 end at 736; this gap brings the output records to
  // 832.
  w.zeros(96);
  for (const OutputGetAll& g : c.output_getall) {
    std::array<std::uint8_t, kOutputGetAllSize> b{};
    encode_output_getall(g, b);
    w.bytes(b);
  }
  w.zeros(56 + 104);
}

void clear_statistics(DtisrvCfg& c) {
  c.stat_1pps_cnt = 0;
  c.stat_1pps_missed_cnt = 0;
  c.stat_pending_missed_cnt = 0;
  c.stat_input_get_cnt = {};
  c.stat_output_cnt = {};
  c.stat_worker_thread_cnt = 0;
  c.stat_input_thread_cnt = 0;
  c.stat_output_thread_cnt = 0;
  c.stat_gpssec_mismatched_cnt = 0;
}

void dti_istate2dti(DtisrvCfg& c) {
  std::uint8_t clock_bits = 0;
  switch (c.istate_cur.clock_state) {
    case 1:
    case 2:
      clock_bits = 0x02;
      break;
    case 3:
      clock_bits = 0x04;
      break;
    case 4:
    case 6:
      clock_bits = 0x08;
      break;
    case 5:
      clock_bits = 0x10;
      break;
    default:
      break;
  }
  // The top three bits survive and the low five are rebuilt: 0x7F with clock state 4 becomes 0x60
  // | 0x08 = 0x68.
  c.serverstatusflag = static_cast<std::uint8_t>((c.serverstatusflag & 0xE0) | clock_bits);
  const std::int32_t cs = c.istate_cur.clock_state;
  c.todvalid = (cs == 3 || cs == 4 || cs == 6) ? 1 : 0;
  const bool ref_zero = dti_output_get_input_ref(c.istate_cur) == 0;
  // Bits 4-3 are carried over and the rest is derived again. From 0x18, osc_type 1 with reference
  // code 0 gives 0x38; another oscillator type also sets bit 0.
  std::uint8_t t = c.serverdevicetype & 0x18;
  t |= c.istate_cur.osc_type == 1 ? 0 : 1;
  t |= ref_zero ? 0x20 : 0;
  c.serverdevicetype = t;
  c.timesettingmode = ref_zero ? 3 : 1;
}

}  // namespace dtisrv
