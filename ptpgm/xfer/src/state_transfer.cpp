/*
 * Hands a grandmaster's unicast clients to its peer one file per call, with a client array in the
 * object carrying the copy from call to call. When writing, the number of records still to go
 * selects the next step: at zero the nodes are snapshotted and only their count is written,
 * otherwise the tail of the snapshot goes out and the number drops. When reading, chunk files only
 * fill array positions, and the node list is replaced when an announce file arrives, so the chunks
 * must be read before the announce that is to restore them. The array serves both directions, and
 * nothing here locks it.
 */
#include "ptpgm/state_transfer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/codec.h"
#include "platform/fd.h"
#include "platform/log.h"
#include "ptpgm/address.h"
#include "ptpgm/bmc.h"
#include "ptpgm/engine_env.h"
#include "ptpgm/env.h"
#include "ptpgm/unicast_port.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"

namespace ptpgm {

namespace {

constexpr std::uint32_t kDebugTransfer = 0x40040000;
constexpr std::uint32_t kDebugNodes = 0x40080000;
constexpr std::uint32_t kDebugError = 0xE0040000;
// The messageType values of IEEE 1588, as the node's start call takes them. They are not the slot
// numbers of a record's enabled, logInterval and duration arrays.
constexpr std::uint32_t kMsgSync = 0;
constexpr std::uint32_t kMsgDelayResp = 9;
constexpr std::uint32_t kMsgAnnounce = 11;
constexpr std::int64_t kPauseNs = 1'000'000;
// The reader pauses 1 ms before every 50th record, so a long chunk leaves the dispatcher room.
constexpr std::uint16_t kRecordsBetweenPauses = 50;

// A client the standby takes over: one the packet engine serves, a paused one, and a reflector
// node, which the engine serves from its reflector tables without a record of its own.
bool isTransferred(const PTP2_UnicastNode_T& node) {
  const PTP2_ClientRecord_T& r = node.record;
  // The count in the announce file and the snapshot both use this test, so they agree as long as
  // the list does not change between the two passes.
  return r.removePending == 0 && (r.clientRamAddr != 0 || r.paused != 0 || isReflectorNode(node.build));
}

std::string addressText(const PortAddress& a) { return portAddressText(a); }

// A record of the peer's file as the standby may use it. A dotted-text address gets its
// terminator and its length from the text; a record for a row the interface table does not have,
// or whose text is no address, is not restored at all.
bool restorable(PTP2_ClientRecord_T& r) {
  if constexpr (kTextPortAddress) {
    if (r.ifIndex >= BuildTraits::kIfaceSlots) {
      return false;
    }
    PortAddress& a = r.portAddress;
    a.address[sizeof a.address - 1] = 0;
    a.addressLength = static_cast<std::uint16_t>(std::strlen(reinterpret_cast<const char*>(a.address)));
    AddressValue value{};
    // Only the success of the parse matters here; the parsed value is dropped.
    return portAddressValue(a, value);
  } else {
    return true;
  }
}

// Calls fn for every node of the environment's unicast port, in list order.
template <typename Fn>
void forEachNode(PTP2_Env_T* env, Fn fn) {
  PTP2_UnicastPort_T* port = env->unicastPort;
  if (port == nullptr) {
    return;
  }
  PTP2_ListNode_T* it = nullptr;
  PTP2_List_T_iterBegin(&port->nodes, &it);
  while (!PTP2_List_T_iterEnd(&port->nodes, it)) {
    auto* node = reinterpret_cast<PTP2_UnicastNode_T*>(PTP2_List_T_iterGet(&port->nodes, it));
    // The iterator is moved on before fn runs, so the step to the next node does not depend on
    // what fn does to this one.
    PTP2_List_T_iterNext(&port->nodes, &it);
    fn(*node);
  }
}

// One write call only: a short write counts as a failure just as an error does, and the rest is
// not retried.
bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
  return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Goes on after short reads until the span is full. End of file and a read error both give false,
// and the span may then be partly overwritten, so callers must not use it.
bool readAll(int fd, std::span<std::uint8_t> bytes) {
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n <= 0) {
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void pause(PTP2_Env_T* env) {
  if (env->deps != nullptr) {
    env->deps->clock.sleep_ns(kPauseNs);
  }
}

// Opens the file and reads its header: the descriptor, or an empty one after the failure's
// log lines.
plat::UniqueFd openWithHeader(const char* path, StateFileHeader& h) {
  // With O_NOFOLLOW the open fails if the last part of the path is a symbolic link.
  plat::UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    plat::log_msg(LOG_ERR, "PTP: Error opening %s redundancy file for reading", path);
    PTP2_DEBUG(kDebugError, "PTP RED: Error opening redundancy file for reading \n");
    return fd;
  }
  std::uint8_t bytes[kStateFileHeaderBytes];
  // Only the length is settled here. Magic, version and count are left to the callers, because the
  // version decides which reader goes on. On success the descriptor stands at byte 28, where a
  // chunk's first record begins.
  if (!readAll(fd.get(), bytes) || !decodeStateFileHeader(bytes, h)) {
    plat::log_msg(LOG_ERR, "PTP: Error reading redundancy header file information");
    PTP2_DEBUG(kDebugError, "PTP RED: Error reading redundancy header file information \n");
    return {};
  }
  return fd;
}

// Also reports a wrong magic, under the same text.
void versionRefused() {
  plat::log_msg(LOG_ERR, "PTP: Red file version does not match, return false");
  PTP2_DEBUG(kDebugError, "PTP RED: Error Red file version does not match, return false \n");
}

// Up to the build's bound of a file's clients is a valid copy; more is refused.
bool countAccepted(const StateFileHeader& h) {
  if (h.count <= kStateFileMaxClients) {
    return true;
  }
  plat::log_msg(LOG_ERR, "PTP: Red exceed max number of clients: %d, return false", h.count);
  PTP2_DEBUG(kDebugError, "PTP RED: Error Red exceed max number of clients \n");
  return false;
}

}  // namespace

bool encodeStateFileHeader(const StateFileHeader& h, std::span<std::uint8_t> out) {
  if (out.size() < kStateFileHeaderBytes) {
    return false;
  }
  plat::BeWriter w(out.first(kStateFileHeaderBytes));
  // The two 16-bit zeros keep the later fields at their offsets: 4+2+2+2+2+4+4+4+4 makes exactly
  // the 28 bytes given to the writer.
  w.u32(h.magic).u16(h.version).u16(h.count).u16(0).u16(0).u32(h.seconds).u32(h.nanoseconds).u32(h.mode).u32(h.start);
  return w.ok();
}

bool decodeStateFileHeader(std::span<const std::uint8_t> in, StateFileHeader& h) {
  plat::BeReader r(in);
  // Fields are collected in a local header and copied out only when the last one was read, which
  // is what leaves h untouched on short input. The values themselves are not judged.
  StateFileHeader out;
  std::uint16_t zero = 0;
  if (!(r.u32(out.magic) && r.u16(out.version) && r.u16(out.count) && r.u16(zero) && r.u16(zero) &&
        r.u32(out.seconds) && r.u32(out.nanoseconds) && r.u32(out.mode) && r.u32(out.start))) {
    return false;
  }
  h = out;
  return true;
}

// start + count always equals remaining, and the writer's loop relies on it. For 1250 clients the
// chunks are 250 records at 1000, then 500 at 500, then 500 at 0.
StateChunk stateChunkFor(std::uint16_t remaining) {
  if (remaining <= kStateChunkRecords) {
    return {remaining, 0};
  }
  const std::uint16_t blocks = remaining / kStateChunkRecords;
  // An exact multiple needs its own case: for 1000 the general formula below would give 0 records
  // at 1000, and the copy would never get any shorter.
  if (remaining % kStateChunkRecords == 0) {
    return {kStateChunkRecords, static_cast<std::uint16_t>(blocks * kStateChunkRecords - kStateChunkRecords)};
  }
  return {static_cast<std::uint16_t>(remaining - blocks * kStateChunkRecords),
          static_cast<std::uint16_t>(blocks * kStateChunkRecords)};
}

std::uint16_t advanceSequenceId(std::uint16_t id) {
  // 62536 becomes 64035, and 65535 wraps in 16 bits to 1498. An id from 62537 to 65534 gives
  // 65534, and since that value maps to itself, a parked id stays there through further copies.
  if (id <= 62536 || id == 65535) {
    return static_cast<std::uint16_t>(id + 1499);
  }
  return 65534;
}

StateTransfer::StateTransfer(std::function<int(int)> dataReady) : dataReady_(std::move(dataReady)) {}

std::uint16_t StateTransfer::collectNodeSequenceIds(PTP2_Env_T* env) {
  std::uint16_t count = 0;
  forEachNode(env, [&](PTP2_UnicastNode_T& node) {
    if (!isTransferred(node)) {
      return;
    }
    PTP2_ClientRecord_T& r = node.record;
    // Counted before the engine is asked, so a node whose ids cannot be read is still part of the
    // copy and keeps the ids already in its record.
    ++count;
    std::uint32_t word = 0;
    if (r.clientRamAddr == 0 || env->deps == nullptr ||
        env->deps->engine.readClientSequences(r.clientRamAddr, r.extended, &word) != 0) {
      return;
    }
    PTP2_DEBUG(kDebugNodes, "Red Reading node: %s  ", addressText(r.portAddress).c_str());
    // The engine's word holds the Announce id in its low half and the Sync id in its high half:
    // 0x02030405 gives 0x0405 and 0x0203. A service that is not enabled keeps its stored id.
    if (r.enabled[0] != 0) {
      r.announceSeqId = static_cast<std::uint16_t>(word & 0xFFFF);
      PTP2_DEBUG(kDebugNodes, "A_SEQ: %u  ", r.announceSeqId);
    }
    if (r.enabled[1] != 0) {
      r.syncSeqId = static_cast<std::uint16_t>(word >> 16);
      PTP2_DEBUG(kDebugNodes, "S_SEQ: %u ", r.syncSeqId);
    }
    PTP2_DEBUG(kDebugNodes, "\n");
  });
  return count;
}

void StateTransfer::writeRedundancyFile(PTP2_Env_T* env, std::uint16_t engineNumber, const char* path) {
  StateFileHeader h;
  PTP2_Time_T now{};
  (void)PTP2_ClockItf_T_getTime(&now);
  h.seconds = static_cast<std::uint32_t>(now.seconds);
  h.nanoseconds = now.nanoseconds;
  // Zero means that no copy is under way. A failed open or write below returns before this number
  // changes and without calling dataReady_, so the next call tries the same step again.
  const bool announce = transferRemaining_ == 0;
  std::uint16_t remaining = transferRemaining_;
  if (announce) {
    // Must run before the snapshot further down, so that the copied records hold the fresh
    // sequence ids.
    remaining = collectNodeSequenceIds(env);
    if (remaining > kStateFileMaxClients) {
      // Pseudo-nodes and a transient over-limit client can pass the bound: the copy keeps the
      // first kStateFileMaxClients, which the standby accepts.
      plat::log_msg(LOG_ERR, "PTP: %u clients to transfer, the first %u are sent", remaining,
                    static_cast<unsigned>(kStateFileMaxClients));
      remaining = kStateFileMaxClients;
    }
    h.count = remaining;
    h.mode = 0;
    h.start = 0;
    PTP2_DEBUG(kDebugTransfer, "PTP: Active Update Client Number\n");
  } else {
    const StateChunk chunk = stateChunkFor(remaining);
    h.count = chunk.count;
    h.mode = 1;
    h.start = chunk.start;
    if (remaining > kStateChunkRecords) {
      PTP2_DEBUG(kDebugTransfer, "PTP: Client is greater than %d\n", kStateChunkRecords);
      PTP2_DEBUG(kDebugTransfer, "PTP: Client is greater than %d set idx to %d\n", kStateChunkRecords, chunk.start);
    } else {
      PTP2_DEBUG(kDebugTransfer, "PTP: Client is less than %d\n", kStateChunkRecords);
      PTP2_DEBUG(kDebugTransfer, "PTP: Client is less than %d set idx to 0\n", kStateChunkRecords);
    }
  }

  // Never through a planted link; readable by the file server that moves it, writable only here.
  plat::UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    PTP2_DEBUG(kDebugError, "PTP RED: Error opening redundancy file for writing \n");
    plat::log_msg(LOG_ERR, "PTP: Error opening %s redundancy file for writing", path);
    return;
  }
  std::uint8_t header[kStateFileHeaderBytes];
  (void)encodeStateFileHeader(h, header);
  if (!writeAll(fd.get(), header)) {
    plat::log_msg(LOG_ERR, "PTP: Error writing redundancy header file information");
    PTP2_DEBUG(kDebugError, "PTP RED: Error writing redundancy header file information \n");
    return;
  }
  // With no clients the file is the header alone and the number to go stays zero, so the next call
  // writes an announce file again.
  if (remaining != 0) {
    if (announce) {
      std::size_t position = 0;
      forEachNode(env, [&](PTP2_UnicastNode_T& node) {
        // The position check enforces the cut to kStateFileMaxClients and keeps the index inside
        // the array, even if more nodes pass the test than were counted.
        if (isTransferred(node) && position < remaining) {
          PTP2_ClientRecord_T& copy = clientArray_[position++];
          copy = node.record;
          // Set in the copy only, from the node's build; the live record is not changed.
          copy.reflector = isReflectorNode(node.build) ? 1 : 0;
        }
      });
      PTP2_DEBUG(kDebugTransfer, "PTP: Active reserve1 bit 0 load clientArray \n");
      // From here on the calls write chunks from the snapshot, so later changes to the node list
      // do not reach this copy.
      transferRemaining_ = remaining;
    } else {
      std::uint8_t bytes[kStateRecordBytes];
      // Runs over exactly h.count records, as the chunk ends at remaining: with 1250 to go,
      // positions 1000 to 1249.
      for (std::size_t i = h.start; i < remaining; ++i) {
        (void)PTP2_ClientRecord_T_encode(&clientArray_[i], bytes);
        if (!writeAll(fd.get(), bytes)) {
          plat::log_msg(LOG_ERR, "PTP: Error writing redundancy unicast node data set");
          PTP2_DEBUG(kDebugError, "PTP RED: Error writing redundancy unicast node data set \n");
          return;
        }
      }
      PTP2_DEBUG(kDebugTransfer, "PTP: Active reserve1 bit 1 write clientArray from idx %d to %d\n",
                 static_cast<int>(h.start), remaining);
      // Lowered only after the whole chunk is written. 1250 clients go 1250, 1000, 500, 0, which
      // makes four files with the announce, and the fifth call starts a new copy.
      transferRemaining_ = remaining <= kStateChunkRecords ? 0 : static_cast<std::uint16_t>(remaining - h.count);
    }
  }
  // Closed before the daemon is told, so that it is not sent to a file still open for writing
  // here.
  fd.reset();
  if (dataReady_ && dataReady_(engineNumber) != 0) {
    plat::log_msg(LOG_ERR, "PTP: Error calling Hsbd daemon with state data ready");
    PTP2_DEBUG(kDebugError, "PTP RED: Error calling Hsbd daemon with state data ready \n");
  }
}

