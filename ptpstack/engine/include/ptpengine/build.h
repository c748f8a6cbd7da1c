// What differs between the programs of the grandmaster family that drive the packet engine
// through this driver: the client record (its size, its layout, the slots of each client RAM
// area and the field-descriptor header that tells the engine where each record unit goes), the
// client's address as the record carries it, the packet filters, the hash keys, the protocol
// entries and the message templates. Register access, the command register, the scheduler, the
// hash table and the control API are the same for every build.
//
// A program is one build for its whole life: packetEngineInit takes the build its start-up
// chose and the driver asks it, never a flag, for everything that differs. Each operation that
// touches the engine returns 0 on success and -1 on failure, having logged its own failure line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "ptpengine/client.h"
#include "ptpengine/client_layout.h"
#include "ptpengine/sources.h"

namespace ptpengine {

// Where the source address of a build's frames comes from: the engine fills in each client's
// own from its record, or the templates carry interface 0's address, or the PTP interface's
// (interface 1), and in the tagged images its VLAN tag, for every client.
enum class TemplateSource : std::uint8_t { kPerClient, kInterfaceZero, kPtpInterface };

class EngineBuild {
 public:
  virtual ~EngineBuild() = default;

  // ---- Client RAM ------------------------------------------------------------------------------
  // Bytes of one client record (a multiple of 4, at most kRecordBytes).
  virtual std::uint32_t clientRecordSize() const = 0;
  // Record slots of the client RAM (after the header) and of the extended client RAM (0: the build
  // has none, whatever the start-up's extended flag says).
  virtual std::uint32_t clientRamSlots() const = 0;
  virtual std::uint32_t extClientRamSlots() const = 0;
  // Byte offset of the first record slot of the client RAM (what lies below is the build's
  // header); the grandmaster layouts start right after the 64-byte header.
  virtual std::uint32_t clientRecordsStart() const;
  // The fixed bits of a hash record's word 0 (kHashRecordFixed in the grandmaster layouts).
  virtual std::uint32_t hashRecordFixed() const;
  // What programming message type 0, 9 or 11 puts into the record of a client that already has
  // one: read, changed and written back from word 2 on (0, or -1 when the engine cannot be read or
  // written). A build whose record carries nothing of that type leaves the record alone.
  virtual std::int32_t refreshClientRecord(const PacketEngineClient& client, std::int32_t msgType) const = 0;
  // The control words a MAC refresh puts into the record beside the client's MAC.
  virtual void putControlWords(const PacketEngineClient& client, ClientRecordImage& image) const = 0;
  // The line logged when no record slot is free for a new client.
  virtual const char* noClientSpaceMessage() const = 0;
  // The whole record image of a client as it is first written.
  virtual std::int32_t buildClientRecord(const PacketEngineClient& client, ClientRecordImage& image) const = 0;
  // The field-descriptor header at the start of the client RAM.
  virtual std::int32_t programClientHeader(std::uint8_t vlan) const = 0;
  // The client's address as trace lines show it (empty when it cannot be shown).
  virtual void formatClientAddress(const ClientAddress& address, char* text, std::size_t size) const = 0;

  // ---- Tables ------------------------------------------------------------------------------------
  virtual std::int32_t loadFilters() const = 0;
  virtual std::int32_t loadHashKeys() const = 0;
  virtual std::int32_t loadProtocolRam() const = 0;
  // A non-zero Delay_Resp correction: the template carries it and the engine stops copying the
  // request's correctionField; zero restores the copy (filters.h).
  virtual std::int32_t protocolSetDelayRespCorrection(std::int32_t value) const = 0;
  // The transmit-capture program, loaded at start (a build that uses none writes nothing).
  virtual std::int32_t loadTransCapture() const = 0;
  // Byte offsets in the filter area of the UDP blocker and the UDP VLAN blocker, whose word 0
  // stops or lets through the engine's UDP traffic (the grandmaster layouts: slots 3 and 4).
  virtual std::array<std::uint32_t, 2> udpBlockerOffsets() const;

