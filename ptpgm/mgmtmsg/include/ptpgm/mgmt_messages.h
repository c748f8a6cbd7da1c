// The grandmaster's PTP management messages with its clients, in both directions. It answers
// what clients send it (NULL_MANAGEMENT GET and COMMAND, the private remote-event command, which
// raises or clears a client's remote-event alarm), hands the responses and acknowledgements that
// clients return to the management-response mailbox, and sends what the management requests ask
// for: a GET or COMMAND of any managementId, the acceptable-master table, and the private
// slave-reset and slave-upgrade commands, whose payload is protected with the key tables.
//
// Everything runs on the dispatcher thread; one transmit buffer serves every send. The daemon
// creates one object and hands it to the unicast modules (UnicastModules::mgmtMessages).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <unordered_map>

#include "ptpgm/mgmt_wire.h"
#include "ptpgm/payload_protection.h"
#include "ptpgm/unicast_modules.h"

namespace ptpgm {

// The shared transmit buffer.
inline constexpr std::size_t kMgmtTransmitBuffer = 1000;
// Boundary hops of the messages this side originates.
inline constexpr std::uint8_t kMgmtBoundaryHops = 16;
// Remote-event commands one client may have acted on within one second; more are dropped, so a
// client cannot flood the alarm log.
inline constexpr unsigned kRemoteEventsPerSecond = 4;

class MgmtMessages : public MgmtMessageLayer {
 public:
  // What the layer reads of the world besides the engine: the card's hardware time (seconds and
  // nanoseconds; false when it cannot be read) and a random word. Unset: the clock interface's
  // time and a generator seeded from the system.
  struct Sources {
    std::function<bool(std::uint32_t& seconds, std::uint32_t& nanoseconds)> now;
    std::function<std::uint16_t()> random;
  };

  // tables: the payload key; without it no private command is sent.
  explicit MgmtMessages(std::optional<PayloadTables> tables, Sources sources = {});

  void receive(PTP2_Env_T* env, PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint16_t ifIndex) override;
  void sendAccMasterTable(PTP2_Env_T* env, PTP2_UnicastPort_T* port, PTP2_Message* table,
                          std::uint16_t ifIndex) override;
  void sendManagementRequest(PTP2_Env_T* env, PTP2_UnicastPort_T* port, const PortAddress& client,
                             std::uint16_t managementId, std::uint16_t ifIndex) override;
  void sendSlaveReset(PTP2_Env_T* env, PTP2_UnicastPort_T* port, const PortAddress& client,
                      std::uint16_t ifIndex) override;
  void sendSlaveUpgrade(PTP2_Env_T* env, PTP2_UnicastPort_T* port, PTP2_Message* command,
                        std::uint16_t ifIndex) override;

  // The keystream of the last private command built.
  const PTP2_MM_Keystream& keystream() const { return keystream_; }

 private:
  struct Received;
  struct Target;

  void dispatch(PTP2_Env_T* env, const Received& rx);
  void remoteEvent(PTP2_Env_T* env, const Received& rx);
  void answer(PTP2_Env_T* env, const Received& rx, std::uint8_t action, std::uint16_t managementId);
  void store(PTP2_Env_T* env, const Received& rx);
  bool rateAllows(std::uint64_t client);

  std::optional<Target> target(PTP2_Env_T* env, PTP2_UnicastPort_T* port, const PortAddress& client,
                               std::uint16_t ifIndex);
  // Fills the header of a message this side originates into the transmit buffer (cleared first).
  void originate(PTP2_UnicastPort_T* port, const Target& to, std::uint8_t action, std::uint16_t managementId,
                 std::size_t dataLength);
  // The private command's fixed data for the target, with its keystream built; empty when no key
  // or no time is available.
  std::optional<wire::PrivateCommand> privateCommand(const Target& to);
  void transmit(PTP2_Env_T* env, PTP2_UnicastPort_T* port, const PortAddress& address, std::uint16_t ifIndex,
                std::size_t length);

  std::optional<PayloadTables> tables_;
  Sources sources_;
  std::mt19937 generator_;
  PTP2_MM_Keystream keystream_{};
  std::array<std::uint8_t, kMgmtTransmitBuffer> tx_{};
  struct Window {
    std::int64_t startMs = 0;
    unsigned count = 0;
  };
  std::unordered_map<std::uint64_t, Window> remoteEvents_;
};

}  // namespace ptpgm
