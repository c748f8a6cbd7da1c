// Driver internals shared by the modules of the packet-engine driver and its tests: the state of
// one driver, module by module, and the driver bound to the request names.
#pragma once

#include <syslog.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "platform/log.h"
#include "ptpengine/build.h"
#include "ptpengine/client_layout.h"
#include "ptpengine/driver.h"
#include "ptpengine/engine_map.h"
#include "ptpengine/fpga_access.h"
#include "ptpengine/slot_map.h"
#include "ptpengine/sources.h"

namespace ptpengine::detail {

// The driver's error lines: the text as it is, at error priority.
inline void logError(const char* message) { plat::log_msg(LOG_ERR, "%s", message); }

// Device access: the handle, the engine driven, the content epoch and the one lock of the
// driver (every read-modify-write of the command word and the whole engine switch run under
// it; recursive, so a switch can use the bit operations).
struct FpgaState {
  std::recursive_mutex command;
  std::atomic<int> fd{-1};
  std::atomic<std::uint16_t> engine{0};
  std::atomic<std::uint64_t> epoch{0};
  std::mutex request_mutex;
  RequestFunction request;
};

// Which record slots of a client RAM area are taken. Slot k of the client RAM lies at the build's
// first record offset (64, or 128 in the reflector layouts) + k * size, slot k of the extended
// client RAM at k * size.
struct RecordArea {
  SlotMap map{0, 0};
  // The extended client RAM is not carried over by an engine switch, so its mirror also
  // belongs to the engine it was built on.
  std::uint32_t engineBase = ~0u;
};

struct ClientRamState {
  std::atomic<std::uint8_t> extended{0};
  std::atomic<const EngineBuild*> build{&ipv6GmBuild()};
  // The build's record geometry, kept beside it: the slot searches ask for it at every step.
  std::atomic<std::uint32_t> recordBytes{kRecordBytes};
  std::atomic<std::uint32_t> recordsStart{kClientHeaderBytes};
  std::atomic<std::uint32_t> mainSlots{kClientRamSlots56};
  std::atomic<std::uint32_t> extSlots{kExtClientRamSlots56};
  RecordArea main;
  RecordArea ext;
  SlotMap scheduler{kFirstSchEntry, kLastSchEntry};
  // Use counts of the phase slots, one row per log interval -7 to 7.
  std::array<std::array<std::uint16_t, kPhaseSlots>, kPhaseRows> phase{};
};

// The four template images (Delay_Resp, Announce, Sync, Follow_Up), untagged and tagged: an
// Ethernet header with its VLAN tag, the IPv6 header, the longest message (74 bytes) and the 4
// bytes the image carries beyond the frame.
inline constexpr std::size_t kTemplateMessages = 4;
inline constexpr std::size_t kMaxTemplateImageBytes = 14 + 4 + 40 + 74 + 4;
using TemplateImage = std::array<std::uint8_t, kMaxTemplateImageBytes>;

struct TemplateState {
  std::array<std::array<TemplateImage, 2>, kTemplateMessages> images{};  // [message][vlan]
  std::array<TemplateSource, kTemplateMessages> source{};                // the build's, at init
  bool built = false;                                                    // images hold their skeletons
};

// The IPv4 grandmaster's images: an Ethernet header with its VLAN tag, the IPv4 and UDP headers,
// the Announce (the longest message, 64 bytes) and the 4 bytes beyond the frame.
inline constexpr std::size_t kMaxIpv4TemplateImageBytes = 14 + 4 + 20 + 8 + 64 + 4;
using Ipv4TemplateImage = std::array<std::uint8_t, kMaxIpv4TemplateImageBytes>;

struct Ipv4TemplateState {
  std::array<std::array<Ipv4TemplateImage, 2>, kTemplateMessages> images{};  // [message][vlan]
  // kPerClient: the records fill the addresses, tag, flags and control fields; kPtpInterface:
  // the images carry interface 1's address and tag and the flags and control fields (at init).
  TemplateSource source = TemplateSource::kPerClient;
  bool built = false;
};

struct ControlState {
  std::atomic<std::uint32_t> started{0};
  std::atomic<std::uint32_t> cancelCount{0};
  std::atomic<std::uint32_t> removeCount{0};
};

struct SourcesState {
  std::mutex mutex;
  EngineSources sources;
};

struct DriverState {
  FpgaState fpga;
  // A non-zero Delay_Resp correction is carried by the template, not copied from the request.
  std::atomic<bool> correctionInTemplate{false};
  // Hash records handed to clients (see slot_map.h).
  SlotMap hashRecords{kFirstHashRecord, kLastHashRecord};
  ClientRamState clientRam;
  TemplateState templates;
  Ipv4TemplateState ipv4Templates;
  ControlState control;
  SourcesState sources;
};

// The driver bound to the request names; a program or test that binds none uses one for the
// whole process (processDriver).
extern std::atomic<PacketEngineDriver*> bound_driver;
PacketEngineDriver& processDriver();
inline PacketEngineDriver& boundDriver() {
  PacketEngineDriver* driver = bound_driver.load(std::memory_order_acquire);
  return driver != nullptr ? *driver : processDriver();
}
inline DriverState& bound() { return boundDriver().state(); }

void lockCommand();
void unlockCommand();

class CommandLock {
 public:
  CommandLock() { lockCommand(); }
  ~CommandLock() { unlockCommand(); }
  CommandLock(const CommandLock&) = delete;
  CommandLock& operator=(const CommandLock&) = delete;
};

// The first word of a client record that a record write touches: words 0 and 1 belong to the
// engine once written.
inline constexpr std::uint32_t kFirstWrittenWord = 2;

// Address of word `word` of the client record at `recordOffset` of the client RAM.
inline std::uint32_t clientRecordWordAddress(std::uint32_t recordOffset, std::uint32_t word) {
  return fpgaMap().clientRam.start + recordOffset + 4 * word;
}

// Read-modify-write of one word with no message of its own (readReg and writeReg log theirs).
// `set` bits are set and `clear` bits cleared; a failed read writes nothing.
std::int32_t modifyWord(std::uint32_t address, std::uint32_t set, std::uint32_t clear);

}  // namespace ptpengine::detail