  // ---- Templates ---------------------------------------------------------------------------------
  // The source address of the templates' frames.
  virtual TemplateSource templateSource() const = 0;
  // Zeroes both template pages and builds the images from the values given.
  virtual std::int32_t initTemplates(const TemplateValues& values) const = 0;
  // Writes the images into the inactive page.
  virtual std::int32_t loadTemplates(const TemplateValues& values) const = 0;
  // Refreshes the images, writes them into the inactive page and switches pages (mode 0 selects
  // the other page, any other mode sets the toggle bit).
  virtual std::int32_t updateTemplate(std::int32_t switchMode, const TemplateValues& values) const = 0;
};

// The IPv6 grandmaster (ucgm6): 56-byte records that carry the client's VLAN tag, the source
// address of its interface and its address, 730 slots in each client RAM area, and templates
// whose source address the engine fills in per client.
class Ipv6GmBuild : public EngineBuild {
 public:
  std::uint32_t clientRecordSize() const override;
  std::uint32_t clientRamSlots() const override;
  std::uint32_t extClientRamSlots() const override;
  std::int32_t refreshClientRecord(const PacketEngineClient& client, std::int32_t msgType) const override;
  void putControlWords(const PacketEngineClient& client, ClientRecordImage& image) const override;
  const char* noClientSpaceMessage() const override;
  std::int32_t buildClientRecord(const PacketEngineClient& client, ClientRecordImage& image) const override;
  std::int32_t programClientHeader(std::uint8_t vlan) const override;
  void formatClientAddress(const ClientAddress& address, char* text, std::size_t size) const override;
  std::int32_t loadFilters() const override;
  std::int32_t loadHashKeys() const override;
  std::int32_t loadProtocolRam() const override;
  std::int32_t protocolSetDelayRespCorrection(std::int32_t value) const override;
  std::int32_t loadTransCapture() const override;
  TemplateSource templateSource() const override;
  std::int32_t initTemplates(const TemplateValues& values) const override;
  std::int32_t loadTemplates(const TemplateValues& values) const override;
  std::int32_t updateTemplate(std::int32_t switchMode, const TemplateValues& values) const override;
};

// The IPv6 reflector: the grandmaster's tables over 32-byte records that carry only the client's
// address (1277 and 1278 slots), and templates that carry interface 0's address and VLAN.
class Ipv6ReflectorBuild : public Ipv6GmBuild {
 public:
  std::uint32_t clientRecordSize() const override;
  std::uint32_t clientRamSlots() const override;
  std::uint32_t extClientRamSlots() const override;
  std::int32_t refreshClientRecord(const PacketEngineClient& client, std::int32_t msgType) const override;
  void putControlWords(const PacketEngineClient& client, ClientRecordImage& image) const override;
  std::int32_t buildClientRecord(const PacketEngineClient& client, ClientRecordImage& image) const override;
  std::int32_t programClientHeader(std::uint8_t vlan) const override;
  TemplateSource templateSource() const override;
};

// The IPv6 layout with a reflector set, the IPv6 reflector program's: the reflector's 32-byte
// records, always with the client's MAC, after a second descriptor set and a reserved record
// (records from kReflectorRecordsStart, reflector_layout.h); reflector hash records; six filters,
// three of which let the engine answer a reflector node's Delay_Req from the reflector protocol
// entries and templates and pass some of them on to the daemon; both template sets, carrying the
// PTP interface's (interface 1) address and VLAN and the reflector Announce interval. The
// reflector's intervals come from the sources (EngineSources::reflectorIntervals).
class Ipv6ReflectorSetBuild : public Ipv6ReflectorBuild {
 public:
  std::uint32_t clientRamSlots() const override;
  std::uint32_t clientRecordsStart() const override;
  std::uint32_t hashRecordFixed() const override;
  std::int32_t buildClientRecord(const PacketEngineClient& client, ClientRecordImage& image) const override;
  std::int32_t programClientHeader(std::uint8_t vlan) const override;
  std::int32_t loadFilters() const override;
  std::int32_t loadProtocolRam() const override;
  std::array<std::uint32_t, 2> udpBlockerOffsets() const override;
  TemplateSource templateSource() const override;
  std::int32_t initTemplates(const TemplateValues& values) const override;
  std::int32_t loadTemplates(const TemplateValues& values) const override;
  std::int32_t updateTemplate(std::int32_t switchMode, const TemplateValues& values) const override;
};

// The IPv4 grandmaster (ucgm4): 40-byte records that carry the client's VLAN tag, both IPv4
// addresses and the flags and control word of each of the four messages, 1022 slots and no
// extended client RAM, over the UDP/IPv4 filters, hash keys, protocol entries and templates
// (ipv4_build.h).
class Ipv4GmBuild : public EngineBuild {
 public:
  std::uint32_t clientRecordSize() const override;
  std::uint32_t clientRamSlots() const override;
  std::uint32_t extClientRamSlots() const override;
  std::int32_t refreshClientRecord(const PacketEngineClient& client, std::int32_t msgType) const override;
  void putControlWords(const PacketEngineClient& client, ClientRecordImage& image) const override;
  const char* noClientSpaceMessage() const override;
  std::int32_t buildClientRecord(const PacketEngineClient& client, ClientRecordImage& image) const override;
  std::int32_t programClientHeader(std::uint8_t vlan) const override;
  void formatClientAddress(const ClientAddress& address, char* text, std::size_t size) const override;
  std::int32_t loadFilters() const override;
  std::int32_t loadHashKeys() const override;
  std::int32_t loadProtocolRam() const override;
  std::int32_t protocolSetDelayRespCorrection(std::int32_t value) const override;
  std::int32_t loadTransCapture() const override;
  TemplateSource templateSource() const override;
  std::int32_t initTemplates(const TemplateValues& values) const override;
  std::int32_t loadTemplates(const TemplateValues& values) const override;
  std::int32_t updateTemplate(std::int32_t switchMode, const TemplateValues& values) const override;
};

// The IPv4 reflector (refl4): the IPv4 grandmaster's hash keys, filters, protocol entries and
// templates over the reflector layout (reflector_layout.h) with 20-byte records that carry only
// the client's MAC and address and the Announce control word (client_record20.h), 2041 slots,
// two field-descriptor sets and a reserved record; four filters, one of which lets the engine
// answer a reflector node's Delay_Req from the reflector protocol entries and templates; both
// template sets carry the PTP interface's (interface 1) address, VLAN tag, flags and control
// fields (ipv4_reflector.h).
class Ipv4ReflectorBuild : public Ipv4GmBuild {
 public:
  std::uint32_t clientRecordSize() const override;
  std::uint32_t clientRamSlots() const override;
  std::uint32_t clientRecordsStart() const override;
  std::uint32_t hashRecordFixed() const override;
  std::int32_t refreshClientRecord(const PacketEngineClient& client, std::int32_t msgType) const override;
  void putControlWords(const PacketEngineClient& client, ClientRecordImage& image) const override;
  std::int32_t buildClientRecord(const PacketEngineClient& client, ClientRecordImage& image) const override;
  std::int32_t programClientHeader(std::uint8_t vlan) const override;
  std::int32_t loadFilters() const override;
  std::int32_t loadProtocolRam() const override;
  std::int32_t protocolSetDelayRespCorrection(std::int32_t value) const override;
  std::array<std::uint32_t, 2> udpBlockerOffsets() const override;
  TemplateSource templateSource() const override;
  std::int32_t initTemplates(const TemplateValues& values) const override;
  std::int32_t loadTemplates(const TemplateValues& values) const override;
  std::int32_t updateTemplate(std::int32_t switchMode, const TemplateValues& values) const override;
};

const Ipv6GmBuild& ipv6GmBuild();
const Ipv6ReflectorBuild& ipv6ReflectorBuild();
const Ipv6ReflectorSetBuild& ipv6ReflectorSetBuild();
const Ipv4GmBuild& ipv4GmBuild();
const Ipv4ReflectorBuild& ipv4ReflectorBuild();

// The build of the IPv6 program that the start-up's reflector flag names (packetEngineInit's
// argument: the reflector for any non-zero flag, else the grandmaster).
const EngineBuild& ipv6EngineBuild(std::uint8_t reflector);

}  // namespace ptpengine