bool StateTransfer::readChunk(PTP2_Env_T* env, int fd, std::uint16_t count, std::size_t first) {
  std::uint8_t bytes[kStateRecordBytes];
  // Records that would fall past the array's end stay unread in the file, and the result is still
  // true.
  for (std::size_t i = 0; i < count && first + i < kStateClientArraySize; ++i) {
    // The first pause comes before record 0, so a chunk of 500 waits ten times, about 10 ms in
    // all.
    if (i % kRecordsBetweenPauses == 0) {
      pause(env);
    }
    // Each record is read whole into a local buffer first, so a torn one leaves its array position
    // as it was. The records before it stay stored.
    if (!readAll(fd, bytes)) {
      plat::log_msg(LOG_ERR, "PTP: Error reading redundancy client node");
      PTP2_DEBUG(kDebugError, "PTP RED: Error reading redundancy client node \n");
      return false;
    }
    (void)PTP2_ClientRecord_T_decode(&clientArray_[first + i], bytes);
  }
  return true;
}

void StateTransfer::rebuild(PTP2_Env_T* env, std::uint16_t count) {
  PTP2_UnicastPort_T* port = env->unicastPort;
  if (port == nullptr) {
    return;
  }
  PTP2_UnicastPort_T_removeAllNodes(port);
  pause(env);
  env->defaultDs.pauseState = PTP2_BMC_UNDECIDED;
  // The IPv4 reflector's closing file gives its clients back their Announce service only; a
  // client takes its Sync and Delay_Resp from the reflector tables again at its next Delay_Req.
  for (std::size_t i = 0; i < count && i < kStateClientArraySize; ++i) {
    // The record is passed by value, so the array keeps the ids as received. A second announce
    // without new chunks restores the same ids instead of moving them another 1499 on.
    restore(port, clientArray_[i], BuildTraits::kStateRestartsAnnounceOnly);
  }
}

