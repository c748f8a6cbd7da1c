// The library's own C++ side of the DTI daemon calls: the request exchange that every call
// goes through. Not installed: programs of the card use korv_dti.h.
#pragma once

#include "korv_dti.h"

#include <cstdint>
#include <span>

namespace dti {

inline constexpr const char* kSocketPath = "/tmp/.dtisrv";
inline constexpr const char* kNoRunFlagPath = "/tmp/dtisrv_api_norun";
inline constexpr int kConnectAttempts = 64;
// How long a call waits for the daemon's answer (card time). The daemon answers at once;
// the bound only keeps a stuck daemon from stalling the caller for good.
inline constexpr int kReplyWaitMs = 15000;

enum class Outcome {
  ok,
  refused,  // the no-run flag file is present: nothing sent, reply zeroed
  failed    // no connection, send failed, or fewer reply bytes than expected
};

// One request through the daemon's socket (no-run check, trace, connect, exchange, close).
// An empty reply span expects no answer.
Outcome send_request(std::span<const std::uint8_t> request, std::span<std::uint8_t> reply);

// The exchange on a connected socket: send the request, then receive the reply (when one is
// expected) in one read within wait_ms of card time.
Outcome exchange(int fd, std::span<const std::uint8_t> request, std::span<std::uint8_t> reply, int wait_ms);

// True while the no-run flag file exists (and belongs to root or to this process's user).
bool no_run_flag_present();

}  // namespace dti
