// The redundancy state-transfer file: how the standby card's grandmaster takes over the active
// card's unicast clients. The redundancy daemon asks the active grandmaster (request 34) for the
// next file of a copy and the standby one (request 33) to read a file it moved over; both run on
// the dispatcher with ticks off.
//
// File layout, big-endian:
//   0  4  magic 0x50545002 ('P' 'T' 'P' 0x02)
//   4  2  version: 4 written; 3, the older layout, still read by the grandmasters (a reflector
//         build refuses it as any other version)
//   6  2  count: records this file announces (mode 0) or carries (mode 1)
//   8  4  two 16-bit zeros
//   12 4  seconds of the card's hardware time when written (not read back)
//   16 4  nanoseconds of that time
//   20 4  mode: 0 announce file (header only), 1 chunk file
//   24 4  start: position in the client array of the chunk's first record (0 in announce files)
//   28    count x client records of kStateRecordBytes (PTP2_ClientRecord_T_encode; 92 bytes in
//         ucgm6, 88 in ucgm4), chunk files only
//
// A file announces at most kStateFileMaxClients clients (the build's bound). The IPv4 builds'
// version-3 file carries its count of records straight after the header; mode 99 marks one to
// leave alone.
//
// One copy of N clients is an announce file (count N; the writer snapshots the node list into its
// client array), then chunks of at most 500 records taken from the end of the array, so the
// standby's announce of the next copy finds the whole array filled.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "ptpgm/client_record.h"
#include "ptpgm_build_traits.h"

struct PTP2_Env_T;
struct PTP2_UnicastPort_T;

namespace ptpgm {

inline constexpr std::uint32_t kStateFileMagic = 0x50545002;
inline constexpr std::uint16_t kStateFileVersion = 4;
inline constexpr std::uint16_t kStateFileOldVersion = 3;
inline constexpr std::size_t kStateFileHeaderBytes = 28;
inline constexpr std::size_t kStateClientArraySize = BuildTraits::kClientBound;
inline constexpr std::size_t kStateRecordBytes = BuildTraits::kStateRecordBytes;
inline constexpr std::uint16_t kStateChunkRecords = 500;
// Clients one file may announce or carry at most (the build's bound, below the array's size in
// the IPv4 builds).
inline constexpr std::uint16_t kStateFileMaxClients = BuildTraits::kStateFileMaxClients;
static_assert(kStateFileMaxClients <= kStateClientArraySize);
// The mode of a version-3 file the standby must leave alone.
inline constexpr std::uint32_t kStateFileOldIgnored = 99;

struct StateFileHeader {
  std::uint32_t magic = kStateFileMagic;
  std::uint16_t version = kStateFileVersion;
  std::uint16_t count = 0;
  std::uint32_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  std::uint32_t mode = 0;  // 0 announce, 1 chunk
  std::uint32_t start = 0;
};

// The header's 28 bytes; false when out is shorter.
bool encodeStateFileHeader(const StateFileHeader& h, std::span<std::uint8_t> out);
// A header from its 28 bytes; false (h untouched) when fewer are given.
bool decodeStateFileHeader(std::span<const std::uint8_t> in, StateFileHeader& h);

// The chunk the writer takes next while `remaining` records of the copy are still to be written:
// the last full or partial block of 500 below `remaining`.
struct StateChunk {
  std::uint16_t count;
  std::uint16_t start;
};
StateChunk stateChunkFor(std::uint16_t remaining);

// The sequence id a restored client goes on with: far enough ahead of the active card's last
// one that no client sees an id again (values up to 62536, and 65535, move 1499 on; the others
// park at 65534).
std::uint16_t advanceSequenceId(std::uint16_t id);

class StateTransfer {
 public:
  // dataReady tells the redundancy daemon that the file of the engine's copy is written (0 ok).
  explicit StateTransfer(std::function<int(int engine)> dataReady);

  // Active card: writes the next file of the copy to path (announce or chunk).
  void writeRedundancyFile(PTP2_Env_T* env, std::uint16_t engineNumber, const char* path);
  // Standby card: reads one file; version 3 files go to readOldRedundancyFile where the build reads
  // them. The closing announce file re-creates the saved clients and starts their grants again,
  // reflector nodes as ordinary ones (their next Delay_Req converts them again).
  void readRedundancyFile(PTP2_Env_T* env, const char* path);
  void readOldRedundancyFile(PTP2_Env_T* env, const char* path);
  // The nodes to transfer, with their sequence ids refreshed from the packet engine.
  std::uint16_t collectNodeSequenceIds(PTP2_Env_T* env);

  std::uint16_t transferRemaining() const { return transferRemaining_; }
  const PTP2_ClientRecord_T& record(std::size_t position) const { return clientArray_[position]; }

 private:
  // The announce file's rebuild of the node list from positions 0 .. count - 1.
  void rebuild(PTP2_Env_T* env, std::uint16_t count);
  // One client of a record: sequence ids moved on, its node and its grants; an empty or unusable
  // record is skipped whole.
  // Grants restarted: all three, or (announceOnly) only Announce.
  static void restore(PTP2_UnicastPort_T* port, PTP2_ClientRecord_T r, bool announceOnly = false);
  // The IPv4 builds' version-3 file: its records follow the header and are restored one by one
  // as read (the node list is emptied first, so a short file leaves the clients read so far).
  void readFlatOldFile(PTP2_Env_T* env, int fd, const StateFileHeader& h);
  // Reads count records into positions first, first + 1, ... (never past the array), pausing
  // 1 ms before every 50th: false on a short read.
  bool readChunk(PTP2_Env_T* env, int fd, std::uint16_t count, std::size_t first);

  std::function<int(int)> dataReady_;
  std::array<PTP2_ClientRecord_T, kStateClientArraySize> clientArray_{};
  std::uint16_t transferRemaining_ = 0;
  std::uint16_t chunkBase_ = 0;
};

}  // namespace ptpgm
