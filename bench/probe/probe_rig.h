// What the PTP probes' benchmarks share: the rig that runs a probe daemon behind the
// packet-engine emulator with ptp4l as its grandmaster and a ptp4l slave of the same grandmaster,
// in a network namespace of the benchmark's own (root only), the parameter and
// card-communication daemons as in-process fakes; and the measuring windows. Each window starts
// once the probe sends its per-packet records and lasts 2 s; it sets the probe's CPU (all its
// threads, the 1 ms timer tick included) per frame it received beside two floors of the same run:
//   probe_us_per_frame   the probe's CPU / the frames of the window
//   bare_us_per_frame    a bare receive's thread CPU of the same frames / the frames
//   ptp4l_us_per_sync    the ptp4l slave's CPU / the Syncs it was sent in the window
//   x_bare, x_ptp4l      probe_us_per_frame over each floor
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cpu_time.h"
#include "fakes/cardlinkd.h"
#include "fakes/paramd.h"
#include "kit/card_root.h"
#include "kit/netns.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "platform/cmd.h"

namespace probe_bench {

constexpr int kWindowMs = 2000;
// A probe record's text follows the request's 5 bytes.
constexpr std::size_t kRecordText = 5;
// Bounds of the waits on a loaded machine: a program's readiness, and the probe's first records
// (its frame analyser holds them for its first seconds of following the grandmaster).
constexpr int kReadyMs = 10000;
constexpr int kRecordsMs = 120000;

struct ProbeRig {
  kit::ScopedCardRoot root;
  std::unique_ptr<kit::PrivateNetns> netns;
  std::vector<std::string> namedNetns;  // deleted once the programs have stopped
  fakes::FakeParamd paramd;
  fake::CardLinkBridge bridge;
  std::unique_ptr<fake::FakeCardLinkd> link;
  kit::ChildProgram emu, gm, slave, probe;
  std::string failure;

  ProbeRig() = default;
  ProbeRig(const ProbeRig&) = delete;
  ProbeRig& operator=(const ProbeRig&) = delete;

  bool fail(const std::string& why) {
    failure = why;
    return false;
  }

  std::string dir() const { return root.path(); }

  // The calling thread in a namespace of its own and the named namespaces made (the destructor
  // deletes them; under the test command its ip also records them, so they go however the run
  // ends), then the commands run in order; the links listed are up with their queueing discipline
  // attached, those of a named namespace looked at inside it.
  bool buildNetwork(const std::vector<std::string>& named, const std::vector<std::vector<std::string>>& commands,
                    const std::vector<std::pair<std::string, std::vector<std::string>>>& links) {
    netns = std::make_unique<kit::PrivateNetns>();
    if (!netns->ok()) {
      return fail(netns->reason());
    }
    for (const std::string& name : named) {
      if (!plat::run_command({"ip", "netns", "add", name}).ok()) {
        return fail("ip netns add " + name + " failed");
      }
      namedNetns.push_back(name);
    }
    const std::string failed = kit::run_commands(commands);
    if (!failed.empty()) {
      return fail("building the network: " + failed + " failed");
    }
    for (const auto& entry : links) {
      const std::string& ns = entry.first;
      const std::vector<std::string>& names = entry.second;
      bool up = false;
      if (ns.empty()) {
        up = kit::wait_links_up(names, kReadyMs);
      } else if (!kit::in_netns(ns, [&] { up = kit::wait_links_up(names, kReadyMs); })) {
        return fail("cannot join the namespace " + ns);
      }
      if (!up) {
        return fail("links not up within " + std::to_string(kReadyMs) + " ms" + (ns.empty() ? "" : " in " + ns));
      }
    }
    return true;
  }

  // The build's programs are there and the card's FPGA model is at its power-on state.
  bool prepareCard(const std::vector<std::string>& programs) {
    for (const std::string& program : programs) {
      if (::access(kit::program(program).c_str(), X_OK) != 0) {
        return fail("no program " + kit::program(program) + " (build it, or set CARD_BUILD_DIR to its build tree)");
      }
    }
    const plat::CommandResult reset =
        kit::run_program({kit::program("fpgasim"), "--root", dir(), "reset"}, {}, {}, kReadyMs);
    return reset.ok() ? true
                      : fail("fpgasim --root " + dir() + " reset ended with " + std::to_string(reset.exit_code) + ": " +
                             reset.output);
  }

