// A program download through the route thread: a 100000-byte image goes from a client's file
// request through the route thread, the link and a pseudo-terminal to rtesim's engine, one
// 1038-byte block per acknowledgement. Its time is reported as a multiple of a floor measured in
// the same run: the same frame bytes written through a pseudo-terminal to a reader, with no
// protocol. Both run once as fast as the pseudo-terminal goes and once with the engine taking
// bytes at the serial line's rate (38400 baud 8N1: 3840 bytes a second), where the floor's
// reader takes them at that rate too.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "enginelink/link.h"
#include "enginelink/manager.h"
#include "enginelink/route.h"
#include "enginelink/runtime.h"
#include "kit/card_root.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "korv_rcom.h"
#include "korv_rcom_wire.h"
#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"
#include "rtesim/image.h"
#include "smoke.h"

namespace {

using namespace enginelink;
using Clock = std::chrono::steady_clock;

constexpr int kLineBytesPerSecond = 3840;
constexpr const char* kImage = "/active/appl/rte.dld";

class NoTargets : public NoticeTargets {
 public:
  bool OpenFpga() override { return false; }
  bool ReadCardStatus(std::uint32_t&) override { return false; }
  void SetActiveRefCard(const char*) override {}
};

// The route thread and the link against rtesim, connected once. The threads' clock is a virtual
// one that stops once the link is up: no resend or keep-alive tick runs during a download, so
// the figures are the protocol's own.
// Why the rig did not start (empty while it has not failed).
std::string& rig_failure() {
  static std::string why;
  return why;
}

class Rig {
 public:
  bool Start() {
    const std::string rtesim = kit::program("rtesim");
    if (::access(rtesim.c_str(), X_OK) != 0) {
      return Fail("no program " + rtesim + " (build the target rtesim, or set CARD_BUILD_DIR to its build tree)");
    }
    if (!engine_.start({rtesim, "--engine"}, {{"CARD_ROOT", root_.path()}, {"CARD_TIME_SCALE", "1"}},
                       root_.path() + "/rtesim.log") ||
        !engine_.wait_for_log("ready", 10000)) {
      return Fail(rtesim + " --engine was not ready within 10 s: " + engine_.log());
    }
    std::filesystem::create_directories(root_.path() + "/active/appl");
    if (!rtesim::WriteImageWithDigest(plat::card_path(kImage), rtesim::MakeProgramImage(0x050315))) {
      return Fail("the image " + plat::card_path(kImage) + " could not be written");
    }
    manager_ = CreateSerialLink(runtime_, "/dev/ttyS1", 60);
    manager_->GetPort()->SetTimeout(50);
    manager_->SetDetached(0);
    manager_->GetReceiver()->SetDetached(0);
    route_ = std::make_unique<CRouteThread>(runtime_, manager_->GetLink(), 58, &targets_);
    route_->SetDetached(0);
    manager_->Start();
    route_->Start();
    for (int i = 0; i < 120 && manager_->GetLink()->GetState() != CSPtpLink::kConn; ++i) {
      clock_.advance_ms(1000);
      kit::wait_until([&] { return manager_->GetLink()->GetState() == CSPtpLink::kConn; }, 100);
    }
    if (manager_->GetLink()->GetState() != CSPtpLink::kConn) {
      return Fail("the link to rtesim's engine did not connect: " + engine_.log());
    }
    if (!kit::wait_until([&] { return manager_->GetLink()->FindClient(kPortEngineReply) != nullptr; }, 5000)) {
      return Fail("the engine's reply port did not appear on the link within 5 s");
    }
    return true;
  }
  // Why Start() failed.
  const std::string& failure() const { return failure_; }
  ~Rig() {
    runtime_.RequestStop();
    clock_.advance_ms(2000);
    if (manager_) {
      manager_->Join();
      manager_->GetReceiver()->Join();
    }
    if (route_) {
      route_->Join();
    }
  }
  std::string Control(const std::string& line) {
    plat::UniqueFd fd = plat::unix_connect("/tmp/.rtesim_ctl", 50);
    const std::string text = line + "\n";
    plat::send_all(fd.get(),
                   std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    std::string answer;
    std::uint8_t buf[256];
    ssize_t n = 0;
    while ((n = plat::recv_some(fd.get(), buf, 5000)) > 0) {
      answer.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    return answer;
  }

 private:
  kit::ScopedCardRoot root_;
  kit::ChildProgram engine_;
  plat::VirtualClock clock_{false};
  plat::ScopedClock scoped_{clock_};
  Runtime runtime_;
  NoTargets targets_;
  std::unique_ptr<CSPtpManager> manager_;
  std::unique_ptr<CRouteThread> route_;
  std::string failure_;

  bool Fail(std::string why) {
    failure_ = std::move(why);
    return false;
  }
};

// The rig started once for the run; none when it could not start, `failure` then says why.
Rig* rig() {
  static std::unique_ptr<Rig> r;
  static bool started = false;
  if (!started) {
    started = true;
    r = std::make_unique<Rig>();
    if (!r->Start()) {
      rig_failure() = r->failure();
      r.reset();
    }
  }
  return r.get();
}

// The frames that carry the image, as the link writes them to the port.
std::vector<std::uint8_t> imageFrames() {
  const auto image = rtesim::MakeProgramImage(0x050315);
  std::vector<std::uint8_t> wire;
  for (std::size_t offset = 0; offset < image.size(); offset += kFileBlockData) {
    std::vector<std::uint8_t> body(kFrameHeaderBytes + kFileBlockSize);
    EncodeFrameHeader(FrameHeader{DataControlByte(2, 2), kPortFileBlock, static_cast<std::uint16_t>(kFileBlockSize)},
                      body);
    const std::size_t n = std::min(kFileBlockData, image.size() - offset);
    EncodeFileBlock(EngineFileBlock{1, static_cast<std::uint32_t>(image.size()), static_cast<std::uint32_t>(offset),
                                    std::span<const std::uint8_t>(image.data() + offset, n)},
                    std::span<std::uint8_t>(body).subspan(kFrameHeaderBytes));
    std::vector<std::uint8_t> frame(kMaxWireFrame);
    frame.resize(EncodeEngineLinkFrame(body, frame));
    wire.insert(wire.end(), frame.begin(), frame.end());
  }
  return wire;
}

// Seconds to carry bytes through a fresh pseudo-terminal to a reader that takes them at
// bytesPerSecond (0: as fast as they come).
double ptySeconds(const std::vector<std::uint8_t>& bytes, int bytesPerSecond) {
  plat::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    return 0;
  }
  plat::UniqueFd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios tio{};
  for (int fd : {master.get(), slave.get()}) {
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
  }
  const auto start = Clock::now();
  std::thread reader([&] {
    std::uint8_t buf[512];
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(master.get(), buf, sizeof(buf));
      if (n <= 0) {
        return;
      }
      got += static_cast<std::size_t>(n);
      if (bytesPerSecond > 0) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<std::int64_t>(
                                                  1e6 * static_cast<double>(got) / bytesPerSecond)));
      }
    }
  });
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(slave.get(), bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  reader.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double floorSeconds(int bytesPerSecond) {
  static std::map<int, double> measured;
  auto it = measured.find(bytesPerSecond);
  if (it == measured.end()) {
    it = measured.emplace(bytesPerSecond, ptySeconds(imageFrames(), bytesPerSecond)).first;
  }
  return it->second;
}

// One whole download from a client socket of this thread: true when it ended with status 1.
bool download() {
  int thread = 0;
  std::unique_ptr<CLocalUdp> ep(CreateDynamicSocket(&thread));
  const std::uint32_t seq = static_cast<std::uint32_t>(thread) << 8 | 1;
  std::uint8_t req[rcom_wire::kFileRequestSize];
  rcom_wire::encode_file_request(rcom_wire::FileRequest{seq, kImage}, req);
  ep->SendTo(req, sizeof(req), plat::card_path(kRouteServerPath).c_str());
  std::uint8_t buf[64];
  for (;;) {
    const int n = ep->RecvFrom(buf, sizeof(buf), nullptr, 60000);
    rcom_wire::StatusReply r;
    if (n <= 0 || !rcom_wire::decode_status_reply(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), r)) {
      return false;
    }
    if (r.status != kDownloadMore) {
      return r.status == kDownloadDone;
    }
  }
}

