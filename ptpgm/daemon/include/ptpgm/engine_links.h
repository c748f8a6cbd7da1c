// What the daemon's start-up, threads and shutdown drive outside their own modules: the engine
// control (PTP2_Api_*), the packet-engine driver, the client list and address learning, the
// command injector and the system's interface list.
//
// main installs stackEngineLinks() (the engine core, the packet-engine driver and the system);
// tests pass a recording double. Every operation returns what the operation it stands for
// returns.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ptpgm {

class EngineLinks {
 public:
  virtual ~EngineLinks() = default;

  // Engine control.
  virtual int apiStart(int flag) = 0;  // creates the dispatcher semaphore and the environment
  virtual int apiStop() = 0;           // destroys the environment and the semaphore
  virtual int processEvents() = 0;     // one drain of the event queue
  virtual void waitDispatcher() = 0;   // waits on the dispatcher semaphore
  virtual void postDispatcher() = 0;   // posts the dispatcher semaphore
  virtual int isRunning() = 0;
  virtual int setTickEnable(std::uint8_t on) = 0;
  virtual int enablePort(std::uint8_t on) = 0;
  virtual int setAutoNegotiation(std::uint8_t on) = 0;
  virtual int setDomain(std::uint8_t domain) = 0;
  virtual int setPriority1(std::uint8_t value) = 0;
  virtual int setPriority2(std::uint8_t value) = 0;
  virtual int setMaxClients(std::uint32_t value) = 0;
  virtual int setMaxPackets(std::uint32_t value) = 0;
  virtual int setIntervalLimit(std::uint8_t msgType, std::int8_t logInterval) = 0;
  virtual int setDurationLimit(std::uint8_t msgType, std::uint32_t seconds) = 0;
  virtual int setDurationExtension(std::uint32_t seconds) = 0;
  virtual int setMgmtAddrMode(std::uint8_t mode) = 0;
  virtual int refreshTimeProperties(std::int16_t flag) = 0;
  virtual int refreshDataSets() = 0;
  virtual int setDithering(std::uint8_t on) = 0;
  virtual int setActiveEngine(std::uint16_t engine) = 0;
  // Queues a console line as a command event (not droppable): 1 queued, 0 refused.
  virtual int postCommand(std::string_view line) = 0;
  // Clears the raised flags of the load and client-limit alarms of the housekeeping.
  virtual void clearLoadAlarmFlags() = 0;

  // Packet-engine driver.
  virtual int packetEngineInit(std::uint16_t engine, std::uint8_t extended, std::uint8_t reflector) = 0;
  virtual int packetEngineStart(std::uint8_t transmit, std::uint8_t vlan, std::uint8_t ntpTimebase,
                                std::uint8_t extAddress) = 0;
  virtual int packetEngineStop() = 0;
  virtual int packetEnginePause() = 0;
  virtual int packetEngineSetResponseLimit(std::uint32_t limit) = 0;

  // Client list, address learning and the command injector.
  virtual bool isAddressInClientList(std::span<const std::uint8_t, 16> address) = 0;
  virtual int checkClientReachable(std::uint16_t ifIndex, std::span<const std::uint8_t, 16> address,
                                   int timeoutMs) = 0;
  // Queues a command line for the dispatcher and wakes it: 0, or -1 when refused.
  virtual int injectCommandLine(std::string_view line) = 0;
  virtual void refreshClientList(int flag) = 0;

  // The system's interfaces: walks them by index (SIOCGIFNAME) and, at the first with this name,
  // reads its MAC address. 0 when found, -1 otherwise.
  virtual int interfaceMac(const char* name, std::array<std::uint8_t, 6>& mac) = 0;
};

// The system's interface walk behind interfaceMac.
int systemInterfaceMac(const char* name, std::array<std::uint8_t, 6>& mac);

}  // namespace ptpgm
