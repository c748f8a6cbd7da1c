// The packet-engine control API: what the protocol daemons call to bring one packet engine from
// reset to running, pause and resume its periodic transmission, move it to the other engine,
// switch dithering, program and remove unicast clients one message type at a time, rebuild the
// message templates, and reach the engine's registers, sequence counters, response limit and
// count, and two debug outputs.
//
// Every operation but packetEngineInit, packetEngineStart, packetEngineDumpMemory and
// packetEngineSetCorrection does nothing and returns 0 until the engine has been started, so a
// daemon whose engine never started can keep calling the API without touching the hardware.
// Results are 0 for success and -1 for failure; each failure is logged with a summary line
// (the lower layers have logged the details), and in the daemon's debug mode each operation
// also prints its information or error line to standard output.
#pragma once

#include <cstdint>

#include "ptpengine/client.h"
#include "ptpengine/environment.h"

namespace ptpengine {

class EngineBuild;

// Debug word of the client operations' trace lines (information, category "PTP Packet Engine").
inline constexpr std::uint32_t kPacketEngineTraceWord = 0x40100000;

// Opens the engine, holds it in reset and zeroes every area for the build the program runs; the
// flag form runs the IPv6 build the start-up's reflector flag names (build.h).
std::int32_t packetEngineInit(std::uint16_t engine, std::uint8_t extended, const EngineBuild& build);
std::int32_t packetEngineInit(std::uint16_t engine, std::uint8_t extended, std::uint8_t reflector);
std::int32_t packetEngineStart(std::uint8_t transmit, std::uint8_t vlan, std::uint8_t ntpTimebase,
                               std::uint8_t extAddress);
std::int32_t packetEngineStop();
std::int32_t packetEnginePause();
std::int32_t packetEngineReleasePause();
std::int32_t packetEngineSetActiveEngine(std::uint16_t engine);
std::int32_t packetEngineSetDithering(std::uint8_t on);
std::int32_t packetEngineGetDithering(std::uint8_t* out);

std::int32_t packetEngineClientProgram(PacketEngineClient& client, std::int32_t msgType, std::uint8_t forceMacRefresh);
std::int32_t packetEngineClientMsgCancel(PacketEngineClient& client, std::int32_t msgType);
std::int32_t packetEngineClientRemove(PacketEngineClient& client);

// Rebuilds the templates with the values read from the driver's sources, or with the daemon's
// values as its caller gives them.
std::int32_t packetEngineUpdateTemplate(std::int32_t switchMode);
std::int32_t packetEngineUpdateTemplate(std::int32_t switchMode, const TemplateDaemonValues& values);

std::int32_t packetEngineReadReg(std::uint32_t address, std::uint32_t* out);
std::int32_t packetEngineWriteReg(std::uint32_t address, std::uint32_t value);
// Word 1 of a client record (Sync sequence id << 16 | Announce sequence id), read until two
// reads in a row agree (at most 10 tries).
std::int32_t packetEngineReadClientSequences(std::uint32_t offset, std::uint8_t extended, std::uint32_t* out);
std::int32_t packetEngineSetResponseLimit(std::uint32_t limit);
std::int32_t packetEngineGetResponseCount(std::uint32_t* out);

// Prints the area bases of the driven engine to standard output.
std::int32_t packetEnginePrintBases();
// Writes every engine area to "/tmp/fpga_mem.txt", one line per word.
std::int32_t packetEngineDumpMemory();

std::int32_t packetEngineSetCorrection(std::int32_t value);

// 1 between a successful start and a successful stop.
std::uint32_t packetEngineStarted();
// Client cancels and removals asked for while started; never reset.
std::uint32_t packetEngineCancelCount();
std::uint32_t packetEngineRemoveCount();

}  // namespace ptpengine