void StateTransfer::restore(PTP2_UnicastPort_T* port, PTP2_ClientRecord_T r, bool announceOnly) {
  static constexpr std::uint8_t kNoIdentity[8] = {};
  // Array positions that no chunk has filled yet end here. The first announce a fresh standby
  // reads therefore empties the node list and adds nothing.
  if (std::memcmp(r.clockIdentity, kNoIdentity, sizeof kNoIdentity) == 0) {
    PTP2_DEBUG(kDebugTransfer, "PTP: Redundancy Standby found Clock ID all zero\n");
    return;
  }
  if (!restorable(r)) {
    PTP2_DEBUG(kDebugError, "PTP RED: Standby skips a client record of no interface or no address \n");
    return;
  }
  if (r.enabled[0] != 0) {
    r.announceSeqId = advanceSequenceId(r.announceSeqId);
  }
  if (r.enabled[1] != 0) {
    r.syncSeqId = advanceSequenceId(r.syncSeqId);
  }
  // Multicast and hybrid clients are restored as paused, whatever the record's own flag says.
  if (r.multicast != 0 || r.hybrid != 0) {
    r.paused = 1;
  }
  PTP2_UnicastNode_T* node =
      PTP2_UnicastPort_T_restoreNode(port, r.clockIdentity, r.mac, &r.portAddress, r.ifIndex, r.vlanTag, r.isStatic,
                                     r.local, r.paused, r.announceSeqId, r.syncSeqId, r.multicast, r.hybrid);
  PTP2_DEBUG(kDebugNodes, "Red Adding node: %s  A_SEQ: %u  S_SEQ: %u \n", addressText(r.portAddress).c_str(),
             static_cast<unsigned>(r.announceSeqId + 1), static_cast<unsigned>(r.syncSeqId + 1));
  if (node == nullptr) {
    return;
  }
  // Ties each slot of the record's arrays to its message type; the slots run Announce, Sync,
  // Delay_Resp, which is not the numeric order of the types.
  static constexpr struct {
    std::size_t slot;
    std::uint32_t type;
  } kTypes[] = {{0, kMsgAnnounce}, {1, kMsgSync}, {2, kMsgDelayResp}};
  for (const auto& t : kTypes) {
    if (r.enabled[t.slot] != 0 && (!announceOnly || t.type == kMsgAnnounce)) {
      PTP2_UnicastNode_T_startMessage(node, t.type, r.logInterval[t.slot], r.duration[t.slot]);
    }
  }
}

