/*
 * Copies the unicast port's client records by value into a vector, which
 * ClientMacCycle::fillSnapshot completes with interface name and gateway.
 */
#include "ptpgm/api_learn_env.h"

#include "ptpgm/unicast_port.h"
#include "ptpgm_build_traits.h"

namespace ptpgm {

std::vector<ClientMacRecord> clientMacNodes(PTP2_Env_T* env) {
  std::vector<ClientMacRecord> nodes;
  PTP2_UnicastPort_T* port = env->unicastPort;
  // Without a port the result is empty; fillSnapshot then still ends a pending snapshot, with no
  // rows.
  if (port == nullptr) {
    return nodes;
  }
  PTP2_ListNode_T* it = nullptr;
  PTP2_List_T_iterBegin(&port->nodes, &it);
  while (!PTP2_List_T_iterEnd(&port->nodes, it)) {
    const auto* node = reinterpret_cast<const PTP2_UnicastNode_T*>(PTP2_List_T_iterGet(&port->nodes, it));
    const PTP2_ClientRecord_T& rec = node->record;
    // Advanced before the address is parsed, so that the continue below cannot revisit the same
    // node forever.
    PTP2_List_T_iterNext(&port->nodes, &it);
    ClientMacRecord r;
    if constexpr (BuildTraits::kNetworkProtocol == 1) {
      // The extra zero byte terminates an address text that fills its whole field.
      char text[sizeof rec.portAddress.address + 1] = {};
      std::memcpy(text, rec.portAddress.address, sizeof rec.portAddress.address);
      if (!Address::fromText(text, r.address)) {
        continue;
      }
    } else {
      std::memcpy(r.address.data(), rec.portAddress.address, r.address.size());
    }
    std::memcpy(r.clockIdentity.data(), rec.clockIdentity, r.clockIdentity.size());
    std::memcpy(r.mac.data(), rec.mac, r.mac.size());
    r.ifIndex = rec.ifIndex;
    r.isStatic = rec.isStatic;
    r.local = rec.local;
    r.paused = rec.paused;
    r.multicast = rec.multicast;
    r.hybrid = rec.hybrid;
    nodes.push_back(r);
  }
  return nodes;
}

}  // namespace ptpgm
