/*
 * Loads a packet engine in the FPGA so that it sends Delay_Req messages directly over Ethernet and
 * recognises the replies. Constant tables, chosen by VLAN mode, become register writes for header,
 * filters, hash keys, protocol entries and transmit capture; the Delay_Req image is built in
 * memory from the source callbacks, then written into the inactive template page. A grandmaster is
 * programmed in two steps: a client record with its MAC and control words, then a scheduler entry
 * that points to the record and sets the send interval. Both offsets are kept in the caller's
 * GrandmasterEngineRecord, where 0 means "none held", and they decide whether a later call adds,
 * updates or removes.
 */
#include "probeengine/l2_probe.h"

#include <syslog.h>

#include <span>
#include <utility>

#include "platform/codec.h"
#include "platform/log.h"
#include "probe_detail.h"
#include "probeengine/engine_control.h"
#include "ptpengine/client.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/fpga_access.h"
#include "ptpengine/hash.h"
#include "ptpengine/packing.h"
#include "ptpengine/templates.h"

namespace probeengine {
namespace {

using namespace detail;

// ---- Tables of this build, [vlan] ---------------------------------------------------------

// Filters: the compare words of each of the four filters; the other words of a filter are 0.
constexpr std::array<std::array<std::array<std::uint32_t, 8>, kL2FilterCount>, 2> kFilters = {{
    {{
        {0x80000000, 0x0F0888F7, 0x05090102, 0xA0000000},
        {0x80000000, 0x0F0688F7, 0x05070102, 0xA0000000},
        {0x80000000, 0x0F0688F7, 0x05070902, 0x0F1D0000, 0x0F1E0000, 0x0F1F0000, 0x8F200000},
        {0x80000000, 0x0F0688F7, 0x05070902, 0xA5000000},
    }},
    {{
        {0x80000000, 0x0F0688F7, 0x05070102, 0xA0000000},
        {0x80000000, 0x0F068100, 0x0F0888F7, 0x05090102, 0xA0000000},
        {0x80000000, 0x0F0888F7, 0x05090902, 0x0F1F0000, 0x0F200000, 0x0F210000, 0x8F220000},
        {0x80000000, 0x0F0888F7, 0x05090902, 0xA0000000},
    }},
}};
// Filter 2 matches the Delay_Resp to the own port: the clockIdentity goes into words 3 to 6.
constexpr std::size_t kIdentityFilter = 2;
// Untagged, words 3 to 6 of this filter compare half-words 0x1D to 0x20, so bytes 58 to 65, right
// behind the 14-byte Ethernet and 44-byte PTP headers. Their low halves must stay 0 in the table
// because filterTable() ORs the identity into them.
constexpr std::size_t kIdentityFirstWord = 3;

// Protocol entries: words 0-3; words 4-15 are 0xFFFFFFFF.
constexpr std::uint32_t kProtocolWords = 16;
// The tagged row is the untagged one with 2 added to the low byte of each half-word except the
// 0xFFFF, matching the two half-words a tag inserts. Change both rows together.
constexpr std::array<std::array<std::uint32_t, 4>, 2> kAnnounceEntry = {{
    {0xC8003FA4, 0x07270326, 0x0F290B28, 0xFFFF132A},
    {0xC8003FA6, 0x07290328, 0x0F2B0B2A, 0xFFFF132C},
}};
// The rows are related as in kAnnounceEntry: 0x0719 untagged becomes 0x071B tagged.
constexpr std::array<std::array<std::uint32_t, 4>, 2> kDelayReqEntry = {{
    {0xC8004396, 0x07190318, 0x0F1B0B1A, 0xFFFF131C},
    {0xC8004398, 0x071B031A, 0x0F1D0B1C, 0xFFFF131E},
}};

// Transmit-capture program: word 0, word 1 and words 16-21; the others are 0.
constexpr std::uint32_t kCaptureEnable = 0x80000000;
// Untagged, the enable bit is absent here and comes from the flag of loadTransCapture(); tagged,
// it is already part of the program.
constexpr std::uint32_t kCaptureWord0[2] = {0, kCaptureEnable};
// Compares the first PTP half-word with 0x0102, Delay_Req and versionPTP 2: half-word 7 is byte 14
// untagged, half-word 9 is byte 18 tagged.
constexpr std::uint32_t kCaptureWord1[2] = {0x85070102, 0x85090102};
constexpr std::array<std::array<std::uint32_t, 6>, 2> kCaptureFields = {{
    {0x00160000, 0x00180000, 0x00190000, 0x001A0000, 0x001B0000, 0x001C0000},
    {0x00180000, 0x001A0000, 0x001B0000, 0x001C0000, 0x001D0000, 0x001E0000},
}};
constexpr std::size_t kCaptureFirstField = 16;

// Hash keys: frame bytes 26 to 29, the last with the end mark.
constexpr std::array<std::uint32_t, 4> kHashKeys = {26, 27, 28, 29 | 0x8000};

// Control words of the client record.
constexpr std::uint16_t kControlDelayReq = 0x017F;
// The low byte is left 0 for the announce interval, which getMsgControlWord() ORs in.
constexpr std::uint16_t kControlAnnounce = 0x0500;
constexpr std::uint16_t kControlOther = 0x0400;

// ---- Delay_Req template ----------------------------------------------------------------------
//
// Layout (offsets of the untagged frame; the tagged one has 0x8100 and a zero tag control field
// at 12 and everything after 12 four bytes later):
//   0   destination MAC, 0 (the engine's)      6   source MAC
//   12  EtherType 0x88F7                       14  PTP header:
//   +0  0x01 transportSpecific 0, Delay_Req    +1  0x02 versionPTP 2
//   +2  messageLength 44                       +4  domainNumber
//   +6  flagField 0                            +20 clockIdentity
//   +28 portNumber 1                           the other bytes up to +43 are the engine's or 0
constexpr std::size_t kEtherTypeAt = 12;
constexpr std::uint16_t kEtherPtp = 0x88F7;
constexpr std::size_t kPtpHeader = 14;
constexpr std::size_t kPtpFlags = 6;

// Frame offset of a PTP header field. The flagField, 6, lies at byte 20 untagged and at byte 14 +
// 4 + 6 = 24 tagged.
std::size_t ptpAt(std::uint8_t vlan, std::size_t field) { return kPtpHeader + (vlan != 0 ? kTagBytes : 0) + field; }

// Packs four bytes with the first in the top bits. The client record wants the MAC's two leading
// half-words swapped, so callers pass bytes 2, 3, 0, 1: 02:00:00:00:01:00 gives 0x00000200.
std::uint32_t macWord(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

// The record offset counts bytes and the word index counts 32-bit words: offset 64, word 3 is 76
// bytes into the client RAM. Offset 0 can stand for "no record" because the client header occupies
// the start of that RAM.
std::uint32_t recordAddress(std::uint32_t recordOffset, std::uint32_t word) {
  return fpgaMap().clientRam.start + recordOffset + 4 * word;
}

std::uint32_t schAddress(std::uint32_t entryOffset, std::uint32_t word) {
  return fpgaMap().scheduler.start + entryOffset + 4 * word;
}

// Slots count from 1 to 8 and map to bits 8 to 15 of scheduler word 0: slot 1 gives 0x100, slot 8
// gives 0x8000. A slot of 0 must not be passed, as the shift count would be negative.
std::uint32_t phaseBit(std::int32_t slot) { return (1u << (slot - 1)) << 8; }

// The slot an entry's phase bits name (0: none).
std::int32_t phaseSlotOf(std::uint32_t w0) {
  // Inverse of phaseBit(): 0x1FD leaves 0x01 here and so names slot 1. If several bits were set,
  // the lowest would win.
  const std::uint32_t bits = (w0 >> 8) & 0xFF;
  for (std::int32_t slot = 1; slot <= 8; ++slot) {
    if ((bits & (1u << (slot - 1))) != 0) {
      return slot;
    }
  }
  return 0;
}

// Undoes a scheduler entry that addOutboundClient could not finish: once the engine holds it
// invalid and without a phase the grandmaster lets go of it and the phase count is given back.
// When the engine cannot be written, the grandmaster keeps the offset and its removal tries again.
void rollbackEntry(GrandmasterEngineRecord& gm, std::uint32_t entryOffset, bool counted) {
  std::uint32_t w0 = 0;
  // The interval and slot needed to give the phase back exist only in word 0, so it has to be read
  // before the write below clears it. With counted false there is nothing to give back, since
  // schedulerAddEntry() has already done so.
  if (counted && ptpengine::readReg(schAddress(entryOffset, 0), &w0) != 0) {
    return;
  }
  if (ptpengine::writeReg(schAddress(entryOffset, 0), 0) != 0) {
    return;
  }
  if (counted && phaseSlotOf(w0) != 0) {
    // The low byte is the signed log interval: 0xFD converts back to -3, the value under which the
    // phase was counted.
    ptpengine::updateSchedulerPhase(static_cast<std::int8_t>(w0 & 0xFF), phaseSlotOf(w0), 1);
  }
  // The entry becomes available to others only after the engine has accepted the cleared word;
  // freeing it earlier could let a new grandmaster share an entry that is still live.
  ptpengine::schMarkEntry(entryOffset, false);
  gm.schedulerOffset = 0;
}

// Lets go of a record this operation took but could not write: once its valid bit is clear the
// record is free again; when even that fails the grandmaster keeps it until it is removed.
void rollbackRecord(GrandmasterEngineRecord& gm) {
  if (ptpengine::writeReg(recordAddress(gm.clientRamOffset, 0), 0) == 0) {
    gm.clientRamOffset = 0;
  }
}

}  // namespace

// The template is built in the body, after sources_ has taken over the callbacks; the parameter
// itself has been moved from by then.
L2ProbeBuild::L2ProbeBuild(L2ProbeSources sources) : sources_(std::move(sources)) { delayReqTemplateInit(); }

// Reduces the callback's value to exactly 0 or 1 because callers index the two-row tables with it
// directly. Without a callback the mode is untagged. The mode is asked for anew on each call, so a
// method that needs one consistent mode keeps the result in a local.
std::uint8_t L2ProbeBuild::fpgaIsVlanMode() const { return sources_.vlanMode && sources_.vlanMode() != 0 ? 1 : 0; }

// ---- Tables ----------------------------------------------------------------------------------

std::int32_t L2ProbeBuild::programClientHeader(std::uint8_t vlanMode) {
  const auto& words = kL2ClientHeader[vlanMode != 0 ? 1 : 0];
  const std::uint32_t start = fpgaMap().clientRam.start;
  for (std::uint32_t i = 0; i < words.size(); ++i) {
    if (ptpengine::writeReg(start + 4 * i, words[i]) != 0) {
      logError("reg write failed on programming client header");
      return -1;
    }
  }
  return 0;
}

std::array<std::array<std::uint32_t, 32>, kL2FilterCount> L2ProbeBuild::filterTable(std::uint8_t vlan) const {
  std::array<std::array<std::uint32_t, 32>, kL2FilterCount> t{};
  const auto& compare = kFilters[vlan != 0 ? 1 : 0];
  for (std::size_t f = 0; f < kL2FilterCount; ++f) {
    // Eight compare words are copied; the remaining 24 of the filter keep the zeros of the
    // initialiser.
    std::copy(compare[f].begin(), compare[f].end(), t[f].begin());
  }
  // Built afresh from the constant table each time, so a changed identity replaces the old one.
  const std::array<std::uint8_t, 8> id =
      sources_.clockIdentity ? sources_.clockIdentity() : std::array<std::uint8_t, 8>{};
  for (std::size_t k = 0; k < 4; ++k) {
    // Two identity bytes form one half-word, so k = 0 puts bytes 0 and 1 into word 3 and k = 3
    // puts bytes 6 and 7 into word 6. The position in the upper half is kept.
    t[kIdentityFilter][kIdentityFirstWord + k] |= ptpengine::unitOfBytes(id[2 * k], id[2 * k + 1]);
  }
  return t;
}

std::int32_t L2ProbeBuild::loadFilters() {
  const auto table = filterTable(fpgaIsVlanMode());
  const std::uint32_t start = fpgaMap().filters.start;
  for (std::uint32_t f = 0; f < kL2FilterCount; ++f) {
    for (std::uint32_t w = 0; w < table[f].size(); ++w) {
      // A filter takes 32 words, hence the stride of 128 bytes: filter 2 begins at 256. The zero
      // words are written too, so that nothing of a program loaded for the other VLAN mode
      // survives.
      if (ptpengine::writeReg(start + f * 128 + 4 * w, table[f][w]) != 0) {
        logError("PTP: loading filter failed");
        return -1;
      }
    }
  }
  return 0;
}

// The order matters: the last key, 0x801D, carries the end mark and closes the list.
std::int32_t L2ProbeBuild::loadHashKeys() {
  const std::uint32_t start = fpgaMap().hashKeys.start;
  for (std::uint32_t i = 0; i < kHashKeys.size(); ++i) {
    if (ptpengine::writeReg(start + 4 * i, kHashKeys[i]) != 0) {
      logError("hash keys load init error");
      return -1;
    }
  }
  return 0;
}

std::int32_t L2ProbeBuild::protocolAddEntry(std::int32_t msgType) {
  // An entry is 16 words, 64 bytes, and the slots are shifted by one, so type 0 would sit at 64.
  // The address is worked out before the type check because the error message prints it; a type
  // without a table is refused before anything is written.
  const std::uint32_t address = fpgaMap().protocol.start + static_cast<std::uint32_t>(msgType + 1) * 64;
  if (msgType != kMsgDelayReq && msgType != kMsgAnnounce) {
    plat::log_msg(LOG_ERR, "failed writing protocol for Msg: %d to Addr: 0x%X", static_cast<int>(msgType), address);
    return -1;
  }
  const std::uint8_t vlan = fpgaIsVlanMode();
  const auto& head = msgType == kMsgAnnounce ? kAnnounceEntry[vlan] : kDelayReqEntry[vlan];
  for (std::uint32_t w = 0; w < kProtocolWords; ++w) {
    // Words behind the four of the table are filled with ones, not left alone, so a reload
    // replaces the whole entry.
    const std::uint32_t value = w < head.size() ? head[w] : 0xFFFFFFFF;
    if (ptpengine::writeReg(address + 4 * w, value) != 0) {
      plat::log_msg(LOG_ERR, "failed writing protocol for Msg: %d to Addr: 0x%X", static_cast<int>(msgType),
                    address + 4 * w);
      return -1;
    }
  }
  return 0;
}

std::int32_t L2ProbeBuild::loadProtocolRam() {
  // Stops at the first failure: when the Announce entry cannot be written, the Delay_Req entry is
  // not attempted.
  if (protocolAddEntry(kMsgAnnounce) != 0 || protocolAddEntry(kMsgDelayReq) != 0) {
    logError("loading protocol ram failed");
    return -1;
  }
  return 0;
}

std::array<std::uint32_t, 32> L2ProbeBuild::transCaptureProgram(std::uint8_t vlan) {
  const std::size_t v = vlan != 0 ? 1 : 0;
  std::array<std::uint32_t, 32> p{};
  p[0] = kCaptureWord0[v];
  p[1] = kCaptureWord1[v];
  std::copy(kCaptureFields[v].begin(), kCaptureFields[v].end(), p.begin() + kCaptureFirstField);
  return p;
}

std::int32_t L2ProbeBuild::loadTransCapture(std::uint8_t flag) {
  const auto program = transCaptureProgram(fpgaIsVlanMode());
  const std::uint32_t start = fpgaMap().transCapture.start;
  for (std::uint32_t w = 0; w < program.size(); ++w) {
    if (ptpengine::writeReg(start + 4 * w, program[w]) != 0) {
      logError("loading trans capture failed");
      return -1;
    }
  }
  // Word 0 is written a second time once the whole program is in place. This turns on the untagged
  // program, whose word 0 was 0 until now; the tagged one already holds the same value there.
  if (flag != 0 && ptpengine::writeReg(start, kCaptureEnable) != 0) {
    logError("loading trans capture failed");
    return -1;
  }
  return 0;
}

std::int32_t L2ProbeBuild::fpgaProgramResponseLimitCommand(std::uint32_t limit) {
  return ptpengine::fpgaProgramResponseLimitCommand(limit);  // limit + limit / 100
}

// ---- Delay_Req template ----------------------------------------------------------------------

void L2ProbeBuild::delayReqTemplateInit() {
  // A source that is not set counts as zero, so the image can be built before the probe is fully
  // configured.
  const std::array<std::uint8_t, 6> mac = sources_.macAddress ? sources_.macAddress() : std::array<std::uint8_t, 6>{};
  const std::array<std::uint8_t, 8> id =
      sources_.clockIdentity ? sources_.clockIdentity() : std::array<std::uint8_t, 8>{};
  const std::uint8_t domain = sources_.domainNumber ? sources_.domainNumber() : 0;
  // Both images are built whatever the current mode is, so a later change of VLAN mode finds its
  // image ready.
  for (std::uint8_t vlan = 0; vlan < 2; ++vlan) {
    std::vector<std::uint8_t>& b = delayReq_[vlan];
    // The sizes are given in half-words, hence the factor 2. Assigning also clears the previous
    // image, which the fields not set below rely on to be 0.
    b.assign(2u * kDelayReqTemplateUnits[vlan], 0);
    std::copy(mac.begin(), mac.end(), b.begin() + kSourceMac);
    if (vlan != 0) {
      plat::put_be16(&b[kEtherTypeAt], kEtherVlan);
    }
    // Untagged, 0x88F7 goes to byte 12. Tagged, it goes to byte 16, behind the 0x8100 at 12 and
    // the tag control at 14 that stays zero.
    plat::put_be16(&b[kEtherTypeAt + (vlan != 0 ? kTagBytes : 0)], kEtherPtp);
    b[ptpAt(vlan, 0)] = kDelayReqType;
    b[ptpAt(vlan, 1)] = kVersionPtp;
    plat::put_be16(&b[ptpAt(vlan, kPtpLength)], kDelayReqLength);
    b[ptpAt(vlan, kPtpDomain)] = domain;
    plat::put_be16(&b[ptpAt(vlan, kPtpFlags)], 0);
    std::copy(id.begin(), id.end(), b.begin() + static_cast<std::ptrdiff_t>(ptpAt(vlan, kPtpIdentity)));
    plat::put_be16(&b[ptpAt(vlan, kPtpPort)], kOwnPortNumber);
  }
}

// Touches just the flagField of the current mode's image. A changed MAC, identity or domain
// reaches the template through initTemplates(), not through this method.
void L2ProbeBuild::delayReqTemplateUpdate() {
  const std::uint8_t vlan = fpgaIsVlanMode();
  plat::put_be16(&delayReq_[vlan][ptpAt(vlan, kPtpFlags)], 0);
}

std::vector<std::uint8_t> L2ProbeBuild::delayReqTemplate(std::uint8_t vlan) const {
  return delayReq_[vlan != 0 ? 1 : 0];
}

std::int32_t L2ProbeBuild::initTemplates() {
  delayReqTemplateInit();
  return 0;
}

std::int32_t L2ProbeBuild::loadDelayReqTemplate() {
  const std::uint8_t vlan = fpgaIsVlanMode();
  std::uint32_t address = 0;
  if (inactiveTemplatePage(&address) != 0) {
    return -1;
  }
  const std::vector<std::uint8_t>& b = delayReq_[vlan];
  std::vector<std::uint16_t> units(b.size() / 2);
  for (std::size_t u = 0; u < units.size(); ++u) {
    // The engine takes half-words, so bytes 2u and 2u + 1 of the image are joined; the image
    // length is even by construction.
    units[u] = ptpengine::unitOfBytes(b[2 * u], b[2 * u + 1]);
  }
  // The metadata goes in front of the frame: first the control word of the mode, third the frame
  // length in bytes, the others 0. Length and image must belong to the same mode, which is why
  // vlan is read once above.
  const std::array<std::uint16_t, ptpengine::kTemplateMetadataUnits> metadata = {
      kDelayReqMetadata[vlan], 0, kDelayReqFrameBytes[vlan], 0, 0, 0, 0, 0};
  if (ptpengine::writeTemplate(address, metadata, units) != 0) {
    plat::log_msg(LOG_ERR, "writing delay template to Addr: 0x%X failed", address);
    return -1;
  }
  return 0;
}

std::int32_t L2ProbeBuild::loadTemplates() {
  if (loadDelayReqTemplate() != 0) {
    logError("loading templates failed");
    return -1;
  }
  return 0;
}

std::int32_t L2ProbeBuild::updateTemplate(std::int32_t kind) {
  // The load into the inactive page and the switch to it belong together: another thread's
  // update or page switch comes before or after them.
  ptpengine::CommandRegisterLock lock;
  delayReqTemplateUpdate();
  // The short-circuit matters: if the load fails, the switch is not issued and the engine goes on
  // sending from the page that was active before.
  if (loadTemplates() != 0 || ptpengine::fpgaSwitchActivePageCommand(kind) != 0) {
    logError("updating template failed");
    return -1;
  }
  return 0;
}

// ---- Client record ---------------------------------------------------------------------------

std::uint16_t L2ProbeBuild::getMsgControlWord(const GrandmasterEngineRecord& gm, std::int32_t msgType) {
  switch (msgType) {
    case kMsgDelayReq:
      return kControlDelayReq;
    case kMsgSync:
      // The cast to an unsigned byte stops sign extension: -4 becomes 0x00FC, where a plain
      // conversion would give 0xFFFC and overwrite the control bits in the upper byte.
      return static_cast<std::uint8_t>(gm.logSyncInterval);
    case kMsgAnnounce:
      // An interval of 1 gives 0x0501. The byte cast matters for negative values, which would
      // otherwise set the whole upper byte.
      return static_cast<std::uint16_t>(kControlAnnounce | static_cast<std::uint8_t>(gm.logAnnounceInterval));
    default:
      return kControlOther;
  }
}

// Builds a complete record for a new grandmaster; words 1, 4 and 5 stay 0. With MAC
// 02:00:00:00:01:00 and VLAN tag 0x2064, word 2 is 0x00000200 and word 3 is 0x20640100.
std::array<std::uint32_t, 8> L2ProbeBuild::buildClientRecord32(const GrandmasterEngineRecord& gm) {
  const auto& m = gm.mac;
  std::array<std::uint32_t, 8> w{};
  w[0] = kClientRecordValid;
  w[2] = macWord(m[2], m[3], m[0], m[1]);
  w[3] = (std::uint32_t{gm.vlanTag} << 16) | (std::uint32_t{m[4]} << 8) | m[5];
  w[6] = ptpengine::packUnitPair(getMsgControlWord(gm, kMsgAnnounce), getMsgControlWord(gm, kMsgSync));
  // The second argument lands in the upper half, where addOutboundClient() later replaces the
  // Delay_Req control word: here 0x017F0400.
  w[7] = ptpengine::packUnitPair(getMsgControlWord(gm, kMsgFollowUp), getMsgControlWord(gm, kMsgDelayReq));
  return w;
}

// After a failure the array is only partly filled, so callers give up without writing it back.
std::int32_t L2ProbeBuild::readClientRecord32(std::uint32_t recordOffset, std::array<std::uint32_t, 8>& words) {
  for (std::uint32_t i = 0; i < words.size(); ++i) {
    if (ptpengine::readReg(recordAddress(recordOffset, i), &words[i]) != 0) {
      logError("read client record failed");
      return -1;
    }
  }
  return 0;
}

std::int32_t L2ProbeBuild::writeClientRecord32(std::uint32_t recordOffset, const std::array<std::uint32_t, 8>& words) {
  // Starts at word 2, so an update cannot change the valid bit in word 0; that is left to
  // updateClientValidBit(). A new record therefore needs its own loop in addOutboundClient().
  for (std::uint32_t i = 2; i < words.size(); ++i) {
    if (ptpengine::writeReg(recordAddress(recordOffset, i), words[i]) != 0) {
      logError("reg write failed on outbound client write");
      return -1;
    }
  }
  return 0;
}

std::int32_t L2ProbeBuild::updateClientMac(std::uint32_t recordOffset, const std::array<std::uint8_t, 6>& mac) {
  std::array<std::uint32_t, 8> w{};
  if (readClientRecord32(recordOffset, w) != 0) {
    logError("update client mac failed");
    return -1;
  }
  w[2] = macWord(mac[2], mac[3], mac[0], mac[1]);
  // The upper half holds the VLAN tag and is carried over from the record read above; only the
  // last two MAC bytes are exchanged.
  w[3] = (w[3] & 0xFFFF0000) | (std::uint32_t{mac[4]} << 8) | mac[5];
  if (writeClientRecord32(recordOffset, w) != 0) {
    logError("update client mac failed");
    return -1;
  }
  return 0;
}

// ---- Client operations -----------------------------------------------------------------------

std::int32_t L2ProbeBuild::programClient(GrandmasterEngineRecord& gm, std::int32_t msgType,
                                         std::uint8_t forceMacUpdate) {
  if (msgType != kMsgDelayReq) {
    return -1;  // the engine sends the probe's Delay_Req only
  }
  // An update needs both parts. A grandmaster with a record but no scheduler entry, as
  // cancelClientMsg() or a failed entry leaves it, goes to addClient(), which reuses the record.
  if (gm.clientRamOffset != 0 && gm.schedulerOffset != 0) {
    return checkClient(gm, msgType, forceMacUpdate);
  }
  return addClient(gm, msgType);
}

std::int32_t L2ProbeBuild::addClient(GrandmasterEngineRecord& gm, std::int32_t msgType) {
  return addOutboundClient(gm, msgType);
}

std::int32_t L2ProbeBuild::addOutboundClient(GrandmasterEngineRecord& gm, std::int32_t msgType) {
  if (msgType != kMsgDelayReq) {
    return -1;
  }
  std::array<std::uint32_t, 8> w{};
  // A record already held is patched in place: its MAC and VLAN tag stay as they are and just the
  // Delay_Req halves of words 5 and 7 are set again. This keeps the grandmaster from taking a
  // second record.
  if (gm.clientRamOffset != 0) {
    if (readClientRecord32(gm.clientRamOffset, w) != 0) {
      return -1;
    }
    w[5] &= 0x0000FFFF;
    w[7] = (w[7] & 0x0000FFFF) | (std::uint32_t{getMsgControlWord(gm, kMsgDelayReq)} << 16);
    if (writeClientRecord32(gm.clientRamOffset, w) != 0) {
      return -1;
    }
  } else {
    const std::int32_t offset = getAvailableClientAddress(kL2ClientRecordBytes);
    if (offset < 0) {
      logError("client address failure");
      return -1;
    }
    // Stored before the first write because rollbackRecord() finds the record through it.
    gm.clientRamOffset = static_cast<std::uint32_t>(offset);
    w = buildClientRecord32(gm);
    for (std::uint32_t i = 0; i < w.size(); ++i) {
      if (ptpengine::writeReg(recordAddress(gm.clientRamOffset, i), w[i]) != 0) {
        logError("reg write failed on outbound client write");
        rollbackRecord(gm);
        return -1;
      }
    }
  }
  const std::int32_t found = ptpengine::getSchAvailableAddr();
  // The record is not rolled back here or in the failures below. The grandmaster keeps it, so
  // another attempt takes the patch branch above and removeClient() can still release it.
  if (found < 0) {
    logError("scheduler address failure");
    return -1;
  }
  const auto entry = static_cast<std::uint32_t>(found);
  gm.schedulerOffset = entry;
  // Reserved before it is written, so the search for a free entry does not hand it out again;
  // rollbackEntry() undoes the reservation.
  ptpengine::schMarkEntry(entry, true);
  if (schedulerAddEntry(gm, msgType, entry, gm.clientRamOffset) != 0) {
    logError("creating new scheduler entry failed");
    rollbackEntry(gm, entry, false);
    return -1;
  }
  // The valid bit comes last: schedulerAddEntry() writes word 0 without it, so the engine does not
  // act on an entry whose record pointer is not there yet.
  if (ptpengine::schUpdateValidBit(entry, 1) != 0) {
    logError("enabling new scheduler entry failed");
    // From here on the phase is counted, so the rollback has to give it back as well.
    rollbackEntry(gm, entry, true);
    return -1;
  }
  return 0;
}

std::int32_t L2ProbeBuild::checkClient(GrandmasterEngineRecord& gm, std::int32_t msgType, std::uint8_t forceMacUpdate) {
  return checkClientWith(gm, msgType, forceMacUpdate, [&] { return updateClientMac(gm.clientRamOffset, gm.mac); });
}

// Brings an existing client up to date: the MAC on request, then the interval. The MAC write is
// supplied by the caller, which keeps this sequence independent of where a record stores its MAC.
std::int32_t L2ProbeBuild::checkClientWith(GrandmasterEngineRecord& gm, std::int32_t msgType,
                                           std::uint8_t forceMacUpdate,
                                           const std::function<std::int32_t()>& updateMac) {
  if (forceMacUpdate != 0) {
    // The engine sends nothing from the record while its MAC is half rewritten.
    updateClientValidBit(gm.clientRamOffset, 0);
    updateMac();
    updateClientValidBit(gm.clientRamOffset, 1);
  }
  std::int8_t interval = 0;
  // An unchanged interval ends the call without touching the scheduler, so the entry keeps its
  // phase. If the interval cannot be read, the entry is rewritten as if it had changed.
  if (schGetInterval(gm.schedulerOffset, &interval) == 0 && interval == gm.logDelayRespInterval) {
    return 0;
  }
  if (ptpengine::updateOutboundClient(ptpengine::PacketEngineClient{}, gm.schedulerOffset, msgType,
                                      gm.logDelayRespInterval) != 0) {
    plat::log_msg(LOG_ERR, "check client failed - MSG: %d SchAddr: 0x%X hashAddr: 0x%X", static_cast<int>(msgType),
                  gm.schedulerOffset, gm.hashRecordOffset);
    return -1;
  }
  return 0;
}

std::int32_t L2ProbeBuild::schedulerAddEntry(const GrandmasterEngineRecord& gm, std::int32_t msgType,
                                             std::uint32_t entryOffset, std::uint32_t recordOffset) {
  std::uint32_t w0 = 0;
  std::int32_t slot = 0;
  if (msgType == kMsgDelayReq) {
    slot = ptpengine::getSchedulerPhase(gm.logDelayRespInterval);
    // The last argument gives the direction: 0 counts the slot as used, 1 gives it back. Each
    // count needs its counterpart, here on a failed write or later in rollbackEntry().
    ptpengine::updateSchedulerPhase(gm.logDelayRespInterval, slot, 0);
    // The interval is the low byte and the phase bit lies above it: interval -3 in slot 1 gives
    // 0xFD | 0x100 = 0x1FD. The valid bit is deliberately still clear.
    w0 = static_cast<std::uint8_t>(gm.logDelayRespInterval) | phaseBit(slot);
  }
  // The engine addresses the record by 32-bit word, not by byte: offset 64 becomes 16.
  const std::uint32_t w1 = (recordOffset >> 2) & kSchRecordMask;
  if (ptpengine::writeReg(schAddress(entryOffset, 0), w0) != 0 ||
      ptpengine::writeReg(schAddress(entryOffset, 1), w1) != 0) {
    logError("scheduler adding entry failure");
    if (slot != 0) {
      ptpengine::updateSchedulerPhase(gm.logDelayRespInterval, slot, 1);  // the entry was not written
    }
    return -1;
  }
  return 0;
}

// Stops the sending but keeps the client record, so a later programClient() needs just a new
// scheduler entry. For other message types, or when no entry is held, it does nothing and still
// returns 0.
std::int32_t L2ProbeBuild::cancelClientMsg(GrandmasterEngineRecord& gm, std::int32_t msgType) {
  if (msgType == kMsgDelayReq && gm.clientRamOffset != 0 && gm.schedulerOffset != 0) {
    ptpengine::removeOutboundClient(gm.schedulerOffset);
    ptpengine::schMarkEntry(gm.schedulerOffset, false);
    gm.schedulerOffset = 0;
  }
  return 0;
}

std::int32_t L2ProbeBuild::removeClient(GrandmasterEngineRecord& gm) {
  // The scheduler entry goes before the record it points to; in the reverse order the engine could
  // still be scheduling from a record being released. Each offset is zeroed once handled, so a
  // repeated call finds nothing to do, and a grandmaster with just one of the two parts is handled
  // too.
  if (gm.schedulerOffset != 0) {
    ptpengine::removeOutboundClient(gm.schedulerOffset);
    ptpengine::schMarkEntry(gm.schedulerOffset, false);
    gm.schedulerOffset = 0;
  }
  if (gm.clientRamOffset != 0) {
    updateClientValidBit(gm.clientRamOffset, 0);
    gm.clientRamOffset = 0;
  }
  return 0;
}

// ---- Hash records of the IPv4 builds ---------------------------------------------------------

std::int32_t L2ProbeBuild::programHashRecord(const GrandmasterEngineRecord& gm, std::uint32_t hashOffset,
                                             std::uint32_t clientRamOffset) {
  // The namespace qualifier is essential: inside the class the plain name finds this member first,
  // and the call would recurse without end. The same holds for the three wrappers below.
  return probeengine::programHashRecord(gm, hashOffset, clientRamOffset);
}

std::int32_t L2ProbeBuild::removeHashRecordEntry(std::uint32_t ipv4Address, std::uint32_t hashOffset) {
  return probeengine::removeHashRecordEntry(ipv4Address, hashOffset);
}

std::int32_t L2ProbeBuild::updateInboundClient(std::uint32_t hashOffset, std::int8_t logInterval) {
  return probeengine::updateInboundClient(hashOffset, logInterval);
}

std::int32_t L2ProbeBuild::removeInboundClient(const GrandmasterEngineRecord& gm) {
  // The grandmaster is passed as const, so its stored hash offset is unchanged afterwards; a
  // caller that tracks it has to reset it itself.
  return probeengine::removeInboundClient(gm);
}

}  // namespace probeengine
