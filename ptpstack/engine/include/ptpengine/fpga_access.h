// The lowest layer of the packet-engine driver: one-word register access through the FPGA
// device, the engine command register with one operation per bit, template page selection,
// the response limit and count registers, area copies and the move of the whole programmed
// state from one engine to the other.
//
// Every operation returns 0 on success and -1 on failure (unless said otherwise) and logs each
// failure to syslog at error level. Every read-modify-write of the command word runs under one
// driver lock, so a change made by one thread (a pause from the management thread, say) is
// never lost to a change of another bit made at the same moment by another thread; an engine
// switch holds the same lock from start to end.
#pragma once

#include <cstdint>

#include "platform/fpga.h"
#include "ptpengine/engine_map.h"

namespace ptpengine {

// Argument of the two register requests: {window address, value}, host byte order.
using FpgaRegAccess = plat::fpga::RegAccess;

inline constexpr unsigned kFpgaReadRequest = 3;
inline constexpr unsigned kFpgaWriteRequest = 4;

// Bits of the engine command register (the word at engine base + 0).
inline constexpr std::uint32_t kCmdReset = 0x80000000;     // held while the engine is programmed
inline constexpr std::uint32_t kCmdTransmit = 0x40000000;  // periodic transmission
inline constexpr std::uint32_t kCmdReceive = 0x20000000;
inline constexpr std::uint32_t kCmdDithering = 0x10000000;
inline constexpr std::uint32_t kCmdToggle = 0x08000000;  // template page toggle, only ever set
inline constexpr std::uint32_t kCmdActivePage = 0x04000000;
inline constexpr std::uint32_t kCmdNtpTimebase = 0x00800000;
inline constexpr std::uint32_t kCmdLoadLatency = 0x00400000;  // load latency compensation, only ever set
inline constexpr std::uint32_t kCmdExtAddress = 0x00080000;   // extended client RAM in use
inline constexpr std::uint32_t kCmdTransCapReset = 0x00040000;

// Holds the driver's command-register lock (recursive) for a sequence of command-word changes
// that must not interleave with another thread's, such as transmit and receive switched together.
class CommandRegisterLock {
 public:
  CommandRegisterLock();
  ~CommandRegisterLock();
  CommandRegisterLock(const CommandRegisterLock&) = delete;
  CommandRegisterLock& operator=(const CommandRegisterLock&) = delete;
};

// Records the engine index, computes the area bases of that engine and opens "/dev/fpga_pci"
// when no handle is open yet. A failed open leaves the driver closed; the next call tries again.
std::int32_t fpgaOpen(std::uint16_t engine);

// The engine index recorded by the last fpgaOpen (0 before any) and its address map.
std::uint16_t fpgaEngine();
PacketEngineMap fpgaMap();

// One word through requests 3 and 4. readReg leaves *out untouched when the request fails.
std::int32_t readReg(std::uint32_t address, std::uint32_t* out);
std::int32_t writeReg(std::uint32_t address, std::uint32_t value);

// Command-register bits: each reads the word, changes its bit and writes the word back; a
// failed read writes nothing. `on` non-zero sets the bit, 0 clears it.
std::int32_t fpgaResetCommand(std::uint8_t on);
std::int32_t fpgaTransmitCommand(std::uint8_t on);
std::int32_t fpgaReceiveCommand(std::uint8_t on);
std::int32_t fpgaSetDitheringCommand(std::uint8_t on);
std::int32_t fpgaGetDitheringCommand(std::uint8_t* out);
std::int32_t fpgaToggleCommand();
std::int32_t fpgaSetActivePageCommand(std::uint32_t page);  // page 1 selects page 1, anything else page 0
std::int32_t fpgaGetActivePageCommand(std::uint32_t* out);
std::int32_t fpgaNtpTimebaseCommand(std::uint8_t on);
std::int32_t fpgaLoadLatencyCompensationCommand();
std::int32_t fpgaExtAddressCommand(std::uint8_t on);
std::int32_t fpgaTransCapResetCommand(std::uint8_t on);

// Mode 0 selects the page other than the active one; any other mode sets the toggle bit and
// leaves the change to the engine.
std::int32_t fpgaSwitchActivePageCommand(std::int32_t mode);

// Writes limit + limit / 100 (1 % headroom) to the response limit register.
std::int32_t fpgaProgramResponseLimitCommand(std::uint32_t limit);

// Enables (non-zero) or disables the two UDP blocker filters; write failures are ignored.
std::int32_t setUdpBlockers(std::uint8_t on);
// Stores the low 20 bits of the response count register; 0 when the read fails.
std::int32_t fpgaReadResponseCountCommand(std::uint32_t* out);

// Copies the words from `source` on to [start, end); stops at the first failed read or write.
std::int32_t fpgaCopyArea(std::uint32_t start, std::uint32_t end, std::uint32_t source);

// Writes 0 to every word of an area; stops at the first failed write (the caller logs).
std::int32_t fpgaZeroArea(const EngineArea& area);

// Moves the whole programmed state (but the extended client RAM) to the other engine and leaves
// it transmitting; the old engine is left with transmission off and its UDP blockers on.
// Returns 0 at once when `engine` is already the one driven.
std::int32_t fpgaSetActiveEngine(std::uint16_t engine);

// The port interface's VLAN-mode flag (0 or 1), through the driver's sources.
std::uint8_t fpgaIsVlanMode();

// Dotted IPv4 text to an address in host order (first byte most significant); 0 with
// "Invalid input IP Address" when the text does not parse (255.255.255.255 included).
std::uint32_t parseIpv4Address(const char* text);

// Changes whenever the driver starts addressing engine memory whose content it did not carry
// over itself (another engine opened without the switch's copy, or a switch that failed part
// way). In-process mirrors of an area's occupancy compare it with the value they were built at.
std::uint64_t fpgaContentEpoch();

}  // namespace ptpengine