void StateTransfer::readRedundancyFile(PTP2_Env_T* env, const char* path) {
  StateFileHeader h;
  plat::UniqueFd fd = openWithHeader(path, h);
  if (!fd) {
    return;
  }
  if (h.magic != kStateFileMagic || h.version != kStateFileVersion) {
    // The older reader opens the path itself and starts again at the header, so this descriptor is
    // not needed any more. It also checks the magic, which has not been told apart from the
    // version here.
    fd.reset();
    if (BuildTraits::kStateFileReadsOld && h.version == kStateFileOldVersion) {
      PTP2_DEBUG(kDebugTransfer, "PTP: Redundancy Standby found old file version call old logic\n");
      readOldRedundancyFile(env, path);
    } else {
      versionRefused();
    }
    return;
  }
  // Checked before anything is changed, so a refused file leaves both the array and the node list
  // alone.
  if (!countAccepted(h)) {
    return;
  }
  if (h.mode == 0 && h.start == 0) {
    // Nothing more is read from this file: the clients come from the array as earlier chunks left
    // it.
    rebuild(env, h.count);
    PTP2_DEBUG(kDebugTransfer, "PTP: Standby reserve1 bit 0 read clientArray \n");
  } else if (h.mode == 1) {
    // Each chunk carries its own position, so the order in which the chunks of a copy are read
    // does not matter.
    if (readChunk(env, fd.get(), h.count, h.start)) {
      PTP2_DEBUG(kDebugTransfer, "PTP: Standby reserve1 bit 1 read clientArray start %d to %d \n",
                 static_cast<int>(h.start), h.count);
    }
  } else {
    PTP2_DEBUG(kDebugTransfer, "PTP: Standby reserve ERROR\n");
  }
}

