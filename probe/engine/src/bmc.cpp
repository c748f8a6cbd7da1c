/*
 * Decides which role a port should take by comparing the own clock with the best Announce heard on
 * that port and the best heard on any port. Raw Announce octets are decoded into fields, both
 * sides are brought into the common form PTP2_BmcCompareData_T, and PTP2_Bmc_T_compareDataSets
 * ranks two of them. PTP2_Bmc_T_stateDecision turns the ranking into events posted to the port
 * and, when the own clock wins or a master is chosen, rewrites the current, parent and time
 * properties data sets. port->erBest, env.eBest and env.eBestPortId have to be filled in before
 * the decision runs.
 */
#include "probe/bmc.h"

#include <cstring>

#include "platform/codec.h"
#include "ptpstack/debug.h"

namespace probe {

namespace {

constexpr std::uint32_t kBmcTrace = PTP2_DEBUG_INFO | PTP2_DEBUG_BMC;
constexpr std::uint32_t kBmcError = PTP2_DEBUG_ERROR | PTP2_DEBUG_BMC;

// The fields of an Announce the best-master decision reads. Layout (octets): 0-33 common header
// (6-7 flagField, 20-29 sourcePortIdentity), 34-43 originTimestamp, 44-45 currentUtcOffset,
// 46 reserved, 47 grandmasterPriority1, 48 clockClass, 49 clockAccuracy,
// 50-51 offsetScaledLogVariance, 52 grandmasterPriority2, 53-60 grandmasterIdentity,
// 61-62 stepsRemoved, 63 timeSource.
struct AnnounceFields {
  std::uint8_t flags[2];
  PTP2_PortIdentity_T sender;
  std::int16_t currentUtcOffset;
  std::uint8_t priority1;
  std::uint8_t clockClass;
  std::uint8_t clockAccuracy;
  std::uint16_t offsetScaledLogVariance;
  std::uint8_t priority2;
  std::uint8_t grandmasterIdentity[8];
  std::uint16_t stepsRemoved;
  std::uint8_t timeSource;
};

constexpr std::size_t kFlagsOffset = 6;
constexpr std::size_t kSenderOffset = 20;
// The sender identity takes octets 20-29, so the reader stands at 30 after it and skips 14 octets
// to reach 44.
constexpr std::size_t kSenderToUtcOffset = 44 - 30;
constexpr std::size_t kReservedBytes = 1;

// Picks the data pointer with dataLength when it is set and otherwise buffer with length; pointer
// and length have to come from the same pair. With neither pointer set the span is empty, which
// the length check in decodeAnnounce turns away.
std::span<const std::uint8_t> announceBytes(const PTP2_Message& msg) {
  const std::uint8_t* data = msg.data != nullptr ? msg.data : msg.buffer;
  const std::uint32_t length = msg.data != nullptr ? msg.dataLength : msg.length;
  if (data == nullptr) {
    return {};
  }
  return {data, length};
}

// Reads the fields strictly in wire order, so each skip depends on everything read before it. The
// result goes to out only after the whole decode succeeded; on false, out keeps what the caller
// put there.
bool decodeAnnounce(std::span<const std::uint8_t> in, AnnounceFields& out) {
  if (in.size() < kAnnounceLength) {
    return false;
  }
  AnnounceFields f{};
  plat::BeReader r(in);
  r.skip(kFlagsOffset);
  r.bytes(f.flags);
  // Two flag octets have been consumed since offset 6, hence 20 - 6 - 2 = 12 octets to skip.
  r.skip(kSenderOffset - kFlagsOffset - 2);
  r.bytes(f.sender.clockIdentity);
  r.u16(f.sender.portNumber);
  r.skip(kSenderToUtcOffset);
  r.i16(f.currentUtcOffset);
  r.skip(kReservedBytes);
  r.u8(f.priority1);
  r.u8(f.clockClass);
  r.u8(f.clockAccuracy);
  r.u16(f.offsetScaledLogVariance);
  r.u8(f.priority2);
  r.bytes(f.grandmasterIdentity);
  r.u16(f.stepsRemoved);
  r.u8(f.timeSource);
  if (!r.ok()) {
    return false;
  }
  out = f;
  return true;
}

// Reduces a comparison result to -1, 0 or 1, so that adding 1 gives an index into the three-entry
// tables of PTP2_Bmc_T_compareDataSets.
int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Rebuilds the identity of the port that received eBest from ten octets: eight of clock identity,
// then the port number with its high octet first. Octets 0 and 1 at the end mean port 1.
PTP2_PortIdentity_T ebestReceiver(const PTP2_Env_T& env) {
  PTP2_PortIdentity_T id{};
  std::memcpy(id.clockIdentity, env.eBestPortId, 8);
  id.portNumber = static_cast<std::uint16_t>(env.eBestPortId[8] << 8 | env.eBestPortId[9]);
  return id;
}

}  // namespace

// The decode result can be ignored because f starts zeroed and a failed decode leaves it alone: an
// Announce that is too short yields an all-zero identity with port 0.
PTP2_PortIdentity_T announceSender(const PTP2_Message& announce) {
  AnnounceFields f{};
  decodeAnnounce(announceBytes(announce), f);
  return f.sender;
}

// An exact match over all eight identity octets and the port number, used for equality only;
// ranking is done by PTP2_Bmc_T_comparePortIdentity.
bool samePortIdentity(const PTP2_PortIdentity_T& a, const PTP2_PortIdentity_T& b) {
  return std::memcmp(a.clockIdentity, b.clockIdentity, 8) == 0 && a.portNumber == b.portNumber;
}

void PTP2_Bmc_T_init(PTP2_Bmc_T* bmc, PTP2_Env_T* env) {
  if (env == nullptr) {
    PTP2_DEBUG(kBmcError, "BMC: Environment pointer is not initialized\n");
  }
  bmc->env = env;
}

void PTP2_Bmc_T_clean(PTP2_Bmc_T* bmc) { bmc->env = nullptr; }

// Returns 0 and leaves out untouched when the Announce can't be decoded. The receiver is not part
// of the message, so the caller has to say which port heard it.
int PTP2_Bmc_T_announceToCompareData(PTP2_BmcCompareData_T* out, const PTP2_Message& announce,
                                     const PTP2_PortIdentity_T& receiver) {
  AnnounceFields f{};
  if (!decodeAnnounce(announceBytes(announce), f)) {
    return 0;
  }
  out->stepsRemoved = f.stepsRemoved;
  std::memcpy(out->grandmasterIdentity, f.grandmasterIdentity, 8);
  out->grandmasterPriority1 = f.priority1;
  out->grandmasterPriority2 = f.priority2;
  out->clockClass = f.clockClass;
  out->clockAccuracy = f.clockAccuracy;
  out->offsetScaledLogVariance = f.offsetScaledLogVariance;
  out->sender = f.sender;
  out->receiver = receiver;
  return 1;
}

// Describes the own clock as if it were a received data set: it is its own grandmaster, sender and
// receiver. The initial reset leaves stepsRemoved and both port numbers at 0.
void PTP2_Bmc_T_defaultDsToCompareData(const PTP2_DefaultDS_T& ds, PTP2_BmcCompareData_T* out) {
  *out = PTP2_BmcCompareData_T{};
  std::memcpy(out->grandmasterIdentity, ds.clockIdentity, 8);
  std::memcpy(out->sender.clockIdentity, ds.clockIdentity, 8);
  std::memcpy(out->receiver.clockIdentity, ds.clockIdentity, 8);
  out->grandmasterPriority1 = ds.priority1;
  out->grandmasterPriority2 = ds.priority2;
  out->clockClass = ds.clockQuality.clockClass;
  out->clockAccuracy = ds.clockQuality.clockAccuracy;
  out->offsetScaledLogVariance = ds.clockQuality.offsetScaledLogVariance;
}

int PTP2_Bmc_T_compareClockIdentity(const std::uint8_t* a, const std::uint8_t* b) {
  for (int i = 7; i >= 1; --i) {
    if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  return 0;
}

int PTP2_Bmc_T_comparePortIdentity(const PTP2_PortIdentity_T& a, const PTP2_PortIdentity_T& b) {
  const int c = PTP2_Bmc_T_compareClockIdentity(a.clockIdentity, b.clockIdentity);
  if (c != 0) {
    return c;
  }
  return a.portNumber == b.portNumber ? 0 : (a.portNumber < b.portNumber ? -1 : 1);
}

// Ranks two data sets. Different grandmasters are compared by quality, field by field, where the
// lower value wins. For the same grandmaster the shorter path wins, and near ties are settled by
// the identities of the ports involved. The topology results say that both describe the same
// grandmaster and only the path differs, which the passive decision P2 depends on.
int PTP2_Bmc_T_compareDataSets(const PTP2_BmcCompareData_T& a, const PTP2_BmcCompareData_T& b) {
  const int gm = PTP2_Bmc_T_compareClockIdentity(a.grandmasterIdentity, b.grandmasterIdentity);
  if (gm != 0) {
    // The order of the rows is the order of precedence: a priority1 of 100 beats 128 whatever the
    // clock class says. The identities decide only when all five rows are equal.
    const int fields[][2] = {
        {a.grandmasterPriority1, b.grandmasterPriority1},
        {a.clockClass, b.clockClass},
        {a.clockAccuracy, b.clockAccuracy},
        {a.offsetScaledLogVariance, b.offsetScaledLogVariance},
        {a.grandmasterPriority2, b.grandmasterPriority2},
    };
    for (const auto& f : fields) {
      if (f[0] != f[1]) {
        return f[0] < f[1] ? kBmcABetter : kBmcBBetter;
      }
    }
    return gm < 0 ? kBmcABetter : kBmcBBetter;
  }
  const int stepsA = a.stepsRemoved;
  const int stepsB = b.stepsRemoved;
  // A lead of two or more steps settles it: 3 against 5 gives 4 < 5, so A wins. With 3 against 4
  // the test fails and the receiver is looked at below.
  if (stepsA + 1 < stepsB) {
    return kBmcABetter;
  }
  if (stepsB + 1 < stepsA) {
    return kBmcBBetter;
  }
  if (stepsA > stepsB) {
    constexpr int kByReceiver[] = {kBmcBBetter, kBmcError1, kBmcBBetterTopology};
    // The index follows from how A's receiver compares with A's sender: lower gives entry 0, equal
    // entry 1, higher entry 2. Equal means a port heard its own Announce, hence the error result.
    return kByReceiver[sign(PTP2_Bmc_T_comparePortIdentity(a.receiver, a.sender)) + 1];
  }
  if (stepsA < stepsB) {
    constexpr int kByReceiver[] = {kBmcABetter, kBmcError1, kBmcABetterTopology};
    return kByReceiver[sign(PTP2_Bmc_T_comparePortIdentity(b.receiver, b.sender)) + 1];
  }
  // With equal steps the lower sender wins. If both came from one sender, the lower receiving port
  // number decides, and a tie there as well means the same message was compared with itself or a
  // duplicate.
  int c = PTP2_Bmc_T_comparePortIdentity(a.sender, b.sender);
  if (c == 0) {
    c = a.receiver.portNumber == b.receiver.portNumber ? 0 : (a.receiver.portNumber < b.receiver.portNumber ? -1 : 1);
  }
  constexpr int kBySender[] = {kBmcABetterTopology, kBmcError2, kBmcBBetterTopology};
  return kBySender[sign(c) + 1];
}

// Makes the own clock the grandmaster in the data sets: no steps, no offset, no path delay, and a
// parent identity with port number 0. The decisions M1 and M2 share it.
void PTP2_Bmc_T_updateM1M2(PTP2_Bmc_T* bmc) {
  PTP2_Env_T& env = *bmc->env;
  PTP2_DEBUG(kBmcTrace, "BMC: update Method M1/M2\n");
  env.currentDS.stepsRemoved = 0;
  env.currentDS.offsetFromMaster = 0;
  env.currentDS.meanPathDelay = 0;
  PTP2_ParentDS_T& parent = env.parentDS;
  std::memcpy(parent.parentPortIdentity.clockIdentity, env.defaultDS.clockIdentity, 8);
  parent.parentPortIdentity.portNumber = 0;
  std::memcpy(parent.grandmasterIdentity, env.defaultDS.clockIdentity, 8);
  parent.grandmasterClockQuality = env.defaultDS.clockQuality;
  parent.grandmasterPriority1 = env.defaultDS.priority1;
  parent.grandmasterPriority2 = env.defaultDS.priority2;
  PTP2_TimePropertiesDS_T_update(&env, &env.timePropertiesDS);
}

void PTP2_Bmc_T_updateS1(PTP2_Bmc_T* bmc, const PTP2_Message& announce) {
  AnnounceFields f{};
  if (!decodeAnnounce(announceBytes(announce), f)) {
    return;
  }
  PTP2_Env_T& env = *bmc->env;
  PTP2_DEBUG(kBmcTrace, "BMC: update_S1\n");
  // The own clock is one step further from the grandmaster than the sender: a received 2 is stored
  // as 3.
  env.currentDS.stepsRemoved = static_cast<std::uint16_t>(f.stepsRemoved + 1);
  PTP2_ParentDS_T& parent = env.parentDS;
  parent.parentPortIdentity = f.sender;
  std::memcpy(parent.grandmasterIdentity, f.grandmasterIdentity, 8);
  parent.grandmasterClockQuality = PTP2_ClockQuality_T{f.clockClass, f.clockAccuracy, f.offsetScaledLogVariance};
  parent.grandmasterPriority1 = f.priority1;
  parent.grandmasterPriority2 = f.priority2;
  PTP2_TimePropertiesDS_T& tp = env.timePropertiesDS;
  // The second flag octet holds the time properties, one per bit. A value of 0x0C, for example,
  // sets bits 2 and 3: a valid UTC offset and the PTP timescale.
  const std::uint8_t flags = f.flags[1];
  tp.currentUtcOffset = f.currentUtcOffset;
  tp.currentUtcOffsetValid = (flags >> 2) & 1;
  tp.leap59 = (flags >> 1) & 1;
  tp.leap61 = flags & 1;
  tp.timeTraceable = (flags >> 4) & 1;
  tp.frequencyTraceable = (flags >> 5) & 1;
  tp.ptpTimescale = (flags >> 3) & 1;
  tp.timeSource = f.timeSource;
}

// Posts the recommended role to one port. Both Announces must decode; otherwise the function
// returns without an event or a data set change. An own clock of class 1-127 is measured against
// the port's own best and ends as master or passive, never as slave. Other classes are measured
// against the best of all ports, and losing leads to slave, passive or master, depending on which
// port heard the winner.
void PTP2_Bmc_T_stateDecision(PTP2_Bmc_T* bmc, PTP2_Port_T* port) {
  PTP2_Env_T& env = *bmc->env;
  const PTP2_PortIdentity_T& own = port->portDS.portIdentity;
  PTP2_BmcCompareData_T d0;
  PTP2_BmcCompareData_T erBest;
  PTP2_BmcCompareData_T eBest;
  PTP2_Bmc_T_defaultDsToCompareData(env.defaultDS, &d0);
  if (PTP2_Bmc_T_announceToCompareData(&erBest, port->erBest, own) == 0 ||
      PTP2_Bmc_T_announceToCompareData(&eBest, env.eBest, ebestReceiver(env)) == 0) {
    return;
  }
  const std::uint8_t clockClass = env.defaultDS.clockQuality.clockClass;
  auto better = [](int r) { return r == kBmcABetter || r == kBmcABetterTopology; };
  auto passive = [&](const char* method) {
    PTP2_DEBUG(kBmcTrace, "%s\n", method);
    PTP2_Port_T_post(port, PTP2_PORTEV_RECOM_PASSIVE);
    std::memcpy(port->passiveMasterPortIdentity, erBest.sender.clockIdentity, 8);
    port->passiveMasterPortIdentity[8] = static_cast<std::uint8_t>(erBest.sender.portNumber >> 8);
    port->passiveMasterPortIdentity[9] = static_cast<std::uint8_t>(erBest.sender.portNumber);
  };
  if (clockClass >= 1 && clockClass <= 127) {
    if (better(PTP2_Bmc_T_compareDataSets(d0, erBest))) {
      PTP2_DEBUG(kBmcTrace, "BMC: update Method M1\n");
      PTP2_Port_T_post(port, PTP2_PORTEV_RECOM_MASTER, 0);
      PTP2_Bmc_T_updateM1M2(bmc);
    } else {
      passive("BMC: update Method P1");
    }
    return;
  }
  if (better(PTP2_Bmc_T_compareDataSets(d0, eBest))) {
    PTP2_DEBUG(kBmcTrace, "BMC: update Method M2\n");
    PTP2_Port_T_post(port, PTP2_PORTEV_RECOM_MASTER, 0);
    PTP2_Bmc_T_updateM1M2(bmc);
    return;
  }
  if (samePortIdentity(eBest.receiver, own)) {
    PTP2_DEBUG(kBmcTrace, "BMC: update Method S1\n");
    // Has to be worked out before PTP2_Bmc_T_updateS1, which overwrites the parent with this very
    // sender; afterwards the comparison would come out true.
    const bool sameParent = samePortIdentity(eBest.sender, env.parentDS.parentPortIdentity);
    const std::uint8_t state = port->portDS.portState;
    PTP2_Port_T_post(port, PTP2_PORTEV_RECOM_SLAVE);
    PTP2_Bmc_T_updateS1(bmc, env.eBest);
    // The extra event depends on the state held before RECOM_SLAVE was posted: an uncalibrated
    // port learns that its master is selected, and a slave whose parent differs learns that the
    // master changed.
    if (state == PTP2_STATE_UNCALIBRATED) {
      PTP2_Port_T_post(port, PTP2_PORTEV_MASTER_CLOCK_SELECTED);
    } else if (!sameParent && state == PTP2_STATE_SLAVE) {
      PTP2_Port_T_post(port, PTP2_PORTEV_MASTER_CHANGED);
    }
    return;
  }
  // Passive only if eBest wins by topology, which means this port hears the same grandmaster over
  // a worse path. A win by quality means another grandmaster, and the port becomes master (M3).
  if (PTP2_Bmc_T_compareDataSets(eBest, erBest) == kBmcABetterTopology) {
    passive("BMC: update Method P2");
    return;
  }
  PTP2_DEBUG(kBmcTrace, "BMC: update Method M3\n");
  // Unlike M1 and M2, which pass 0, the event carries the current distance from the grandmaster.
  PTP2_Port_T_post(port, PTP2_PORTEV_RECOM_MASTER, env.currentDS.stepsRemoved);
}

}  // namespace probe
