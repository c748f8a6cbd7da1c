/*
 * Builds the daemon's threads and leads the engine through its start: wait for the link, ask the
 * running version, send the program file, command a start after a download, then idle. The waits
 * in Run go through Sleep, so a stop makes it return 0 within about one step of 100 ms. Stop joins
 * what Run started. Alarms and trail words only report the outcome; the sequence does not depend
 * on whether they get out.
 */
#include "enginelink/sptp_main.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "korv_rcom.h"
#include "platform/clock.h"
#include "platform/daemon.h"
#include "platform/fd.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace enginelink {
namespace {

constexpr std::int16_t kVersionId = 1;
constexpr std::int16_t kStartId = 3;
constexpr std::uint32_t kStartCommand = 2;
constexpr int kLoadTries = 3;

}  // namespace

CSPtpMain::CSPtpMain(Runtime& runtime, const EngineLinkEnv& env) : runtime_(runtime), env_(env) {
  manager_ = CreateSerialLink(runtime_, kSerialDevice, kReceiverPriority);
  debug_ = std::make_unique<CDebugThread>(runtime_);
  // The link exists once the manager is created, and the tunnel and the route thread below take
  // its pointer, so this order has to stay.
  link_ = GetLink(runtime_, 0);
  tunnel_ = std::make_unique<CTunnelThread>(runtime_, kTunnelServerPath, link_);
  route_ = std::make_unique<CRouteThread>(runtime_, link_, kRoutePriority, env_.notices);
  for (CBaseThread* t : {static_cast<CBaseThread*>(manager_.get()), static_cast<CBaseThread*>(manager_->GetReceiver()),
                         static_cast<CBaseThread*>(debug_.get()), static_cast<CBaseThread*>(tunnel_.get()),
                         static_cast<CBaseThread*>(route_.get())}) {
    t->SetDetached(0);  // joined by Stop
  }
}

CSPtpMain::~CSPtpMain() { Stop(); }

void CSPtpMain::Stop() {
  // Makes a second call harmless: the destructor calls Stop again after an explicit one. Threads
  // that were never started are not joined.
  if (!started_) {
    return;
  }
  started_ = false;
  // The request goes out before the first join, because a thread that has not been told to stop
  // would keep its join waiting.
  runtime_.RequestStop();
  manager_->Join();
  manager_->GetReceiver()->Join();
  debug_->Join();
  tunnel_->Join();
  route_->Join();
}

void CSPtpMain::Trail(const char* word) {
  // Looked up for each word, so the trail can be switched on and off while the daemon runs.
  if (::access(plat::card_path(kTrailFlagPath).c_str(), F_OK) != 0) {
    return;
  }
  // Appended without a shell and without following a link planted at the trail's name.
  plat::UniqueFd fd(
      ::open(plat::card_path(kTrailPath).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    return;
  }
  const std::string line = std::string(word) + "\n";
  const ssize_t n = ::write(fd.get(), line.data(), line.size());
  (void)n;
}

bool CSPtpMain::Sleep(int card_ms, const std::atomic<bool>& stop) {
  // 250 ms become steps of 100, 100 and 50. The result is read from stop again, so a stop set
  // during the last step counts too.
  for (int left = card_ms; left > 0 && !stop.load(); left -= 100) {
    plat::sleep_ms(left < 100 ? left : 100);
  }
  return !stop.load();
}

void CSPtpMain::Alarm(std::uint32_t instance, std::uint32_t state) {
  if (env_.alarm != nullptr) {
    env_.alarm->sendEvent(kEventInternalCommErr, instance, state, 0);
  }
}

int CSPtpMain::Run(const std::atomic<bool>& stop) {
  // Set before the first thread starts, so that Stop also joins after an early return.
  started_ = true;
  manager_->Start();
  debug_->Start();
  tunnel_->Start();
  route_->Start();

  while (link_->GetState() != CSPtpLink::kConn) {
    if (!Sleep(1000, stop)) {
      return 0;
    }
  }
  if (!Sleep(5000, stop)) {
    return 0;
  }

  // The engine answers its running version; an answer without one (0) counts as a failure.
  std::uint32_t version = 0;
  int rc = rcom_get_value(kVersionId, 0, 0, &version);
  bool versionKnown = rc >= 0 && version != 0;
  if (!versionKnown) {
    if (!Sleep(2000, stop)) {
      return 0;
    }
    // Cleared so that a value left by the first call cannot pass for the answer to the second.
    version = 0;
    rc = rcom_get_value(kVersionId, 0, 0, &version);
    plat::log_msg(LOG_DEBUG, "get version retry, ret=%d", rc);
    versionKnown = rc >= 0 && version != 0;
  }
  // Without a version no file is sent and the daemon stays up: it clears instance 1 and goes on to
  // the serving loop.
  if (!versionKnown) {
    plat::log_msg(LOG_DEBUG, "get version, failed");
    Trail("get-version-failed");
    plat::log_msg(plat::kLogLocal4Debug, "EVENT_INTERNAL_COMM_ERR, 1, clr");
    Alarm(kProgramAlarmInstance, 0);
  } else {
    if (!Sleep(1000, stop)) {
      return 0;
    }
    plat::log_msg(LOG_DEBUG, "Running version: %08X", version);
    // Has to come before the send, which compares the file with this version and skips an
    // identical program.
    route_->SetRunningVersion(version);

    int status = -1;
    for (int attempt = 0; attempt < kLoadTries; ++attempt) {
      status = rcom_send_file(kEngineProgramPath);
      // The pause comes before the result is judged, so a good load waits 5 seconds and a failed
      // try 10 in all.
      if (!Sleep(5000, stop)) {
        return 0;
      }
      if (status >= 0) {
        plat::log_msg(LOG_DEBUG, "Load RTE successfully, status = %d, try=%d", status, attempt);
        break;
      }
      plat::log_msg(LOG_DEBUG, "Load RTE failed, status = %d, try=%d", status, attempt);
      Trail("Load-RTE-failed");
      if (!Sleep(5000, stop)) {
        return 0;
      }
    }
    // Status 1 is a fresh download and needs the start command; 0 goes straight to the clear; a
    // negative one, left after three tries, ends the daemon. A version with its top bit set is
    // negative here and gets no start command.
    if (static_cast<std::int32_t>(version) >= 0 && status == 1) {
      // A failure raises instance 2 only; the program is loaded, so the code below still clears
      // instance 1.
      if (rcom_set_value(kStartId, 0, 0, kStartCommand) < 0) {
        Alarm(kStartAlarmInstance, 1);
        plat::log_msg(plat::kLogLocal4Debug, "EVENT_INTERNAL_COMM_ERR, 2");
        Trail("INTERNAL_COMM_ERR-2-set");
      }
    } else if (status < 0) {
      plat::log_msg(plat::kLogLocal4Debug, "EVENT_INTERNAL_COMM_ERR, 1");
      Alarm(kProgramAlarmInstance, 1);
      Trail("INTERNAL_COMM_ERR-1-set");
      Trail("exit-enginelinkd");
      return 1;
    }
    plat::log_msg(plat::kLogLocal4Debug, "EVENT_INTERNAL_COMM_ERR, 1, clr");
    Alarm(kProgramAlarmInstance, 0);
    Trail("Load-RTE-successfully");
  }

  plat::log_msg(LOG_DEBUG, "main while loop started");
  Trail("main-while-loop-started");
  while (Sleep(1000, stop)) {
  }
  return 0;
}

}  // namespace enginelink
