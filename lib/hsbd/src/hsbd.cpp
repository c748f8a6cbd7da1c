// Client side of the redundancy daemon's shared status block.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <array>
#include <atomic>
#include <cstdio>

#include "hsbd_internal.h"
#include "korv_hsbd.h"
#include "korv_hsbd_block.h"
#include "platform/codec.h"
#include "platform/fpga.h"
#include "platform/paths.h"

namespace korv::hsbd {
namespace {

constexpr int kDone = 0;
// Also returned by hsbd_switchover when the FPGA device cannot be opened or its status word cannot
// be read.
constexpr int kNoBlock = -1;
constexpr int kBadPort = -2;
constexpr int kNotAllowed = -3;

// Read and write access for the daemon's user and group; the block carries switchover and
// card-disable requests, so other users get none.
constexpr int kBlockMode = 0660;

// Null until the first successful attach. A failure is not remembered, so a client started before
// the daemon works once the block exists.
std::atomic<std::uint8_t*> block{nullptr};

// The daemon polls the block from another process: every access is a single atomic byte.
std::uint8_t load(const std::uint8_t* b, std::size_t off) { return load_byte(b, off); }
void store(std::uint8_t* b, std::size_t off, int v) { store_byte(b, off, static_cast<std::uint8_t>(v)); }

int set_byte(std::size_t off, int v) {
  std::uint8_t* b = attach();
  if (b == nullptr) {
    return kNoBlock;
  }
  store(b, off, v);
  return kDone;
}

// The attach comes first, so a missing block is reported even for a bad port. The port is checked
// as a byte: -1 becomes 255 and is refused, 257 becomes 1 and is accepted. The check also protects
// neighbouring fields, since kPtpStateReady + 2 would be the gratuitous ARP byte.
int set_port_byte(std::size_t base, int port, int v) {
  std::uint8_t* b = attach();
  if (b == nullptr) {
    return kNoBlock;
  }
  auto p = static_cast<std::uint8_t>(port);
  if (p >= 2) {
    return kBadPort;
  }
  store(b, base + p, v);
  return kDone;
}

// Reported standby state by redundancy state (byte 13), with redundancy enabled and disabled.
struct StandbyRow {
  unsigned enabled;
  unsigned disabled;
};
// The row index is the state value itself, so rows must stay in state order, and the table's size
// is the bound hsbd_get_state checks against. State 4, for example, reports 1 with redundancy on
// and 0 with it off.
constexpr std::array<StandbyRow, 9> kStandbyByState{{
    {3, 2},  // 0
    {3, 2},  // 1
    {2, 2},  // 2
    {2, 2},  // 3 active, warming up
    {1, 0},  // 4
    {0, 0},  // 5
    {0, 0},  // 6 active, ready
    {4, 4},  // 7
    {5, 5},  // 8
}};

// Chooses how print_row reads and shows a field: Byte as an unsigned decimal, Word and Counter as
// signed 32-bit numbers, Hex as unsigned with a 0x prefix, and Flag as 1 for any non-zero byte.
enum class Field { Byte, Word, Flag, Hex, Counter };
struct PrintRow {
  const char* label;
  std::size_t offset;
  Field field;
};
constexpr std::array<PrintRow, 8> kConfigRows{{
    {"redundancy:", kRedundancy, Field::Byte},
    {"bonding:", kBonding, Field::Byte},
    {"eth2 enable:", kInterfaceEnable, Field::Byte},
    {"eth3 enable:", kInterfaceEnable + 1, Field::Byte},
    {"gmbase0 up:", kPtpUp, Field::Byte},
    {"gmbase1 up:", kPtpUp + 1, Field::Byte},
    {"port0 pkt srv:", kPacketService, Field::Byte},
    {"port1 pkt srv:", kPacketService + 1, Field::Byte},
}};
// Row order is print order, and the last row supplies the result of show_status. The StatusPrint
// test compares the labels character for character.
constexpr std::array<PrintRow, 30> kStatusRows{{
    {"state:", kState, Field::Byte},
    {"time valid:", kTimeValid, Field::Word},
    {"loop_state:", kLoopState, Field::Word},
    {"istate sync:", kDatabaseSync, Field::Word},
    {"ready:", kReady, Field::Byte},
    {"failed:", kFailed, Field::Byte},
    {"peer exist:", kPeerExists, Field::Byte},
    {"peer disabled:", kPeerDisabled, Field::Flag},
    {"peer ready:", kPeerReady, Field::Byte},
    {"own alarm:", kOwnAlarmMask, Field::Hex},
    {"peer alarm:", kPeerAlarmMask, Field::Hex},
    {"allow swith:", kSwitchoverAllowed, Field::Byte},
    {"rb card:", kRubidiumCard, Field::Byte},
    {"own rb sw req:", kOwnRubidiumRequest, Field::Byte},
    {"peer rb sw req:", kPeerRubidiumRequest, Field::Flag},
    {"auto sw count:", kCounters + 0, Field::Counter},
    {"manu sw count:", kCounters + 4, Field::Counter},
    {"rb sw count:", kCounters + 8, Field::Counter},
    {"hb msg count:", kCounters + 12, Field::Counter},
    {"hb msg missed:", kCounters + 16, Field::Counter},
    {"ptp0 xfer req:", kCounters + 20, Field::Counter},
    {"ptp1 xfer req:", kCounters + 24, Field::Counter},
    {"ptp0 xfer ok:", kCounters + 28, Field::Counter},
    {"ptp1 xfer ok:", kCounters + 32, Field::Counter},
    {"ptp0 xfer fail:", kCounters + 36, Field::Counter},
    {"ptp1 xfer fail:", kCounters + 40, Field::Counter},
    {"ptp0 xfer recv:", kCounters + 44, Field::Counter},
    {"ptp1 xfer recv:", kCounters + 48, Field::Counter},
    {"ptp0 xfer acq:", kCounters + 52, Field::Counter},
    {"ptp1 xfer acq:", kCounters + 56, Field::Counter},
}};

// Pads the label to 16 columns after a two-space indent so that the values line up, and returns
// fprintf's count or its negative error.
int print_row(std::FILE* out, const std::uint8_t* b, const PrintRow& row) {
  switch (row.field) {
    case Field::Byte:
      return std::fprintf(out, "  %-16s%d\n", row.label, load(b, row.offset));
    case Field::Word:
      return std::fprintf(out, "  %-16s%d\n", row.label, static_cast<std::int32_t>(load_word(b, row.offset)));
    case Field::Flag:
      return std::fprintf(out, "  %-16s%d\n", row.label, load(b, row.offset) != 0 ? 1 : 0);
    case Field::Hex:
      return std::fprintf(out, "  %-16s0x%lX\n", row.label, static_cast<unsigned long>(load_word(b, row.offset)));
    case Field::Counter:
      // The cast to 32 bits comes before the widening, so 0xFFFFFFFE prints as -2 even where long
      // has 64 bits.
      return std::fprintf(out, "  %-16s%ld\n", row.label,
                          static_cast<long>(static_cast<std::int32_t>(load_word(b, row.offset))));
  }
  return -1;
}

}  // namespace

// Later calls take the cached pointer and make no system call. The pointer is stored after both
// steps succeed, and each failure prints its cause to standard error.
std::uint8_t* attach() {
  std::uint8_t* b = block.load();
  if (b != nullptr) {
    return b;
  }
  // Without IPC_CREAT a missing block is an error and is not created here. A segment smaller than
  // kBlockSize is refused as well, so the offsets stay inside the mapping.
  int id = ::shmget(plat::ipc_key(kBlockKey), kBlockSize, kBlockMode);
  if (id < 0) {
    std::perror("shmget");
    return nullptr;
  }
  void* addr = ::shmat(id, nullptr, 0);
  // shmat signals failure with the address -1, not with a null pointer.
  if (addr == reinterpret_cast<void*>(-1)) {
    std::perror("shmat");
    return nullptr;
  }
  b = static_cast<std::uint8_t*>(addr);
  block.store(b);
  return b;
}

void forget_attachment() { block.store(nullptr); }

// Fields are loaded one after another while the daemon may be writing, so the printed lines need
// not belong to the same moment.
int show_status(std::FILE* out) {
  const std::uint8_t* b = attach();
  if (b == nullptr) {
    return std::fprintf(out, "Error\n");
  }
  int rc = std::fprintf(out, "HSBD config:\n");
  for (const PrintRow& row : kConfigRows) {
    rc = print_row(out, b, row);
  }
  rc = std::fprintf(out, "HSBD status:\n");
  for (const PrintRow& row : kStatusRows) {
    // Each print overwrites rc, so an error on an earlier line does not show in the result.
    rc = print_row(out, b, row);
  }
  return rc;
}

}  // namespace korv::hsbd

