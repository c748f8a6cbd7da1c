// The probe port's state machine: the full ordinary-clock table and the slave-only table (the
// default data set's slaveOnly chooses at every event), with the entry, exit and in-state actions.
#pragma once

#include <cstdint>
#include <span>

#include "probe/port.h"

namespace probe {

struct PortTransition {
  std::uint8_t state;
  std::uint32_t event;
  std::uint8_t next;
};

// The two tables as data. States above 9 have no entries; in the slave-only table PRE_MASTER,
// MASTER and PASSIVE go to LISTENING on every event but INITIALIZE, which is not listed.
std::span<const PortTransition> fullTransitions();
std::span<const PortTransition> slaveOnlyTransitions();
// The next state of (state, event) in a table; 0 when there is no transition.
std::uint8_t lookupTransition(bool slaveOnly, std::uint8_t state, std::uint32_t event);

void PTP2_PortFsm_T_init(PTP2_PortFsm_T* fsm, PTP2_Port_T* port);
void PTP2_PortFsm_T_clean(PTP2_PortFsm_T* fsm);
void PTP2_PortFsm_T_processEvent(PTP2_PortFsm_T* fsm, const PTP2_PortEvent_T* event);
const char* PTP2_PortFsm_T_getStateName(const PTP2_PortFsm_T* fsm);

}  // namespace probe