void StateTransfer::readOldRedundancyFile(PTP2_Env_T* env, const char* path) {
  StateFileHeader h;
  plat::UniqueFd fd = openWithHeader(path, h);
  if (!fd) {
    return;
  }
  // The flat reader makes its own header checks, because it has to look at the mode before it may
  // complain about anything else.
  if constexpr (BuildTraits::kStateFileOldFlat) {
    readFlatOldFile(env, fd.get(), h);
    return;
  }
  if (h.magic != kStateFileMagic || h.version != kStateFileOldVersion) {
    versionRefused();
    return;
  }
  if (!countAccepted(h)) {
    return;
  }
  // In this layout start is a flag, not a position. Mode and start 0 0 rebuild the list, 0 1 is
  // the first chunk and 1 1 the one that follows it; other pairs are ignored without a log line.
  if (h.mode == 0 && h.start == 0) {
    rebuild(env, h.count);
    PTP2_DEBUG(kDebugTransfer, "PTP: Standby reserve bit 0 0 read clientArray \n");
  } else if (h.mode == 0 && h.start == 1) {
    // Remembers where the following chunk belongs: after a first chunk of 500 records it is stored
    // from position 500 on.
    chunkBase_ = h.count;
    if (readChunk(env, fd.get(), h.count, 0)) {
      PTP2_DEBUG(kDebugTransfer, "PTP: Standby reserve bit 0 1 read clientArray \n");
    }
  } else if (h.mode == 1 && h.start == 1) {
    if (readChunk(env, fd.get(), h.count, chunkBase_)) {
      PTP2_DEBUG(kDebugTransfer, "PTP: Standby reserve bit 1 1 read clientArray \n");
    }
  }
}

