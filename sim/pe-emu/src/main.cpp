// pe-emu: the packet engine of one packet port of a simulated card, in line between the card's
// port and the wire as the FPGA is on the card.
//
//   pe-emu [-d] [-e ENGINE] CARD_IF WIRE_IF
//
// CARD_IF is the far end of the card's packet port (eth2 for engine 0, eth3 for engine 1),
// WIRE_IF the link to the network. Frames from the card go to the wire unchanged; frames from
// the wire go to the card unless the engine's filters drop them or the engine answers them.
// While the card has switched its port's transmission off (the driver's request 0x89F1 on eth2
// or eth3), nothing goes to the wire: neither the card's frames nor the engine's.
// The engine's memory is the card's FPGA model below CARD_ROOT, its clock the model's time of
// day; the program never sets the machine's clock. -d copies the log to standard output.
// Prints "ready" once both ports are open and runs until SIGTERM or SIGINT.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "peemu/emulator.h"
#include "peemu/packet_port.h"
#include "peemu/tx_switch.h"
#include "platform/fd.h"
#include "platform/fpga.h"
#include "platform/log.h"

namespace {

constexpr int kFramesPerRound = 256;
constexpr std::int64_t kTaiGpsSeconds = 19;  // frames taken from one side before the schedule runs again

class FpgaTod : public peemu::TodSource {
 public:
  explicit FpgaTod(int fd) : fd_(fd) {}
  std::int64_t now_ns() override {
    plat::fpga::TimeOfDay t{};
    plat::fpga::request(fd_, plat::fpga::kTimeOfDay, &t);
    return static_cast<std::int64_t>(t.seconds) * 1'000'000'000 + t.nanoseconds;
  }
  // The clock counts the PTP timescale: UTC plus the TAI - UTC offset, which is the leap count
  // (GPS - UTC) and the 19 s between TAI and GPS time.
  std::int64_t utc_offset_ns() override {
    std::uint32_t leap = 0;
    plat::fpga::request(fd_, plat::fpga::kLeapRead, &leap);
    return (static_cast<std::int64_t>(leap) + kTaiGpsSeconds) * 1'000'000'000;
  }

 private:
  int fd_;
};

class PortOut : public peemu::WireOut {
 public:
  PortOut(peemu::PacketPort& port, plat::fpga::Model& model, peemu::TxSwitch& tx)
      : port_(port), model_(model), tx_(tx) {}
  std::int64_t send(std::span<const std::uint8_t> frame, bool want_tx_time) override {
    if (!tx_.on()) {
      ++held;
      return 0;
    }
    std::int64_t sent = 0;
    if (!port_.send(frame, want_tx_time ? &sent : nullptr)) {
      ++failed;
      return 0;
    }
    return sent != 0 ? sent + model_.tod_offset_ns() : 0;
  }
  std::uint64_t failed = 0;
  std::uint64_t held = 0;  // frames not sent while the port's transmission was off