  // The parameter daemon's fake holding the probe's configuration (instance 0) and the
  // card-communication daemon's fake of card IOC1.
  bool startFakes(const std::vector<std::pair<int, std::string>>& configuration) {
    for (const auto& [id, value] : configuration) {
      paramd.set(id, 0, 0, 0, value);
    }
    link = std::make_unique<fake::FakeCardLinkd>(bridge, fake::kCardIoc1, dir());
    if (!paramd.start()) {
      return fail("the parameter daemon's fake did not start");
    }
    return link->start() ? true : fail("the card-communication daemon's fake did not start");
  }

  // The packet-engine emulator between the probe's port (eth2, whose far end is c2) and the wire
  // (w2), ready.
  bool startEmulator() {
    if (!emu.start({kit::program("pe-emu"), "c2", "w2"}, {{"CARD_ROOT", dir()}}, dir() + "/pe-emu.out")) {
      return fail("pe-emu did not start");
    }
    return emu.wait_for_log("ready", kReadyMs) ? true : fail("pe-emu not ready: " + emu.log());
  }

  // The probe program (in the foreground) under the card root; true once it sends per-packet
  // records ("f,") to the card-communication daemon: it follows the grandmaster.
  bool startProbe(const std::string& program) {
    if (!probe.start({kit::program(program), "-f"}, {{"CARD_ROOT", dir()}}, dir() + "/" + program + ".out")) {
      return fail(program + " did not start");
    }
    const bool following = kit::wait_until(
        [&] {
          for (const fake::Bytes& r : link->requests()) {
            if (r.size() > kRecordText + 2 && r[kRecordText] == 'f' && r[kRecordText + 1] == ',') {
              return true;
            }
          }
          return !probe.running();
        },
        kRecordsMs);
    if (following && probe.running()) {
      return true;
    }
    return fail(program +
                (probe.running() ? " sent no records within " + std::to_string(kRecordsMs) + " ms"
                                 : " ended (status " + std::to_string(probe.exit_status()) + ")") +
                "; its log:\n" + probe.log() + "\ngrandmaster:\n" + gm.log() + "\npe-emu:\n" + emu.log());
  }

  ~ProbeRig() {
    probe.stop();
    slave.stop();
    gm.stop();
    emu.stop();
    if (link) {
      link->stop();
    }
    paramd.stop();
    for (const std::string& name : namedNetns) {
      (void)plat::run_command({"ip", "netns", "del", name});
    }
    netns.reset();
  }
};

// The measuring windows of a started rig. The floor reads the probe's frames for a window:
// drain() drops what waits, run(ms, frames, syncs) reads for ms and adds the frames it read and
// the Syncs the ptp4l slave was sent meanwhile.
template <typename Floor>
void measureWindows(benchmark::State& state, ProbeRig& rig, Floor& floor) {
  std::int64_t frames = 0;
  std::int64_t syncs = 0;
  std::int64_t probe_ns = 0;
  std::int64_t bare_ns = 0;
  std::int64_t slave_ns = 0;
  for (auto _ : state) {
    floor.drain();
    rig.link->clear_requests();
    const std::int64_t probe0 = card_bench::process_cpu_ns(rig.probe.pid());
    const std::int64_t slave0 = card_bench::process_cpu_ns(rig.slave.pid());
    const std::int64_t bare0 = card_bench::thread_cpu_ns();
    floor.run(kWindowMs, frames, syncs);
    bare_ns += card_bench::thread_cpu_ns() - bare0;
    probe_ns += card_bench::process_cpu_ns(rig.probe.pid()) - probe0;
    slave_ns += card_bench::process_cpu_ns(rig.slave.pid()) - slave0;
  }
  if (frames == 0 || syncs == 0) {
    const std::string why = frames == 0
                                ? "the bare receive read no frames in the windows; the probe's log:\n" + rig.probe.log()
                                : "the ptp4l slave was sent no Syncs in the windows; its log:\n" + rig.slave.log();
    state.SkipWithError(why.c_str());
    return;
  }
  const double probe_us = static_cast<double>(probe_ns) / 1000.0 / static_cast<double>(frames);
  const double bare_us = static_cast<double>(bare_ns) / 1000.0 / static_cast<double>(frames);
  const double slave_us = static_cast<double>(slave_ns) / 1000.0 / static_cast<double>(syncs);
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["probe_us_per_frame"] = probe_us;
  state.counters["bare_us_per_frame"] = bare_us;
  state.counters["ptp4l_us_per_sync"] = slave_us;
  state.counters["x_bare"] = bare_us > 0 ? probe_us / bare_us : 0;
  state.counters["x_ptp4l"] = slave_us > 0 ? probe_us / slave_us : 0;
}

}  // namespace probe_bench