void StateTransfer::readFlatOldFile(PTP2_Env_T* env, int fd, const StateFileHeader& h) {
  // The active side marks a file that must not be restored with mode 99.
  if (h.mode == kStateFileOldIgnored) {
    return;
  }
  if (h.magic != kStateFileMagic || h.version != kStateFileOldVersion) {
    versionRefused();
    return;
  }
  if (!countAccepted(h)) {
    return;
  }
  PTP2_UnicastPort_T* port = env->unicastPort;
  if (port == nullptr) {
    return;
  }
  // Done only after the header is accepted and a port is known to exist; a refused file keeps the
  // present clients.
  PTP2_UnicastPort_T_removeAllNodes(port);
  pause(env);
  env->defaultDs.pauseState = PTP2_BMC_UNDECIDED;
  std::uint8_t bytes[kStateRecordBytes];
  for (std::size_t i = 0; i < h.count; ++i) {
    if (!readAll(fd, bytes)) {
      // The clients restored so far stay.
      plat::log_msg(LOG_ERR, "PTP: Error reading redundancy client node");
      PTP2_DEBUG(kDebugError, "PTP RED: Error reading redundancy client node \n");
      return;
    }
    PTP2_ClientRecord_T r{};
    (void)PTP2_ClientRecord_T_decode(&r, bytes);
    // Works on a local record and leaves the client array alone. All three services are restarted
    // if the record has them enabled.
    restore(port, r);
    if (i % kRecordsBetweenPauses == 0) {
      pause(env);
    }
  }
}

}  // namespace ptpgm