 private:
  peemu::PacketPort& port_;
  plat::fpga::Model& model_;
  peemu::TxSwitch& tx_;
};

int usage() {
  std::fprintf(stderr, "usage: pe-emu [-d] [-e 0|1] CARD_IF WIRE_IF\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t engine = 0;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    const std::string opt = argv[arg];
    if (opt == "-d") {
      plat::set_log_stdout(true);
    } else if (opt == "-e" && arg + 1 < argc &&
               (std::strcmp(argv[arg + 1], "0") == 0 || std::strcmp(argv[arg + 1], "1") == 0)) {
      engine = static_cast<std::uint16_t>(argv[++arg][0] - '0');
    } else {
      return usage();
    }
  }
  if (argc - arg != 2) {
    return usage();
  }
  const std::string card_if = argv[arg];
  const std::string wire_if = argv[arg + 1];

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  plat::UniqueFd stop_fd(signalfd(-1, &stop_signals, SFD_CLOEXEC));

  plat::fpga::Model* model = plat::fpga::Model::attach();
  plat::UniqueFd fpga(plat::fpga::open_device());
  if (model == nullptr || !fpga) {
    std::fprintf(stderr, "pe-emu: no FPGA model below the card root (CARD_ROOT)\n");
    return 1;
  }
  peemu::PacketPort card;
  peemu::PacketPort wire;
  if (!card.open(card_if) || !wire.open(wire_if)) {
    std::fprintf(stderr, "pe-emu: cannot open packet sockets on %s and %s: %s\n", card_if.c_str(), wire_if.c_str(),
                 std::strerror(errno));
    return 1;
  }

  peemu::ModelWindow window(*model);
  FpgaTod tod(fpga.get());
  peemu::TxSwitch tx("eth" + std::to_string(2 + engine));
  PortOut out(wire, *model, tx);
  peemu::Emulator emu(peemu::EmulatorEnv{&window, &out, &tod}, engine);
  // The engine stamps a one-step Sync as it leaves the port. Here the stamp is read just before
  // the frame is built and sent, and anything that runs in between puts the Sync late by as long
  // as it lasts (a client sees that as an offset of milliseconds on a loaded machine). Real-time
  // priority, where the system grants it, keeps ordinary processes from coming between them.
  sched_param rt{};
  rt.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
  if (sched_setscheduler(0, SCHED_FIFO, &rt) != 0) {
    plat::log_msg(LOG_INFO, "packet engine %u runs without real-time priority: %s", static_cast<unsigned>(engine),
                  std::strerror(errno));
  }
  plat::log_msg(LOG_INFO, "packet engine %u between %s and %s", static_cast<unsigned>(engine), card_if.c_str(),
                wire_if.c_str());
  std::printf("ready\n");
  std::fflush(stdout);

  peemu::PortFrame frame;
  for (;;) {
    const std::int64_t next = emu.run_schedule();
    const std::int64_t wait = std::clamp<std::int64_t>(next - tod.now_ns(), 0, peemu::kMaxIdleNs);
    const timespec timeout{0, static_cast<long>(wait)};
    pollfd fds[3] = {{stop_fd.get(), POLLIN, 0}, {card.fd(), POLLIN, 0}, {wire.fd(), POLLIN, 0}};
    if (ppoll(fds, 3, &timeout, nullptr) < 0 && errno != EINTR) {
      plat::log_msg(LOG_ERR, "pe-emu: poll failed: %s", std::strerror(errno));
      return 1;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      break;
    }
    for (int n = 0; n < kFramesPerRound && card.receive(frame); ++n) {
      if (tx.on()) {
        wire.forward(frame);
      } else {
        ++out.held;
      }
    }
    for (int n = 0; n < kFramesPerRound && wire.receive(frame); ++n) {
      const std::int64_t rx_tod = frame.rx_realtime_ns + model->tod_offset_ns();
      if (emu.receive(frame.bytes, rx_tod) == peemu::Verdict::kPass) {
        card.forward(frame);
      }
    }
  }
  const peemu::EmulatorStats& s = emu.stats();
  const peemu::NtpStats& n = emu.ntp_stats();
  plat::log_msg(LOG_INFO,
                "packet engine %u stops: %llu Sync, %llu Follow_Up, %llu Announce, %llu Delay_Resp, %llu Delay_Req "
                "sent, %llu requests answered from the reflector set, %llu NTP answers, %llu NTP requests sent, %llu "
                "NTP requests beyond the limit, "
                "%llu frames passed, %llu dropped, %llu skipped, %llu sends failed, %llu frames held while "
                "transmission was off",
                static_cast<unsigned>(engine), static_cast<unsigned long long>(s.syncs),
                static_cast<unsigned long long>(s.follow_ups), static_cast<unsigned long long>(s.announces),
                static_cast<unsigned long long>(s.delay_resps), static_cast<unsigned long long>(s.delay_reqs),
                static_cast<unsigned long long>(s.reflections), static_cast<unsigned long long>(n.answers),
                static_cast<unsigned long long>(n.requests), static_cast<unsigned long long>(n.refused),
                static_cast<unsigned long long>(s.passed), static_cast<unsigned long long>(s.dropped),
                static_cast<unsigned long long>(s.skipped), static_cast<unsigned long long>(out.failed),
                static_cast<unsigned long long>(out.held));
  return 0;
}
