/*
 * Turns probe state into text for two destinations. Lines for the report sink pass through
 * forwardErrorLine and reportLostPacketStats, which check the flags in env.deps first, while the
 * dataset print functions write straight to standard output and consult no flag. The lost-packet
 * report is sent once per request: lostReportPending asks for it and sending clears it. The
 * helpers in the unnamed namespace turn codes and counters into the text that the functions below
 * them print.
 */
#include "probe/report.h"

#include <cstdio>
#include <string>

namespace probe {

namespace {

const char* trueFalse(std::uint8_t flag) { return flag != 0 ? "TRUE" : "FALSE"; }

// The result is either a literal or a pointer into the caller's buffer, so it must not be used
// after that buffer is gone. A code without a name is shown in hex: 0x2f gives "0x2f", and the
// longest text, "0xff" with its terminator, takes 5 of the 8 bytes.
const char* accuracyName(std::uint8_t accuracy, char (&buffer)[8]) {
  switch (accuracy) {
    case 0x21:
      return "100ns";
    case 0x22:
      return "250ns";
    case 0x25:
      return "10us";
    case 0x29:
      return "1ms";
    case 0xFE:
      return "Unknown";
    default:
      std::snprintf(buffer, sizeof buffer, "0x%x", accuracy);
      return buffer;
  }
}

const char* timeSourceName(std::uint8_t source) {
  switch (source) {
    case 0x20:
      return "GPS";
    case 0x40:
      return "PTP";
    case 0x50:
      return "NTP";
    case 0x60:
      return "SYSTEM";
    default:
      return "UNKNOWN";
  }
}

// The pattern must hold exactly one int conversion. Text beyond 95 characters is cut.
std::string format(const char* pattern, int value) {
  char line[96];
  std::snprintf(line, sizeof line, pattern, value);
  return line;
}

}  // namespace

// Standby silences the sink only; the debug print is decided separately and can still appear.
void forwardErrorLine(PTP2_Env_T& env, std::string_view line) {
  if (!env.deps.flags.standby()) {
    env.deps.report.sendReportLine(line);
  }
  if (env.deps.flags.debugMode()) {
    // A string_view need not end in a null byte, so its length goes in as the precision.
    std::printf("%.*s \n", static_cast<int>(line.size()), line.data());
  }
}

void reportLostPacketStats(PTP2_Env_T& env, PTP2_GmSignalingDS_T* gm) {
  // An early return here leaves the request pending, so a report held back by standby or missing
  // records goes out on a later call.
  if (env.lostReportPending == 0 || env.deps.flags.standby() || !env.deps.flags.recordsConfigured()) {
    return;
  }
  env.lostReportPending = 0;
  // The clamp writes to the dataset itself: a counter at -1 is reported as 0 and also reads 0 in
  // later prints.
  for (std::int32_t* counter : {&gm->lostAnnounceEvents, &gm->lostSyncEvents, &gm->lostDelayEvents}) {
    if (*counter < 0) {
      *counter = 0;
    }
  }
  ReportSink& sink = env.deps.report;
  sink.sendReportLine("M,,,,,,,INFO: *************************************,\n");
  sink.sendReportLine("M,,,,,,,INFO: IEEE-1588 Lost Packet-Events Stats:  ,\n");
  sink.sendReportLine("M,,,,,,,INFO: *************************************,\n\n");
  sink.sendReportLine(format("M,,,,,,,INFO: Lost Announce Events:\t %d ,\n", gm->lostAnnounceEvents));
  sink.sendReportLine(format("M,,,,,,,INFO: Lost Sync Events:\t\t %d ,\n", gm->lostSyncEvents));
  sink.sendReportLine(format("M,,,,,,,INFO: Lost Delay Events:\t %d ,\n\n", gm->lostDelayEvents));
}

void PTP2_GmSignalingDS_T_print(const PTP2_GmSignalingDS_T* gm) {
  std::printf("*** Grandmaster signaling dataset ***");
  std::printf(" Clock identity:\t ");
  for (std::uint8_t b : gm->clockIdentity) {
    std::printf("%X ", b);
  }
  if constexpr (BuildTraits::kNetworkProtocol == kUdpIpv6Protocol) {
    std::printf(" \n");
    std::printf("\n IP address: %s", portAddressText(gm->address).c_str());
    std::printf("\n");
  } else {
    std::printf("\n IP address:\t\t ");
    // The text may fill all 16 bytes without a terminator, so the print is bounded by both the
    // stated length and 16.
    const int n = gm->address.addressLength < 16 ? gm->address.addressLength : 16;
    std::printf("%.*s", n, reinterpret_cast<const char*>(gm->address.address));
    std::printf(" \n");
  }
  std::printf(" Announce enabled:\t %s\n", trueFalse(gm->requested[kGmAnnounce]));
  std::printf(" Announce interval:\t %i\n", gm->logInterval[kGmAnnounce]);
  std::printf(" Announce duration:\t %u\n\n", gm->duration[kGmAnnounce]);
  std::printf(" Sync enabled:\t\t %s\n", trueFalse(gm->requested[kGmSync]));
  std::printf(" Sync interval:\t\t %i\n", gm->logInterval[kGmSync]);
  std::printf(" Sync duration:\t\t %u\n\n", gm->duration[kGmSync]);
  std::printf(" Delay enabled:\t\t %s\n", trueFalse(gm->requested[kGmDelayResp]));
  std::printf(" Delay interval:\t %i\n", gm->logInterval[kGmDelayResp]);
  std::printf(" Delay duration:\t %u\n", gm->duration[kGmDelayResp]);
  std::printf(" Missing Announce:\t %d\n", gm->lostAnnounceEvents);
  std::printf(" Missing Sync:\t\t %d\n", gm->lostSyncEvents);
  std::printf(" Missing Delay:\t\t %d\n", gm->lostDelayEvents);
}

void timePropertiesDsPrint(const PTP2_TimePropertiesDS_T* tp) {
  std::printf("Time Source:\t%s\t", timeSourceName(tp->timeSource));
  std::printf("Timescale:\t%s\n", tp->ptpTimescale != 0 ? "PTP" : "ARB");
  std::printf("UTC Offset:\t%d\t", tp->currentUtcOffset);
  std::printf("UTC Valid:\t%s\n", trueFalse(tp->currentUtcOffsetValid));
  std::printf("Leap 59:\t%s\t", trueFalse(tp->leap59));
  std::printf("Leap 61:\t%s\n", trueFalse(tp->leap61));
  std::printf("Time traceable:\t%s\t", trueFalse(tp->timeTraceable));
  std::printf("Freq traceable:\t%s\n", trueFalse(tp->frequencyTraceable));
}

void printGrandmasterSummary(const PTP2_ParentDS_T* parent) {
  std::printf("\n*** Grandmaster Summary *** \nClock ID:\t");
  // Seven bytes get a colon and the eighth ends the line. Bytes are not zero-filled: 0x00 0x1B
  // prints as "0:1B".
  for (int i = 0; i < 7; ++i) {
    std::printf("%X:", parent->grandmasterIdentity[i]);
  }
  std::printf("%X\n", parent->grandmasterIdentity[7]);
  char buffer[8];
  std::printf("Class:   \t%d\tAccuracy:  \t%s\n", parent->grandmasterClockQuality.clockClass,
              accuracyName(parent->grandmasterClockQuality.clockAccuracy, buffer));
  std::printf("Priority_1:\t%i\tPriority_2:\t%i\n", parent->grandmasterPriority1, parent->grandmasterPriority2);
}

}  // namespace probe
