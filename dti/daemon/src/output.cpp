// The output path: each tick, per output port, the set-all block with the TOD and path-trace
// messages goes to the FPGA and the port's get-all block comes back with the client's and the
// link's state.
#include "dtisrv/daemon.h"
#include "platform/codec.h"

namespace dtisrv {

// An expansion shelf passes on the root it hears and adds itself to the path; any other target
// announces itself as root. The caller reuses one OutputPort for both ports, so whatever differs
// between ports has to be written on each call.
void Dtisrv::dti_output_prepare_path(OutputPort& port) {
  PathInfo& p = port.path;
  const std::uint32_t n = port.port & 1;
  if (cfg_.target == kTargetExp) {
    p.rootVersion = 0;
    p.myIpFour = cfg_.ipv4;
    p.myPortNumber = port.port;
    p.myVersion = 0;
    // The same lookup as in dti_input_extract keeps the path and the GPS seconds on one source.
    // With no source the root fields are zeroed, but the shelf's own address and port number stay.
    const std::uint32_t valid = dti_input_get_validport();
    if (valid > 1) {
      p.rootIpFour = 0;
      p.rootPortNumber = 0;
      p.rootPriority = 0;
      p.hopCount = 0;
      p.cmtod = {};
      return;
    }
    const PathInfo& in = cfg_.input_getall[valid].path;
    p.rootIpFour = in.rootIpFour;
    p.rootPortNumber = in.rootPortNumber;
    p.rootPriority = in.rootPriority;
    p.cmtod = in.cmtod;
    p.hopCount = in.hopCount;
    const std::uint32_t bit = static_cast<std::uint32_t>(cfg_.shelfid) % 64;
    // This is the bit that dti_input_select looks for. Shelf 3 turns 0x100 into 0x108, and if bit
    // 0x8 comes back on an input, that input is treated as a loop.
    if (bit < 32) {
      p.hopCount |= 1u << bit;
    }
    return;
  }
  // The card is a root server: its messages name itself as root and carry no own-server item.
  p.rootIpFour = cfg_.ipv4;
  // Root port numbers count from 1, so output 0 announces 1; kTargetImc announces 0.
  p.rootPortNumber = cfg_.target == kTargetImc ? 0 : port.port + 1;
  p.rootVersion = 0;
  p.myIpFour = 0;
  p.hopCount = cfg_.hopcount[n];
  p.rootPriority = cfg_.rootpriority[n];
  p.cmtod = dti_output_istate2cmpath(cfg_.istate_cur);
}

OutputSetAll Dtisrv::build_output_setall(const OutputPort& port) {
  OutputSetAll b;
  std::array<std::uint8_t, 42> trace{};
  const std::size_t len = dti_output_build_trace_message(port.path, trace);
  std::copy(trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(len), b.path.begin());
  // The receiver needs the used length, since the path field is larger than the message: the items
  // of a root card in the output tests take 30 bytes.
  b.pathlength = static_cast<std::uint32_t>(len);
  b.tod = dti_output_build_TOD_message(cfg_.timesettingmode, cfg_.todvalid, cfg_.todmessagemode, cfg_.gpssec,
                                       cfg_.leapseconds);
  // A TOD message that fails the check is only logged; the block still goes out.
  if (!dti_tod_msg_is_valid(b.tod)) {
    log("!dti_tod_msg_valid");
  }
  b.portenable = cfg_.outputportstate[port.port & 1];
  b.gpssec = cfg_.gpssec;
  b.port = port.port;
  b.led = port.led;
  b.devtype = cfg_.serverdevicetype;
  b.serverstatusflag = cfg_.serverstatusflag;
  return b;
}

void Dtisrv::dump_setall(std::span<const std::uint8_t, kOutputSetAllSize> blk) {
  OutputSetAll b;
  (void)decode_output_setall(blk, b);
  log("dti_output_dump_setall (%d) bytes", static_cast<int>(kOutputSetAllSize));
  log("port=%d", static_cast<int>(b.port));
  log("led=%d", static_cast<int>(b.led));
  log("setoutallsize=%d", static_cast<int>(b.size));
  log("magic=0x%x", b.magic);
  log("validflag=0x%x", b.validflag);
  log("devtype=0x%x", b.devtype);
  log("serverstatusflag=0x%x", b.serverstatusflag);
  log("tod message:");
  // The short form prints 6 bytes, the flags, seconds and leap seconds; the long form prints 41.
  const std::size_t tod_len = tod_message_mode(b.tod[0]) != 0 ? kTodMessageSize : kTodShortSize;
  for (std::size_t i = 0; i < tod_len; ++i) {
    log("buf[%d]=0x%x (%d)", static_cast<int>(i), b.tod[i], b.tod[i]);
  }
  log("gpssec=0x%x", b.gpssec);
  log("pathlength=%d", static_cast<int>(b.pathlength));
  log("path:");
  // The length comes out of the block itself, so it is capped before it is used to index the path.
  for (std::size_t i = 0; i < std::min<std::size_t>(b.pathlength, kPathTraceMax); ++i) {
    log("buf[%d]=0x%x (%d)", static_cast<int>(i), b.path[i], b.path[i]);
  }
}

void Dtisrv::dump_getall(std::span<const std::uint8_t, kOutputGetAllSize> blk) {
  OutputGetAll g;
  (void)decode_output_getall(blk, g);
  log("dti_output_dump_getall (%d) bytes", static_cast<int>(kOutputGetAllSize));
  log("port=%d", static_cast<int>(g.port));
  log("clientdevtype=0x%x", g.clientdevtype);
  log("clientstatusflags=0x%x", g.clientstatusflags);
  log("cabledelay=0x%x (%d)", g.cabledelay, static_cast<int>(g.cabledelay));
  log("statusreg1=0x%x", g.statusreg1);
  log("statusreg2=0x%x", g.statusreg2);
  log("magic=0x%x, OUTPUT_GET_ALL_STRUCT_MAGIC=0x%x", g.magic, kOutputGetAllMagic);
}

// Returns 0 without building anything when the device is closed. The printout and the dump are
// made before the request, so they show the block as it is handed over.
int Dtisrv::dti_output_set_all(const OutputPort& port) {
  if (cfg_.fd == -1) {
    return 0;
  }
  std::array<std::uint8_t, kOutputSetAllSize> blk{};
  encode_output_setall(build_output_setall(port), blk);
  if (cfg_.debug_on(kDbgPrintOutput)) {
    dump_setall(blk);
  }
  if (cfg_.debug_on(kDbgDumpOutput)) {
    env_.write_file(kOutputSetDump[port.port & 1], blk.data(), blk.size());
  }
  (void)fpga(109, blk.data());
  return 1;
}

// rec is both input and output: the caller sets its port, and its old contents are encoded into
// the request. If the call leaves the block untouched, as with a closed device, the previous
// values are decoded again. Unlike in dti_input_get_all, a wrong magic is logged but the values
// are kept.
int Dtisrv::dti_output_get_all(OutputGetAll& rec) {
  rec.size = kOutputGetAllSize;
  std::array<std::uint8_t, kOutputGetAllSize> blk{};
  encode_output_getall(rec, blk);
  (void)fpga(108, blk.data());
  (void)decode_output_getall(blk, rec);
  if (cfg_.debug_on(kDbgDumpOutput)) {
    env_.write_file(kOutputGetDump[rec.port != 0 ? 1 : 0], blk.data(), blk.size());
  }
  if (cfg_.debug_on(kDbgPrintOutput)) {
    dump_getall(blk);
  }
  if (rec.magic != kOutputGetAllMagic) {
    log("dti_output_get_all error: magic=0x%x, OUTPUT_GET_ALL_STRUCT_MAGIC=0x%x", rec.magic, kOutputGetAllMagic);
  }
  return 1;
}

int Dtisrv::dti_output_processing() {
  trace(kDbgTraceCycle, "dti_output_processing");
  // Without a shelf id no port is written or read, and the link and port states keep their last
  // values.
  if (cfg_.shelfid == kInvalidIstateValue) {
    log("out: INVALID_ISTATE_VALUE == dticfg->shelfid");
    return 1;
  }
  OutputPort port;
  const std::uint32_t ports = cfg_.target == kTargetImc ? 1 : 2;
  for (std::uint32_t n = 0; n < ports; ++n) {
    if (cfg_.outputportstate[n] == 0) {
      cfg_.outputlinkstatus[n] = 0;
    }
    if (cfg_.debug_on(kDbgSkipOutput)) {
      cfg_.outputlinkstatus[n] = 0;
      continue;
    }
    trace(kDbgTraceCycle, "DTI output #%d", static_cast<int>(n));
    port.port = n;
    dti_output_prepare_path(port);
    (void)dti_output_set_all(port);
    OutputGetAll& get = cfg_.output_getall[n];
    get.port = n;
    (void)dti_output_get_all(get);
    std::uint32_t link;
    // The targets differ in register and in polarity. For kTargetExp a set bit 0 of statusreg1
    // means link up; for the others a set bit 1 means down, in statusreg2 for kTargetImc and in
    // statusreg1 otherwise. An all-zero answer is thus down on the first and up on the rest.
    switch (cfg_.target) {
      case kTargetExp:
        link = (get.statusreg1 & 0x01) != 0 ? 1 : 2;
        break;
      case kTargetImc:
        link = (get.statusreg2 & 0x02) != 0 ? 2 : 1;
        break;
      default:
        link = (get.statusreg1 & 0x02) != 0 ? 2 : 1;
        break;
    }
    cfg_.outputlinkstatus[n] = link;
    // A disabled port reports 2 whatever its link shows; an enabled one reports 1 with link up and
    // 0 with link down.
    cfg_.outputportstatus[n] = cfg_.outputportstate[n] == 0 ? 2 : (link == 2 ? 0 : 1);
    cfg_.stat_output_cnt[n] += 1;
  }
  return 1;
}

}  // namespace dtisrv
