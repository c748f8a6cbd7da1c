// NtpServiceState: the NTP daemon's process-wide state, shared by its threads.
//
// One object per run, created by the daemon's start-up and handed to every module; tests build
// their own. The start-up fills the configuration fields once (before any thread that reads them
// starts); afterwards the management thread's requests and the timer thread's one-second task
// change them.
//
// Locking: the flags other threads poll (stopFlag, started, standby) are atomics. Everything else
// is changed and read under `mutex`: the one-second task holds it while it runs and the
// management thread holds it for one request (not for the pause after a leap request). The
// template builder and the engine programming run inside such a hold and read the fields
// directly; they never take the lock themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ntp/port_record.h"

namespace ntp {

// Association modes of the NTP header.
inline constexpr std::uint8_t kNtpModeClient = 3;  // the probe
inline constexpr std::uint8_t kNtpModeServer = 4;

// Reference identifiers, as big-endian words: "GPS" with a zero fourth byte, and "INIT".
inline constexpr std::uint32_t kRefIdGps = 0x47505300;
inline constexpr std::uint32_t kRefIdInit = 0x494E4954;

// Leap indicator bits of the first header byte.
inline constexpr std::uint8_t kLeapNone = 0x00;
inline constexpr std::uint8_t kLeapInsert = 0x40;
inline constexpr std::uint8_t kLeapDelete = 0x80;
inline constexpr std::uint8_t kLeapAlarm = 0xC0;  // not synchronised

// Seconds from 1900 (NTP era 0) to 1970.
inline constexpr std::uint32_t kNtpUnixOffset = 2208988800u;

struct NtpServiceState {
  std::mutex mutex;

  // ---- process ----
  std::uint16_t instance = 0;             // packet engine: 0 (eth2) or 1 (eth3), from the program name
  std::uint16_t ifaceNumber = 0;          // request socket and API port number: 2, 3 or 255 (bond0)
  std::uint8_t alarmInstance = 255;       // instance given to the alarm library: 0, 1 or 255
  std::uint32_t debugMode = 0;            // -d
  std::uint32_t foregroundMode = 0;       // -f
  std::atomic<std::uint8_t> stopFlag{0};  // 1 asks every loop to end
  std::atomic<std::uint8_t> started{0};   // start-up complete: the one-second task runs
  std::atomic<std::uint8_t> standby{0};   // the card is the standby card of a pair
  std::uint8_t bonded = 0;                // the packet ports are bonded (bond0)

  // ---- start-up parameters ----
  std::uint16_t cardIndex = 0;
  std::uint16_t activeEngine = 0;
  std::uint8_t ntpEnabled = 0;  // transmission of the packet engine
  std::uint8_t ntpMode = 0;     // kNtpModeServer or kNtpModeClient
  std::uint8_t vlanMode = 0;
  std::uint8_t probeFlowControl = 0;  // probe: result lines are produced
  std::uint8_t streamCompact = 0;     // probe: Compact lines, else RAWSTATS
  std::int8_t probeInterval = 0;      // probe: log2 seconds between requests
  std::uint8_t ttl = 64;              // IPv4 TTL / IPv6 hop limit of the templates
  std::uint8_t trafficClass = 0;      // DSCP << 2
  std::uint8_t oscillatorType = 0;
  std::uint8_t refMode = 0;     // 1: the time of day comes from another source
  std::uint8_t timeSource = 0;  // 2 or 6
  std::uint8_t systemMode = 0;  // the timing engine's loop state
  std::uint8_t timeValid = 0;
  std::uint8_t leapBits = 0;          // kLeapNone, kLeapInsert or kLeapDelete
  std::uint32_t maxRequests = 20000;  // NTP requests per second the engine may answer
  std::uint8_t loadThreshold = 90;    // request-load alarm threshold, percent
  std::uint8_t stratum = 1;
  std::uint32_t refId = 0;

  // ---- synchronisation ----
  std::uint8_t synchronised = 0;
  std::uint8_t dispersionGrowing = 0;
  std::uint32_t rootDispersion = 0;   // NTP short format (2^-16 s)
  std::uint32_t referenceTime = 0;    // NTP seconds of the reference timestamp (fraction 0)
  std::uint32_t holdoverSeconds = 0;  // at start the management card's holdover time; then the day counter
  std::uint32_t lockSeconds = 0;      // seconds towards the next refresh of the reference timestamp
  std::uint8_t loadAlarmRaised = 0;   // alarm 42
  std::uint8_t limitAlarmRaised = 0;  // alarm 41

  // ---- the packet port ----
  NtpPortTable ports{};
};

// The leap indicator of the replies: leapBits when synchronised, else kLeapAlarm.
std::uint8_t getLeapStatus(const NtpServiceState& s);
// The first byte of an NTP header: leap indicator | version field | ntpMode, the version field
// 0x18 (version 3) for version 3 and 0x20 (version 4) for any other version.
std::uint8_t getLiVnMode(const NtpServiceState& s, int version);

}  // namespace ntp
