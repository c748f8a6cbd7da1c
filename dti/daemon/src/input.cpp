// The input path of an expansion shelf: each tick both inputs are read, one is chosen as the
// active input (refusing a timing loop through this shelf), the FPGA is told a change, and the
// chosen input's time and path values are taken over for the output cycle that follows.
#include <bit>

#include "dtisrv/daemon.h"
#include "platform/codec.h"

namespace dtisrv {
namespace {

std::uint8_t tod_flags(const InputGetAll& in) { return in.tod[0]; }
// The seconds lie big-endian in bytes 1 to 4, behind the flag byte; dti_input_extract takes the
// leap seconds from byte 5. The bytes 34 12 34 56 78 12 thus give 0x12345678 and 18.
std::uint32_t tod_gpssec(const InputGetAll& in) { return plat::get_be32(in.tod.data() + 1); }

}  // namespace

// One buffer serves as request and answer: it goes out with the port number and is decoded again
// after the call. The magic decides whether the answer counts. Without it the result is 0 and rec
// keeps the values of an earlier tick.
int Dtisrv::dti_input_get_all(std::uint32_t port, InputGetAll& rec) {
  std::array<std::uint8_t, kInputGetAllFpgaSize> blk{};
  InputGetAllFpga req;
  req.port = port;
  encode_input_getall_fpga(req, blk);
  (void)fpga(106, blk.data());
  // The dump comes before the magic check, so a rejected block can be inspected too.
  if (cfg_.debug_on(kDbgDumpInput)) {
    env_.write_file(kInputGetDump[port != 0 ? 1 : 0], blk.data(), blk.size());
  }
  InputGetAllFpga got;
  (void)decode_input_getall_fpga(blk, got);
  if (got.magic != kInputGetAllMagic) {
    log("dti_input_get_all error: magic=0x%x, INPUT_GET_ALL_STRUCT_MAGIC=0x%x", got.magic, kInputGetAllMagic);
    return 0;
  }
  rec.serverdevtype = got.serverdevtype;
  rec.serverstatusflag = got.serverstatusflag;
  rec.path = got.path;
  rec.tod = got.tod;
  rec.clientportstatus = got.clientportstatus;
  return 1;
}

// Falls back to the first input whose link is up when no input is active, even one that the
// selection refused. With activeinput 2 and link states {2, 1} the result is 1; 2 means that there
// is no source at all.
std::uint32_t Dtisrv::dti_input_get_validport() const {
  if (cfg_.activeinput != 2) {
    return cfg_.activeinput;
  }
  if (cfg_.inputlinkstatus[0] == 1) {
    return 0;
  }
  if (cfg_.inputlinkstatus[1] == 1) {
    return 1;
  }
  return 2;
}

// Works in three passes: sort each input into usable, looped or neither, rank the usable ones,
// then delay a change of input. It counts its timers down on each call, so it must run once per
// tick, and cfg_.activeinput must still hold the previous tick's choice. The result is 0, 1, or 2
// for none.
std::uint32_t Dtisrv::dti_input_select() {
  std::uint32_t selected = 2;
  trace(kDbgTraceSelect, "dti_input_select");
  std::array<std::uint32_t, 2> usable{};
  std::array<std::uint32_t, 2> loop{};
  // hopCount has 32 bits, so only remainders below 32 own a bit: shelf 3 and shelf 67 both map to
  // bit 3, while shelf 35 has none and skips the loop check.
  const std::uint32_t shelf_bit = static_cast<std::uint32_t>(cfg_.shelfid) % 64;
  for (std::uint32_t i = 0; i < 2; ++i) {
    const InputGetAll& in = cfg_.input_getall[i];
    // An input refused here also loses a running loop hold-off, so it can be usable on the first
    // tick on which these conditions pass again. Device type 0x24 is refused because its low three
    // bits are 4.
    if (cfg_.inputportstate[i] == 0 || cfg_.inputlinkstatus[i] != 1 || (in.serverstatusflag & 0x20) == 0 ||
        (in.serverdevtype & 0x07) == 4) {
      cfg_.inputsel_has_entered_timing_loop[i] = 0;
      cfg_.inputseltimeout_loop[i] = 0;
      cfg_.inputseltimeout_newcandidate[i] = 2;
    } else if (shelf_bit < 32 && (in.path.hopCount & (1u << shelf_bit)) != 0) {
      if (cfg_.debug_on(kDbgTraceSelect)) {
        log("loop detected for input port #%d", static_cast<int>(i));
        log("hopCount=0x%x", in.path.hopCount);
        log("shelfid=%d (0x%x)", cfg_.shelfid, static_cast<unsigned>(cfg_.shelfid));
      }
      // Only the first tick of a loop loads the timer; later loop ticks let it run down. Loaded
      // with 30 on tick 1 it is 0 after tick 30, so a 5-tick loop frees the input on tick 31 and a
      // 40-tick loop on tick 41.
      if (cfg_.inputsel_has_entered_timing_loop[i] == 0) {
        cfg_.inputseltimeout_loop[i] = cfg_.inputseltimeout_loop_default;
        log("inputseltimeout_loop[%d]=%d", static_cast<int>(i), static_cast<int>(cfg_.inputseltimeout_loop[i]));
        log("0 = inputsel_has_entered_timing_loop[%d]", static_cast<int>(i));
      }
      cfg_.inputsel_has_entered_timing_loop[i] = 1;
      loop[i] = 1;
    } else {
      // The loop is gone but the hold-off still runs, so the input goes on counting as looped.
      // Clearing the entered flag below makes a new loop start the full hold-off again.
      if (cfg_.inputseltimeout_loop[i] != 0) {
        loop[i] = 1;
      } else {
        usable[i] = 1;
      }
      cfg_.inputsel_has_entered_timing_loop[i] = 0;
    }
    if (cfg_.inputseltimeout_loop[i] != 0) {
      cfg_.inputseltimeout_loop[i] -= 1;
    }
  }
  const InputGetAll& a = cfg_.input_getall[0];
  const InputGetAll& b = cfg_.input_getall[1];
  if (cfg_.debug_on(kDbgTraceSelect)) {
    log("shelfid=%d (0x%x)", cfg_.shelfid, static_cast<unsigned>(cfg_.shelfid));
    log("inputqualified=[%d, %d]", static_cast<int>(usable[0]), static_cast<int>(usable[1]));
    log("inputtimingloop=[%d, %d]", static_cast<int>(loop[0]), static_cast<int>(loop[1]));
    log("inputsel_has_entered_timing_loop=[%d, %d]", static_cast<int>(cfg_.inputsel_has_entered_timing_loop[0]),
        static_cast<int>(cfg_.inputsel_has_entered_timing_loop[1]));
    log("inputportstate=[%d, %d]", cfg_.inputportstate[0], cfg_.inputportstate[1]);
    log("inputlinkstatus=[%d, %d]", static_cast<int>(cfg_.inputlinkstatus[0]),
        static_cast<int>(cfg_.inputlinkstatus[1]));
    log("todvalid=[%d, %d]", tod_valid_bits(tod_flags(a)), tod_valid_bits(tod_flags(b)));
    log("serverdevicetype=[0x%x, 0x%x]", a.serverdevtype, b.serverdevtype);
    log("serverstatusflag=[0x%x, 0x%x]", a.serverstatusflag, b.serverstatusflag);
    log("inputseltimeout_loop=[%d, %d]", static_cast<int>(cfg_.inputseltimeout_loop[0]),
        static_cast<int>(cfg_.inputseltimeout_loop[1]));
    log("inputseltimeout_newcandidate=[%d, %d]", static_cast<int>(cfg_.inputseltimeout_newcandidate[0]),
        static_cast<int>(cfg_.inputseltimeout_newcandidate[1]));
    log("hopcount=[0x%x, 0x%x]", a.path.hopCount, b.path.hopCount);
    log("rootPriority=[%d, %d]", a.path.rootPriority, b.path.rootPriority);
    log("rootPortNumber=[%d, %d]", static_cast<int>(a.path.rootPortNumber), static_cast<int>(b.path.rootPortNumber));
  }
  // The tie-breaks run in strict order: TOD valid bits, lower root priority, fewer hops, lower
  // root port number. Input 0 wins a full tie.
  if (usable[0] != 0 && usable[1] != 0) {
    if (tod_gpssec(a) != tod_gpssec(b)) {
      cfg_.stat_gpssec_mismatched_cnt += 1;
    }
    const std::uint8_t va = tod_valid_bits(tod_flags(a));
    const std::uint8_t vb = tod_valid_bits(tod_flags(b));
    if (va != vb) {
      selected = va != 0 ? 0 : 1;
      trace(kDbgTraceSelect, "todvalid=[%d, %d]", va, vb);
      trace(kDbgTraceSelect, "todvalid, selectedport=%d", static_cast<int>(selected));
    } else if (a.path.rootPriority != b.path.rootPriority) {
      selected = a.path.rootPriority < b.path.rootPriority ? 0 : 1;
    } else if (a.path.hopCount != b.path.hopCount) {
      // Each shelf on the path adds one bit, so the number of set bits is the distance, not the
      // numeric value: 0x100 (one hop) beats 0x3 (two). Different masks with equal counts, such as
      // 0x3 and 0x5, go to input 0 without a look at the port number.
      selected = std::popcount(b.path.hopCount) < std::popcount(a.path.hopCount) ? 1 : 0;
    } else {
      selected = b.path.rootPortNumber < a.path.rootPortNumber ? 1 : 0;
    }
  } else if (usable[0] != 0) {
    selected = 0;
  } else if (usable[1] != 0) {
    selected = 1;
  }
  if (selected == 2) {
    cfg_.inputseltimeout_newcandidate = {2, 2};
  } else if (cfg_.activeinput == 2 || cfg_.activeinput == selected) {
    cfg_.inputseltimeout_newcandidate[selected] = 2;
  } else if (cfg_.inputseltimeout_newcandidate[selected] == 0) {
    cfg_.inputseltimeout_newcandidate[selected] = 2;
  } else {
    // A candidate other than the active input is turned down for this tick. The caller then stores
    // 2 as active, so the next tick takes the candidate through the branch above: a change from 0
    // to 1 runs 0, 2, 1.
    cfg_.inputseltimeout_newcandidate[selected] -= 1;
    selected = 2;
  }
  trace(kDbgTraceSelect, "inputseltimeout_newcandidate=[%d, %d]",
        static_cast<int>(cfg_.inputseltimeout_newcandidate[0]), static_cast<int>(cfg_.inputseltimeout_newcandidate[1]));
  trace(kDbgTraceSelect, "selectedport=%d", static_cast<int>(selected));
  // dti_input_port_status_check
  for (std::uint32_t i = 0; i < 2; ++i) {
    // Status values: 3 disabled, 1 selected, 2 usable but not selected, 4 looped or held off, 0
    // otherwise. On the tick that delays a change, selected is 2, so a usable candidate shows 2.
    if (cfg_.inputportstate[i] == 0) {
      cfg_.inputportstatus[i] = 3;
    } else if (usable[i] != 0) {
      cfg_.inputportstatus[i] = i == selected ? 1 : 2;
    } else if (loop[i] != 0) {
      cfg_.inputportstatus[i] = 4;
    } else {
      cfg_.inputportstatus[i] = 0;
    }
  }
  return selected;
}

void Dtisrv::dti_input_set_active_input(std::uint32_t input) {
  if (input == cfg_.prv_activeinput) {
    return;
  }
  log("dti_input_set_active_input(%d)", static_cast<int>(input));
  std::uint32_t v = input;
  (void)fpga(117, &v);
  cfg_.prv_activeinput = input;
}

// Follows dti_input_get_validport, not activeinput, so time is still taken from a linked input
// while none is active. With a source, only that port's root priority and hop count are written;
// the other port's entries stay. Without one, both are cleared.
void Dtisrv::dti_input_extract() {
  const std::uint32_t v = dti_input_get_validport();
  if (v > 1) {
    cfg_.gpssec = 0;
    cfg_.leapseconds = 0;
    cfg_.serverdevicetype = 0;
    cfg_.serverstatusflag = 0;
    cfg_.istate_cur.clock_state = 0;
    cfg_.rootpriority = {0, 0};
    cfg_.hopcount = {0, 0};
    return;
  }
  const InputGetAll& in = cfg_.input_getall[v];
  cfg_.serverdevicetype = in.serverdevtype;
  cfg_.serverstatusflag = in.serverstatusflag;
  cfg_.gpssec = tod_gpssec(in);
  cfg_.leapseconds = in.tod[5];
  cfg_.rootpriority[v] = in.path.rootPriority;
  cfg_.hopcount[v] = in.path.hopCount;
}

int Dtisrv::dti_input_processing() {
  trace(kDbgTraceCycle, "dti_input_processing");
  for (std::uint32_t i = 0; i < 2; ++i) {
    // A port that is not read gets link state 0, which makes dti_input_select refuse it; with
    // kDbgSkipInput set, both are refused and the active input becomes 2.
    if (cfg_.inputportstate[i] != 0 && !cfg_.debug_on(kDbgSkipInput)) {
      trace(kDbgTraceCycle, "dti_input_processing #%d", static_cast<int>(i));
      (void)dti_input_get_all(i, cfg_.input_getall[i]);
      cfg_.inputlinkstatus[i] = (cfg_.input_getall[i].clientportstatus & 1) != 0 ? 1 : 2;
      cfg_.stat_input_get_cnt[i] += 1;
    } else {
      cfg_.inputlinkstatus[i] = 0;
    }
  }
  cfg_.activeinput = dti_input_select();
  dti_input_set_active_input(cfg_.activeinput);
  trace(kDbgTraceCycle, "activeinput=%d", static_cast<int>(cfg_.activeinput));
  // The test for 2 must come first, because the value indexes an array of two inputs.
  cfg_.todvalid =
      (cfg_.activeinput != 2 && tod_valid_bits(tod_flags(cfg_.input_getall[cfg_.activeinput])) != 0) ? 1 : 0;
  dti_input_extract();
  return 1;
}

}  // namespace dtisrv