using namespace korv::hsbd;

extern "C" int hsbd_set_redundancy(int enabled) { return set_byte(kRedundancy, enabled); }

extern "C" int hsbd_set_bonding(int bonded) { return set_byte(kBonding, bonded); }

extern "C" int hsbd_set_interface(int port, int enabled) { return set_port_byte(kInterfaceEnable, port, enabled); }

// Raises the port's ready byte to 1; no call in this library sets it back to 0.
extern "C" int hsbd_ptp_state_data_ready(int port) { return set_port_byte(kPtpStateReady, port, 1); }

extern "C" int hsbd_ptp_up(int port, int up) { return set_port_byte(kPtpUp, port, up); }

extern "C" int hsbd_card_disable(int disable) { return set_byte(kCardDisable, disable != 0 ? 2 : 0); }

extern "C" int hsbd_packet_service(int port, int service) { return set_port_byte(kPacketService, port, service); }

extern "C" int hsbd_gratuitous_arp(int iface) { return set_byte(kGratuitousArp, iface); }

// Checks in the order block, FPGA, permission, and writes the request byte last, so each failing
// path leaves the block as it was. A result of 0 means the request was placed, not that the
// switchover has happened.
extern "C" int hsbd_switchover(void) {
  std::uint8_t* b = attach();
  if (b == nullptr) {
    return kNoBlock;
  }
  int fd = plat::fpga::open_device();
  if (fd < 0) {
    return kNoBlock;
  }
  // The decision rests on the peer-ready bit: a failed read must not decide on garbage.
  std::uint32_t status = 0;
  int rc = plat::fpga::request(fd, plat::fpga::kStatusWord, &status);
  // Closed before the result is examined, so the failure path releases the device too.
  plat::fpga::close_device(fd);
  if (rc != 0) {
    return kNoBlock;
  }
  // Peer readiness comes from the FPGA status word, not from the block's own kPeerReady byte; the
  // permission is any non-zero value in the daemon's byte.
  if ((status & plat::fpga::kStatusPeerReady) == 0 || load(b, kSwitchoverAllowed) == 0) {
    return kNotAllowed;
  }
  store(b, kManualSwitchover, 1);
  return kDone;
}

extern "C" int hsbd_get_state(unsigned* state) {
  const std::uint8_t* b = attach();
  if (b == nullptr) {
    return kNoBlock;
  }
  // The state is loaded once into a local, so the value that passes the range check is the one
  // used as index even if the daemon changes the byte meanwhile. A null pointer or a state above 8
  // still returns 0 and writes nothing.
  std::uint8_t s = load(b, kState);
  if (s < kStandbyByState.size() && state != nullptr) {
    *state = load(b, kRedundancy) != 0 ? kStandbyByState[s].enabled : kStandbyByState[s].disabled;
  }
  return kDone;
}

extern "C" int hsbd_show_status(void) { return show_status(stdout); }
