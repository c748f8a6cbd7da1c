/*
 * Decides which datagrams become result lines and where a line goes. ProbeAnswers::take decodes a
 * datagram, filters it by mode, port and sender, compares it with the last answer taken and
 * formats the line; sendProbeLine prints, forwards or drops a line.
 */
#include "ntp/probe_answers.h"

#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "korv_ccom.h"
#include "ntp/trace.h"

namespace ntp {

namespace {

// Probe intervals without an answer taken after which any originate is taken again.
constexpr std::uint32_t kStaleIntervals = 4;
constexpr std::uint32_t kStaleMinSeconds = 4;

// NTP timestamps in order, across the wrap of the seconds (era) as serial numbers.
bool newer(const NtpTimestamp& a, const NtpTimestamp& b) {
  // The unsigned difference is read as signed: seconds 5 against 0xFFFFFFFE give 7, so the time
  // after the wrap is the newer one.
  const auto seconds = static_cast<std::int32_t>(a.seconds - b.seconds);
  return seconds > 0 || (seconds == 0 && a.fraction > b.fraction);
}

}  // namespace

ProbeForward cardLinkForward() {
  return [](std::uint8_t channel, std::span<const std::uint8_t> record) {
    return ccom_forward_probe(CCOM_DAEMON_PROBE, channel, record.data(), static_cast<int>(record.size()));
  };
}

int sendProbeLine(const NtpServiceState& s, const ProbeForward& forward, std::string_view line) {
  // Tested before debug mode, so standby or a closed flow control silences the debug print too; a
  // dropped line still returns 0.
  if (s.standby.load() != 0 || s.probeFlowControl == 0) {
    return 0;
  }
  if (s.debugMode != 0) {
    ntpTrace(s, "%.*s", static_cast<int>(line.size()), line.data());
    return 0;
  }
  std::vector<std::uint8_t> record(line.begin(), line.end());
  record.push_back(0);
  return forward(static_cast<std::uint8_t>(s.instance + 1), record);
}

KernelRxTime kernelRxTime(msghdr& msg) {
  KernelRxTime rx;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    // The exact length keeps the copy of a timeval inside the control message.
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP && c->cmsg_len == CMSG_LEN(sizeof(timeval))) {
      timeval tv{};
      std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
      rx.seconds = static_cast<std::uint32_t>(tv.tv_sec);
      rx.microseconds = static_cast<std::uint32_t>(tv.tv_usec);
    }
  }
  return rx;
}

void ProbeAnswers::setTexts(std::string serverText, std::string ownText) {
  serverText_ = std::move(serverText);
  ownText_ = std::move(ownText);
}

std::uint32_t ProbeAnswers::staleAfterSeconds() const {
  const int interval = std::max<int>(s_.probeInterval, 0);
  // The interval is a power of two: 6 gives 4 << 6 = 256 seconds. The cap of 24 keeps the shifted
  // value within 32 bits, and a negative interval counts as 0.
  return std::max(kStaleMinSeconds, kStaleIntervals << std::min(interval, 24));
}

std::optional<std::string> ProbeAnswers::take(std::span<const std::uint8_t> datagram, bool fromServer,
                                              std::uint16_t fromPort, const KernelRxTime& rx) {
  NtpAnswer answer;
  if (!decodeNtpAnswer(datagram, answer) || answer.mode != kNtpModeServer || fromPort != kNtpPort || !fromServer) {
    return std::nullopt;
  }
  // A repeated originate is not newer, so a duplicate is dropped until the silence limit passes.
  // The subtraction is unsigned: a receive time that went from 1000 back to 990 gives a huge
  // difference, and the answer is taken at once.
  const bool outstanding =
      !answered_ || newer(answer.originate, lastOriginate_) || rx.seconds - lastRxSeconds_ > staleAfterSeconds();
  if (!outstanding) {
    return std::nullopt;
  }
  answered_ = true;
  lastOriginate_ = answer.originate;
  lastRxSeconds_ = rx.seconds;
  return s_.streamCompact != 0 ? formatCompactLine(answer, rx) : formatRawstatsLine(answer, rx, serverText_, ownText_);
}

}  // namespace ntp