void BM_PtyFloor(benchmark::State& state) {
  const auto bytes = imageFrames();
  const int rate = static_cast<int>(state.range(0));
  double seconds = 0;
  for (auto _ : state) {
    seconds += ptySeconds(bytes, rate);
  }
  state.counters["s_per_image"] = seconds / static_cast<double>(state.iterations());
}

void BM_Download(benchmark::State& state) {
  Rig* r = rig();
  if (r == nullptr) {
    state.SkipWithError(("rtesim and the link did not come up: " + rig_failure()).c_str());
    return;
  }
  const int rate = static_cast<int>(state.range(0));
  r->Control("pace " + std::to_string(rate));
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!download()) {
      state.SkipWithError("the download did not complete");
      break;
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  r->Control("pace 0");
  const double perImage = seconds / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["s_per_image"] = perImage;
  state.counters["x_floor"] = perImage / floorSeconds(rate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100000);
}

BENCHMARK(BM_PtyFloor)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
// At the line rate one image takes about half a minute: measured once. A smoke run paces a
// hundred times faster, which still goes through the engine's pacing.
const int kPacedRate = card_bench::pick(kLineBytesPerSecond, 100 * kLineBytesPerSecond);
BENCHMARK(BM_PtyFloor)->Arg(kPacedRate)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download)->Arg(kPacedRate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
