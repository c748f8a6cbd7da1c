/*
 * Builds parameter changes and a reset notice as packets and forwards them to the daemon on the
 * other card. Both senders go through one helper, which drops the packet silently when the peer is
 * not reachable or the packet does not encode, so callers never learn whether it arrived.
 */
#include "paramdb/peer_sync.h"

#include <array>
#include <cstring>

#include "korv_ccom.h"
#include "paramdb/daemon_state.h"
#include "paramdb/packet.h"
#include "platform/fpga.h"

namespace paramdb {
namespace {

void send_to_peer(Database& db, const ParamPacket& pkt) {
  if (!peer_reachable(db)) {
    return;
  }
  std::array<std::uint8_t, kParamPacketMax> buf{};
  const std::size_t n = encode_param_packet(pkt, buf);
  if (n == 0) {
    return;
  }
  std::uint8_t result = 0;
  // The target card is the stored slot plus one: slot 0 is addressed as card 1.
  const std::uint8_t peer_card = static_cast<std::uint8_t>(db.state.peer_slot.load() + 1);
  (void)ccom_forward_ack(peer_card, CCOM_DAEMON_PARAMD, buf.data(), static_cast<int>(n), &result);
}

}  // namespace

bool peer_reachable(Database& db) {
  DaemonState& st = db.state;
  std::uint32_t status = 0;
  const int fd = st.fpga_fd.load();
  // A missing device or failed status read counts as unreachable.
  if (fd < 0 || plat::fpga::request(fd, plat::fpga::kStatusWord, &status) != 0) {
    return false;
  }
  return (status & plat::fpga::kStatusPeerPresent) != 0 && st.peer_link_up.load();
}

void mirror_set_to_peer(Database& db, std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                        std::string_view text) {
  ParamPacket pkt;
  if (!make_param_request(pkt, SET_PARAM, id, ind1, ind2, ind3, text)) {
    return;
  }
  pkt.route = kRouteIoc;
  send_to_peer(db, pkt);
}

void notify_peer_reset_compat(Database& db) { send_to_peer(db, make_notify_reset_compat()); }

}  // namespace paramdb
