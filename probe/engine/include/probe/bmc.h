// The best-master-clock algorithm as the probe runs it: the comparison record, the data-set
// comparison, the per-port decision among M1, M2, M3, P1, P2 and S1 and the data-set updates.
#pragma once

#include <cstdint>

#include "probe/engine_env.h"
#include "probe/port.h"
#include "ptpstack/data_sets.h"
#include "ptpstack/message.h"

namespace probe {

struct PTP2_BmcCompareData_T {
  std::uint16_t stepsRemoved;
  std::uint8_t grandmasterIdentity[8];
  std::uint8_t grandmasterPriority1;
  std::uint8_t grandmasterPriority2;
  std::uint8_t clockClass;
  std::uint8_t clockAccuracy;
  std::uint16_t offsetScaledLogVariance;
  PTP2_PortIdentity_T sender;
  PTP2_PortIdentity_T receiver;
};

// Results of PTP2_Bmc_T_compareDataSets.
inline constexpr int kBmcABetter = 1;
inline constexpr int kBmcBBetter = 2;
inline constexpr int kBmcABetterTopology = 3;
inline constexpr int kBmcBBetterTopology = 4;
inline constexpr int kBmcError1 = 6;
inline constexpr int kBmcError2 = 7;

// Octets of an Announce the comparison reads.
inline constexpr std::size_t kAnnounceLength = 64;

void PTP2_Bmc_T_init(PTP2_Bmc_T* bmc, PTP2_Env_T* env);
void PTP2_Bmc_T_clean(PTP2_Bmc_T* bmc);
// 0 when the message holds no full Announce (nothing filled).
int PTP2_Bmc_T_announceToCompareData(PTP2_BmcCompareData_T* out, const PTP2_Message& announce,
                                     const PTP2_PortIdentity_T& receiver);
void PTP2_Bmc_T_defaultDsToCompareData(const PTP2_DefaultDS_T& ds, PTP2_BmcCompareData_T* out);
// Byte 7 down to byte 1; byte 0 takes no part. <0, 0, >0.
int PTP2_Bmc_T_compareClockIdentity(const std::uint8_t* a, const std::uint8_t* b);
int PTP2_Bmc_T_comparePortIdentity(const PTP2_PortIdentity_T& a, const PTP2_PortIdentity_T& b);
int PTP2_Bmc_T_compareDataSets(const PTP2_BmcCompareData_T& a, const PTP2_BmcCompareData_T& b);
void PTP2_Bmc_T_stateDecision(PTP2_Bmc_T* bmc, PTP2_Port_T* port);
void PTP2_Bmc_T_updateM1M2(PTP2_Bmc_T* bmc);
void PTP2_Bmc_T_updateS1(PTP2_Bmc_T* bmc, const PTP2_Message& announce);

// The port identity of an Announce's sender (octets 20-29).
PTP2_PortIdentity_T announceSender(const PTP2_Message& announce);
bool samePortIdentity(const PTP2_PortIdentity_T& a, const PTP2_PortIdentity_T& b);

}  // namespace probe
