// Start-up of the SyncE daemon: the start-up parameters (PreParam) and the port interface
// (initSyncE).
#pragma once

#include "synce/state.h"

namespace synce {

// Parameter ids read at start.
enum StartupParam : int {
  kParamSsmOption = 1131,
  kParamOscType = 2037,
  kParamCurrentRef = 2002,
  kParamLoopState = 2025,
  kParamOutputPql = 2033,
  kParamPtpPort = 1047,
  kParamIocStandby = 1006,
  kParamEsmcState = 1168,
  kParamQlState = 1169,
  kParamQlMode = 1170,
  kParamSfpType = 1172,
};

inline constexpr int kBondedPorts = 255;

// Reads the start-up parameters into the state; 0, or -1 at the first failed read.
int PreParam(SsmdState& s);
// PreParam, then esmcPortInit; 0 or -1 (with the debug trace of the step that failed).
int initSyncE(SsmdState& s);

}  // namespace synce
