/*
 * Checks each library call against the exact bytes it exchanges with a management daemon over a
 * local socket. A table pairs a call with its request, a canned reply and the decoded outputs, and
 * one parameterised test runs each row against a fake server. A second fixture starts its servers
 * by hand, for what a table can't express: socket choice, length limits, waiting under a stepped
 * clock, the shared packet buffer and concurrent callers. In those tests rules are set first, then
 * the server is started, then the library is called, and requests and log lines are inspected
 * last. Byte positions throughout count from an 8-byte header, so payload starts at index 8.
 */
#include "korv_ptp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake_mgmt_server/mgmt_server.h"
#include "golden.h"
#include "kit/card_root.h"
#include "kit/hex.h"
#include "kit/log_capture.h"
#include "kit/stepping_clock.h"
#include "platform/codec.h"
#include "port_address_for_test.h"

namespace {

using fakes::MgmtAnswer;
using golden::ascii;
using golden::cat;
using golden::hex;
using golden::text;
using golden::zeros;
using kit::hex_bytes;
using kit::hex_text;

// The number is baked into other places: the socket path "/tmp/.gmbase2" in both fixtures, the
// literal 2 in the later tests, and the payload bytes "00 02" of the client alarm rows. Changing
// it here alone breaks those.
constexpr std::uint16_t kInstance = 2;

using golden::sentinel;

// A getter of one value: int f(instance, T* out).
template <class T>
auto get(int (*f)(uint16_t, T*)) {
  // T is deduced from the function's out-pointer, so the width of the output follows the library's
  // signature and a row needs no type of its own.
  return golden::get(f, kInstance);
}

// A call with in-arguments only.
template <class... A, class... V>
auto put(int (*f)(uint16_t, A...), V... values) {
  // The parameter types and the argument types are separate packs on purpose. With a single pack,
  // passing the literal 1 to a uint8_t parameter would deduce two different types and fail to
  // compile. Values are taken by copy, so arrays and string literals decay to pointers; what they
  // point at must outlive the table, which holds for kClient, kClockId and literals.
  return golden::put(f, kInstance, values...);
}

// Rows keep the address of this object, so it has to stay at namespace scope instead of moving
// into ptp_cases().
const PortAddress kClient = ipv4("10.1.2.3");
const std::string kClientBytes = cat({"00 01 00 08", ascii("10.1.2.3"), zeros(8)});
const uint8_t kClockId[8] = {0x00, 0x1B, 0x19, 0xFF, 0xFE, 0x00, 0x00, 0x01};

// Prints the whole 16-byte address field whatever addressLength says, and the reserved members
// too, so a decoder that shifts by one byte or skips padding changes the text.
std::string record_text(const PtpClientRecord& r) {
  return text(r.address.networkProtocol, r.address.addressLength, hex(r.address.address, 16), hex(r.clockIdentity, 8),
              r.vlanTag, r.isStatic, r.isPaused, r.announceGranted, r.syncGranted, r.delayRespGranted, r.reserved35,
              r.announceLogInterval, r.syncLogInterval, r.delayRespLogInterval, r.reserved39, r.announceDuration,
              r.syncDuration, r.delayRespDuration, r.reserved52);
}

// The record that PTP_getClientNodeInfo reads at 28 and its reading.
const std::string kRecordV4 = cat({kClientBytes, "00 1B 19 FF FE 00 00 01", "00 64", "01 00", "01 01 00 35",
                                   "01 FC FC 39", "00 00 01 2C 00 00 01 2C 00 00 00 3C", "52 52 52 52"});
// Interval bytes are signed, so FC reads as -4, while the neighbouring reserved byte 39 hex reads
// as 57. The last word, 52525252 hex, is 1381126738. The reserved bytes are non-zero so that a
// misplaced offset can't pass as padding.
const std::string kRecordV4Text =
    "1 8 31 30 2E 31 2E 32 2E 33 00 00 00 00 00 00 00 00 00 1B 19 FF FE 00 00 01 100 1 0 1 1 0 53 1 -4 -4 57 "
    "300 300 60 1381126738";
// The record that PTP_getClientListByIndex reads at 12: an IPv6 client.
const std::string kRecordV6 =
    cat({"00 02 00 10 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 05", "00 1B 19 FF FE 00 00 02", "00 00", "00 01",
         "01 00 01 00", "FD 00 FF 00", "00 00 00 B4 00 00 00 00 00 00 00 B4", "00 00 00 00"});
// Complements the IPv4 record: the address is 16 raw bytes instead of text, the flags alternate
// the other way, and FD and FF give intervals of -3 and -1.
const std::string kRecordV6Text =
    "2 16 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 05 00 1B 19 FF FE 00 00 02 0 0 1 1 0 1 0 -3 0 -1 0 "
    "180 0 180 0";

// A row holds the name, the call, the expected request, the reply to serve and the expected output
// text. The header is four big-endian 16-bit fields: command, 1 for set or 0 for get, status (0 in
// requests, 1 for success) and payload length. Many one-byte values travel in two bytes with the
// value first: priority 100 is sent as length 2 and "64 00". PTP_armPortRedundancyEvent differs,
// sending 1 as "00 01". Wider numbers are big-endian, so -150 becomes "FF FF FF 6A".
std::vector<golden::Case> ptp_cases() {
  return {
      {"PTP_enablePTPPort", put(PTP_enablePTPPort, 1), "00 01 00 01 00 00 00 02 01 00", "00 01 00 01 00 01 00 00", ""},
      {"PTP_isPTPPortEnabled", get(PTP_isPTPPortEnabled), "00 01 00 00 00 00 00 00", "00 01 00 00 00 01 00 02 01 00",
       "1"},
      {"PTP_getPortState", get(PTP_getPortState), "00 02 00 00 00 00 00 00", "00 02 00 00 00 01 00 02 06 00", "6"},
      {"PTP_AutoNegotiationEnable", put(PTP_AutoNegotiationEnable, 1), "00 03 00 01 00 00 00 02 01 00",
       "00 03 00 01 00 01 00 00", ""},
      {"PTP_isAutoNegotiationEnabled", get(PTP_isAutoNegotiationEnabled), "00 03 00 00 00 00 00 00",
       "00 03 00 00 00 01 00 02 01 00", "1"},
      {"PTP_setDiffServCodePoint", put(PTP_setDiffServCodePoint, 0xB8), "00 04 00 01 00 00 00 02 B8 00",
       "00 04 00 01 00 01 00 00", ""},
      {"PTP_getDiffServCodePoint", get(PTP_getDiffServCodePoint), "00 04 00 00 00 00 00 00",
       "00 04 00 00 00 01 00 02 B8 00", "184"},
      // A 32-bit argument sent as one byte: its low bits.
      {"PTP_setPtpPortProfile", put(PTP_setPtpPortProfile, 0x103), "00 05 00 01 00 00 00 02 03 00",
       "00 05 00 01 00 01 00 00", ""},
      {"PTP_getPtpPortProfile", get(PTP_getPtpPortProfile), "00 05 00 00 00 00 00 00", "00 05 00 00 00 01 00 02 06 00",
       "6"},
      {"PTP_getPtpDaemonStatus",
       [](std::string& out) {
         // This call has no out-argument, so the text is emptied and the reply's 03 shows up
         // nowhere in the row. The request is the same as that of PTP_getPtpPortProfile: both send
         // command 5 with set/get 0.
         out.clear();
         return PTP_getPtpDaemonStatus(kInstance);
       },
       "00 05 00 00 00 00 00 00", "00 05 00 00 00 01 00 02 03 00", "", false},
      {"PTP_getGrandmasterClockId",
       [](std::string& out) {
         // Outputs start from a sentinel instead of zero, so a call that returns success without
         // writing them is not mistaken for one that decoded zeros.
         auto id = sentinel<std::array<uint8_t, 8>>();
         int rc = PTP_getGrandmasterClockId(kInstance, id.data());
         out = hex(id.data(), id.size());
         return rc;
       },
       "00 06 00 00 00 00 00 00", "00 06 00 00 00 01 00 08 00 1B 19 FF FE 00 00 01", "00 1B 19 FF FE 00 00 01"},
      {"PTP_getPriority1", get(PTP_getPriority1), "00 07 00 00 00 00 00 00", "00 07 00 00 00 01 00 02 80 00", "128"},
      {"PTP_setPriority1", put(PTP_setPriority1, 100), "00 07 00 01 00 00 00 02 64 00", "00 07 00 01 00 01 00 00", ""},
      {"PTP_getPriority2", get(PTP_getPriority2), "00 08 00 00 00 00 00 00", "00 08 00 00 00 01 00 02 7F 00", "127"},
      {"PTP_setPriority2", put(PTP_setPriority2, 200), "00 08 00 01 00 00 00 02 C8 00", "00 08 00 01 00 01 00 00", ""},
      {"PTP_getDomainNumber", get(PTP_getDomainNumber), "00 09 00 00 00 00 00 00", "00 09 00 00 00 01 00 02 04 00",
       "4"},
      {"PTP_setTTLValue", put(PTP_setTTLValue, 64), "00 0A 00 01 00 00 00 02 40 00", "00 0A 00 01 00 01 00 00", ""},
      {"PTP_getTTLValue", get(PTP_getTTLValue), "00 0A 00 00 00 00 00 00", "00 0A 00 00 00 01 00 02 40 00", "64"},
      {"PTP_getClockQuality",
       [](std::string& out) {
         // The payload F8 FE 64 00 mixes widths: class is one byte (248), accuracy is one byte
         // widened to 32 bits (254), and variance is a big-endian 16-bit value (6400 hex, 25600).
         auto cls = sentinel<uint8_t>();
         auto acc = sentinel<uint32_t>();
         auto var = sentinel<uint16_t>();
         int rc = PTP_getClockQuality(kInstance, &cls, &acc, &var);
         out = text(cls, acc, var);
         return rc;
       },
       "00 0B 00 00 00 00 00 00", "00 0B 00 00 00 01 00 04 F8 FE 64 00", "248 254 25600"},
      {"PTP_setClockTimeScale", put(PTP_setClockTimeScale, 1), "00 0C 00 01 00 00 00 02 01 00",
       "00 0C 00 01 00 01 00 00", ""},
      {"PTP_getClockTimeScale", get(PTP_getClockTimeScale), "00 0C 00 00 00 00 00 00", "00 0C 00 00 00 01 00 02 01 00",
       "1"},
      {"PTP_setMessageInterval", put(PTP_setMessageInterval, 11, &kClient, -3, 300),
       cat({"00 0D 00 01 00 00 00 1A 0B FD 00 00 01 2C", kClientBytes}), "00 0D 00 01 00 01 00 00", ""},
      {"PTP_setMessageLimits", put(PTP_setMessageLimits, 0, -7, 1000), "00 0E 00 01 00 00 00 06 00 F9 00 00 03 E8",
       "00 0E 00 01 00 01 00 00", ""},
      {"PTP_getMessageLimits",
       [](std::string& out) {
         // A get with an argument: the 9 goes out in the first payload byte, with the rest of the
         // 6-byte payload zero. The reply repeats it, so the outputs begin one byte later: FC is
         // interval -4, and 00 00 0E 10 is duration 3600.
         auto interval = sentinel<int8_t>();
         auto duration = sentinel<uint32_t>();
         int rc = PTP_getMessageLimits(kInstance, 9, &interval, &duration);
         out = text(interval, duration);
         return rc;
       },
       "00 0E 00 00 00 00 00 06 09 00 00 00 00 00", "00 0E 00 00 00 01 00 06 09 FC 00 00 0E 10", "-4 3600"},
      {"PTP_addClientNode", put(PTP_addClientNode, kClockId, &kClient, 100),
       cat({"00 0F 00 01 00 00 00 1E 00 1B 19 FF FE 00 00 01", kClientBytes, "00 64"}), "00 0F 00 01 00 01 00 00", ""},
      {"PTP_removeClientNode", put(PTP_removeClientNode, &kClient),
       cat({"00 10 00 01 00 00 00 16 00 00", kClientBytes}), "00 10 00 01 00 01 00 00", ""},
      {"PTP_getClientNodeInfo",
       [](std::string& out) {
         // The payload is 76 bytes (4C hex) both ways: the 20-byte address, then 56 bytes for the
         // record, which the request sends as zeros. The reply has the address twice, once as the
         // echoed key and once inside the record.
         auto r = sentinel<PtpClientRecord>();
         int rc = PTP_getClientNodeInfo(kInstance, &kClient, &r);
         out = record_text(r);
         return rc;
       },
       cat({"00 11 00 00 00 00 00 4C", kClientBytes, zeros(56)}),
       cat({"00 11 00 00 00 01 00 4C", kClientBytes, kRecordV4}), kRecordV4Text},
      {"PTP_cancelClientMessage", put(PTP_cancelClientMessage, &kClient, 0),
       cat({"00 12 00 01 00 00 00 16 00 00", kClientBytes}), "00 12 00 01 00 01 00 00", ""},
      {"PTP_getPacketsPerSecNum", get(PTP_getPacketsPerSecNum), "00 13 00 00 00 00 00 00",
       "00 13 00 00 00 01 00 04 00 01 86 A0", "100000"},
      {"PTP_getCurrentAssocClientsNum", get(PTP_getCurrentAssocClientsNum), "00 14 00 00 00 00 00 00",
       "00 14 00 00 00 01 00 04 00 00 03 EC", "1004"},
      {"PTP_getMaxClientsLimits",
       [](std::string& out) {
         // Two 32-bit values share one reply. They differ (1004 and 20000), so swapped outputs
         // would fail the row.
         auto clients = sentinel<uint32_t>();
         auto rate = sentinel<uint32_t>();
         int rc = PTP_getMaxClientsLimits(kInstance, &clients, &rate);
         out = text(clients, rate);
         return rc;
       },
       "00 15 00 00 00 00 00 00", "00 15 00 00 00 01 00 08 00 00 03 EC 00 00 4E 20", "1004 20000"},
      {"PTP_setMaxClientsLimits", put(PTP_setMaxClientsLimits, 500, 16000),
       "00 15 00 01 00 00 00 08 00 00 01 F4 00 00 3E 80", "00 15 00 01 00 01 00 00", ""},
      {"PTP_getPercentageLoad", get(PTP_getPercentageLoad), "00 16 00 00 00 00 00 00", "00 16 00 00 00 01 00 02 37 00",
       "55"},
      {"PTP_getAnnounceExtraDuration", get(PTP_getAnnounceExtraDuration), "00 17 00 00 00 00 00 00",
       "00 17 00 00 00 01 00 04 00 00 00 3C", "60"},
      {"PTP_setAnnounceExtraDuration", put(PTP_setAnnounceExtraDuration, 120), "00 17 00 01 00 00 00 04 00 00 00 78",
       "00 17 00 01 00 01 00 00", ""},
      {"PTP_armLeapEvent", put(PTP_armLeapEvent, -1), "00 18 00 01 00 00 00 04 FF FF FF FF", "00 18 00 01 00 01 00 00",
       ""},
      {"PTP_armLeapSecondEvent", put(PTP_armLeapSecondEvent, 37, 1, -1), "00 19 00 01 00 00 00 04 00 25 01 FF",
       "00 19 00 01 00 01 00 00", ""},
      {"PTP_armTimesourceEvent", put(PTP_armTimesourceEvent, 0x20), "00 1A 00 01 00 00 00 02 20 00",
       "00 1A 00 01 00 01 00 00", ""},
      // A reply byte widened to 32 bits is zero-extended.
      {"PTP_getTimesource", get(PTP_getTimesource), "00 1A 00 00 00 00 00 00", "00 1A 00 00 00 01 00 02 A0 00", "160"},
      {"PTP_armTimeValidEvent", put(PTP_armTimeValidEvent, 1), "00 1B 00 01 00 00 00 02 01 00",
       "00 1B 00 01 00 01 00 00", ""},
      {"PTP_getTimeValid", get(PTP_getTimeValid), "00 1B 00 00 00 00 00 00", "00 1B 00 00 00 01 00 02 01 00", "1"},
      {"PTP_armTimeQuestionableEvent", put(PTP_armTimeQuestionableEvent, 1), "00 1C 00 01 00 00 00 02 01 00",
       "00 1C 00 01 00 01 00 00", ""},
      {"PTP_getTimeQuestionable", get(PTP_getTimeQuestionable), "00 1C 00 00 00 00 00 00",
       "00 1C 00 00 00 01 00 02 00 00", "0"},
      {"PTP_armRefModeEvent", put(PTP_armRefModeEvent, 1), "00 1D 00 01 00 00 00 02 01 00", "00 1D 00 01 00 01 00 00",
       ""},
      {"PTP_armSystemModeEvent", put(PTP_armSystemModeEvent, 4), "00 1E 00 01 00 00 00 02 04 00",
       "00 1E 00 01 00 01 00 00", ""},
      {"PTP_armPortRedundancyEvent", put(PTP_armPortRedundancyEvent, 1), "00 1F 00 01 00 00 00 02 00 01",
       "00 1F 00 01 00 01 00 00", ""},
      {"PTP_setCardRedundancyEvent", put(PTP_setCardRedundancyEvent, 1), "00 20 00 01 00 00 00 02 01 00",
       "00 20 00 01 00 01 00 00", ""},
      {"PTP_standbyCardRedundancyEvent", put(PTP_standbyCardRedundancyEvent, "/tmp/.ptp1_state_xfer"),
       cat({"00 21 00 01 00 00 00 82 00 00", ascii("/tmp/.ptp1_state_xfer"), zeros(107)}), "00 21 00 01 00 01 00 00",
       ""},
      {"PTP_activeCardRedundancyEvent", put(PTP_activeCardRedundancyEvent, "/tmp/.ptp0_state_xfer"),
       cat({"00 22 00 01 00 00 00 82 00 00", ascii("/tmp/.ptp0_state_xfer"), zeros(107)}), "00 22 00 01 00 01 00 00",
       ""},
      {"PTP_lockClientList", put(PTP_lockClientList), "00 23 00 01 00 00 00 02 01 00", "00 23 00 01 00 01 00 00", ""},
      {"PTP_unlockClientList", put(PTP_unlockClientList), "00 23 00 01 00 00 00 02 00 00", "00 23 00 01 00 01 00 00",
       ""},
      {"PTP_getClientListByIndex",
       [](std::string& out) {
         // Here the key is a 4-byte index, so the record starts at 12 instead of 28 and the
         // payload is 4 + 56 = 60 bytes (3C hex).
         auto r = sentinel<PtpClientRecord>();
         int rc = PTP_getClientListByIndex(kInstance, 3, &r);
         out = record_text(r);
         return rc;
       },
       cat({"00 24 00 00 00 00 00 3C 00 00 00 03", zeros(56)}), cat({"00 24 00 00 00 01 00 3C 00 00 00 03", kRecordV6}),
       kRecordV6Text},
      {"PTP_setAccMasterManagementMessage",
       [](std::string& out) {
         // The payload is 68 bytes (44 hex): address 20, VLAN 2, two 16-bit table sizes, then two
         // entries of 21 bytes, each an address followed by one priority byte. The two addresses
         // have 8 and 9 characters, which shows the padding shrinking from 8 to 7 so that the
         // priority byte keeps its place.
         out.clear();
         AcceptableMasterTable t{};
         t.maxTableSize = 2;
         t.actualTableSize = 2;
         t.entries[0] = {ipv4("10.0.0.9"), 0x7F};
         t.entries[1] = {ipv4("10.0.0.10"), 0x80};
         return PTP_setAccMasterManagementMessage(kInstance, &kClient, 100, &t);
       },
       cat({"00 25 00 01 00 00 00 44", kClientBytes, "00 64", "00 02 00 02", "00 01 00 08", ascii("10.0.0.9"), zeros(8),
            "7F", "00 01 00 09", ascii("10.0.0.10"), zeros(7), "80"}),
       "00 25 00 01 00 01 00 00", "", false},
      {"PTP_resetClientManagementMessage", put(PTP_resetClientManagementMessage, &kClient, 100),
       cat({"00 26 00 01 00 00 00 16", kClientBytes, "00 64"}), "00 26 00 01 00 01 00 00", "", false},
      {"PTP_upgradeClientManagementMessage",
       put(PTP_upgradeClientManagementMessage, &kClient, 100, "upgrade 10.0.0.1 img"),
       cat({"00 27 00 01 00 00 01 16", kClientBytes, "00 64", ascii("upgrade 10.0.0.1 img"), zeros(236)}),
       "00 27 00 01 00 01 00 00", "", false},
      // A 32-bit managementId sent as its low 16 bits.
      {"PTP_getManagementMessage",
       [](std::string& out) {
         // 383 bytes is the longest answer the call accepts, so this array fits any accepted
         // reply. The packet is 418 bytes: header 8, address 20, VLAN 2, the id cut to 20 05, data
         // length 2, and a 384-byte data area starting at 34.
         auto data = sentinel<std::array<uint8_t, 383>>();
         auto length = sentinel<uint16_t>();
         int rc = PTP_getManagementMessage(kInstance, &kClient, 100, 0x12005, data.data(), &length);
         // Printing stops at 14 bytes, two more than the 12 expected here. That also keeps the
         // read inside the array when a failed call leaves an odd length behind.
         out = text(length, hex(data.data(), std::min<std::size_t>(length, 14)));
         return rc;
       },
       cat({"00 28 00 00 00 00 01 9A", kClientBytes, "00 64 20 05 00 00", zeros(384)}),
       cat({"00 28 00 00 00 01 01 9A", kClientBytes, "00 64 20 05 00 0C", "00 1B 19 FF FE 00 00 01 20 05 80 00",
            zeros(372)}),
       "12 00 1B 19 FF FE 00 00 01 20 05 80 00", false, false},
      {"PTP_DitheingEnable", put(PTP_DitheingEnable, 1), "00 29 00 01 00 00 00 02 01 00", "00 29 00 01 00 01 00 00",
       ""},
      {"PTP_isDitheringEnabled", get(PTP_isDitheringEnabled), "00 29 00 00 00 00 00 00",
       "00 29 00 00 00 01 00 02 01 00", "1"},
      {"PTP_getThreadsInfo",
       [](std::string& out) {
         // The request already carries a 12-byte zero payload, the same size as the reply. The
         // bytes are handed back in wire order, not converted to numbers.
         auto info = sentinel<std::array<uint8_t, 12>>();
         int rc = PTP_getThreadsInfo(kInstance, info.data());
         out = hex(info.data(), info.size());
         return rc;
       },
       cat({"00 2A 00 00 00 00 00 0C", zeros(12)}), "00 2A 00 00 00 01 00 0C 00 01 00 02 00 03 00 04 00 05 00 06",
       "00 01 00 02 00 03 00 04 00 05 00 06"},
      {"PTP_setCorrectionValues", put(PTP_setCorrectionValues, -150, 2000),
       "00 2B 00 01 00 00 00 08 FF FF FF 6A 00 00 07 D0", "00 2B 00 01 00 01 00 00", ""},
      {"PTP_isTwoStepClockEnabled", get(PTP_isTwoStepClockEnabled), "00 2C 00 00 00 00 00 00",
       "00 2C 00 00 00 01 00 02 01 00", "1"},
      {"PTP_isAlternateMasterEnabled", get(PTP_isAlternateMasterEnabled), "00 2D 00 00 00 00 00 00",
       "00 2D 00 00 00 01 00 02 00 00", "0"},
      {"PTP_setMulticastMsgInt", put(PTP_setMulticastMsgInt, 11, 0xFE), "00 2E 00 01 00 00 00 02 0B FE",
       "00 2E 00 01 00 01 00 00", ""},
      {"PTP_setMulticastAnnounceTimeout", put(PTP_setMulticastAnnounceTimeout, 3), "00 30 00 01 00 00 00 02 03 00",
       "00 30 00 01 00 01 00 00", ""},
      {"PTP_getMulticastAnnounceTimeout", get(PTP_getMulticastAnnounceTimeout), "00 30 00 00 00 00 00 00",
       "00 30 00 00 00 01 00 02 03 00", "3"},
      {"PTP_setPtpMgmtAddrMode", put(PTP_setPtpMgmtAddrMode, 1), "00 31 00 01 00 00 00 02 01 00",
       "00 31 00 01 00 01 00 00", ""},
      {"PTP_getPtpMgmtAddrMode", get(PTP_getPtpMgmtAddrMode), "00 31 00 00 00 00 00 00",
       "00 31 00 00 00 01 00 02 01 00", "1"},
      {"PTP_setMcastClientListTimeout", put(PTP_setMcastClientListTimeout, 600), "00 32 00 01 00 00 00 04 00 00 02 58",
       "00 32 00 01 00 01 00 00", ""},
      {"PTP_getMcastClientListTimeout", get(PTP_getMcastClientListTimeout), "00 32 00 00 00 00 00 00",
       "00 32 00 00 00 01 00 04 00 00 02 58", "600"},
      {"PTP_deactivateClient", put(PTP_deactivateClient, kClockId), "00 33 00 01 00 00 00 08 00 1B 19 FF FE 00 00 01",
       "00 33 00 01 00 01 00 00", ""},
      {"PTP_armPQLValueEvent", put(PTP_armPQLValueEvent, 3), "00 34 00 01 00 00 00 02 03 00", "00 34 00 01 00 01 00 00",
       ""},
      {"PTP_getPQLValue", get(PTP_getPQLValue), "00 34 00 00 00 00 00 00", "00 34 00 00 00 01 00 02 03 00", "3"},
      {"PTP_armSSMOptionEvent", put(PTP_armSSMOptionEvent, 2), "00 35 00 01 00 00 00 02 02 00",
       "00 35 00 01 00 01 00 00", ""},
      {"PTP_gen_fpga_mem_file", put(PTP_gen_fpga_mem_file), "00 36 00 01 00 00 00 00", "00 36 00 01 00 01 00 00", ""},
      {"PTP_getDebugData",
       [](std::string& out) {
         // Twenty 32-bit words make up the 80-byte payload. The two minimum values are negative on
         // the wire (FF FF FF FD is -3, FF FF FF FB is -5) and must be read as signed.
         auto c = sentinel<PtpEngineCounters>();
         int rc = PTP_getDebugData(kInstance, &c);
         out = text(c.cancelledAnnounce, c.cancelledSync, c.cancelledDelayResp, c.cancelledPeerDelayResp,
                    c.engineCancelClient, c.engineRemoveClient, c.announceSchedulers, c.announceSchedulersMin,
                    c.announceSchedulersMax, c.syncSchedulers, c.syncSchedulersMin, c.syncSchedulersMax,
                    c.engineClients, c.macLearnedNeighbour, c.macLearnedEcho, c.macLearnedSignalling, c.macSearchFound,
                    c.macSearchNotFound, c.macSearchCacheFull, c.checkWord);
         return rc;
       },
       cat({"00 37 00 00 00 00 00 50", zeros(80)}),
       cat({"00 37 00 00 00 01 00 50", "00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05",
            "00 00 00 06 00 00 00 07 FF FF FF FD 00 00 00 28 00 00 00 09", "FF FF FF FB 00 00 00 32 00 00 00 0D",
            "00 00 00 0E 00 00 00 0F 00 00 00 10 00 00 00 11 00 00 00 12 00 00 00 13 00 00 04 D2"}),
       "1 2 3 4 5 6 7 -3 40 9 -5 50 13 14 15 16 17 18 19 1234"},
      // Requests 56 carry the instance in the payload too.
      {"PTP_setClientAlarmThreashold", put(PTP_setClientAlarmThreashold, 80), "00 38 00 01 00 00 00 04 00 02 50 00",
       "00 38 00 01 00 01 00 00", ""},
      {"PTP_getClientAlarmThreashold", get(PTP_getClientAlarmThreashold), "00 38 00 00 00 00 00 04 00 02 00 00",
       "00 38 00 00 00 01 00 04 00 02 5A 00", "90"},
      {"PTP_setClockAccOption", put(PTP_setClockAccOption, 1), "00 39 00 01 00 00 00 02 01 00",
       "00 39 00 01 00 01 00 00", ""},
      // A get that carries two zero bytes.
      {"PTP_getClockAccOption", get(PTP_getClockAccOption), "00 39 00 00 00 00 00 02 00 00",
       "00 39 00 00 00 01 00 02 01 00", "1"},
      {"PTP_setClockAccTable",
       [](std::string& out) {
         out.clear();
         // The nine entries are sent as big-endian 32-bit words without a count, giving 36 bytes
         // (24 hex). All of them differ, so a reordered table is noticed.
         CustomAccuracyTable t{{5, 10, 15, 20, 25, 30, 35, 40, 45}};
         return PTP_setClockAccTable(kInstance, &t);
       },
       "00 3A 00 01 00 00 00 24 00 00 00 05 00 00 00 0A 00 00 00 0F 00 00 00 14 00 00 00 19 00 00 00 1E 00 00 00 23 "
       "00 00 00 28 00 00 00 2D",
       "00 3A 00 01 00 01 00 00", ""},
      {"PTP_setClockOverrideParam",
       [](std::string& out) {
         out.clear();
         // The eight members take nine bytes, since the variance 4E5D needs two. The selected
         // state follows them as the tenth and last byte, here 04 for CLOCK_OVERRIDE_HOLDOVER.
         ClockOverrideParams c{6, 0x21, 0x4E5D, 0x20, 1, 1, 0, 1};
         return PTP_setClockOverrideParam(kInstance, CLOCK_OVERRIDE_HOLDOVER, &c);
       },
       "00 3B 00 01 00 00 00 0A 06 21 4E 5D 20 01 01 00 01 04", "00 3B 00 01 00 01 00 00", ""},
      {"PTP_getClockOverrideParam",
       [](std::string& out) {
         // A get also puts the state in the last payload byte, here 05, after nine zero bytes. The
         // reply has the same layout, so decoding must stop before that trailing 05.
         auto c = sentinel<ClockOverrideParams>();
         int rc = PTP_getClockOverrideParam(kInstance, CLOCK_OVERRIDE_HOLDOVER_EXCEEDED, &c);
         out = text(c.clockClass, c.clockAccuracy, c.offsetScaledLogVariance, c.timeSource, c.frequencyTraceable,
                    c.timeTraceable, c.ptpTimescale, c.currentUtcOffsetValid);
         return rc;
       },
       "00 3B 00 00 00 00 00 0A 00 00 00 00 00 00 00 00 00 05", "00 3B 00 00 00 01 00 0A 07 FE FF FF A0 00 00 01 00 05",
       "7 254 65535 160 0 0 1 0"},
      {"PTP_setClockOverrideState",
       [](std::string& out) {
         out.clear();
         // One byte per state, sent as given. The alternating pattern would expose an array
         // shifted by one; the matching get uses the opposite pattern.
         const uint8_t enable[6] = {1, 0, 1, 0, 1, 0};
         return PTP_setClockOverrideState(kInstance, enable);
       },
       "00 3C 00 01 00 00 00 06 01 00 01 00 01 00", "00 3C 00 01 00 01 00 00", ""},
      // An 8-byte request that expects a 14-byte reply.
      {"PTP_getClockOverrideState",
       [](std::string& out) {
         auto enable = sentinel<std::array<uint8_t, 6>>();
         int rc = PTP_getClockOverrideState(kInstance, enable.data());
         out = hex(enable.data(), enable.size());
         return rc;
       },
       "00 3C 00 00 00 00 00 00", "00 3C 00 00 00 01 00 06 00 01 00 01 00 01", "00 01 00 01 00 01"},
      // Requests 61 to 63 are 9 bytes long.
      {"PTP_setEthLinkSpeed", put(PTP_setEthLinkSpeed, 2), "00 3D 00 01 00 00 00 01 02", "00 3D 00 01 00 01 00 00", ""},
      {"PTP_getEthLinkSpeed", get(PTP_getEthLinkSpeed), "00 3D 00 00 00 00 00 00", "00 3D 00 00 00 01 00 01 03", "3"},
      {"PTP_setIfaceRateTLVEnable", put(PTP_setIfaceRateTLVEnable, 1), "00 3E 00 01 00 00 00 01 01",
       "00 3E 00 01 00 01 00 00", ""},
      {"PTP_getIfaceRateTLVEnable", get(PTP_getIfaceRateTLVEnable), "00 3E 00 00 00 00 00 00",
       "00 3E 00 00 00 01 00 01 01", "1"},
      {"PTP_setJumboPktEnable", put(PTP_setJumboPktEnable, 1), "00 3F 00 01 00 00 00 01 01", "00 3F 00 01 00 01 00 00",
       ""},
      {"PTP_getJumboPktEnable", get(PTP_getJumboPktEnable), "00 3F 00 00 00 00 00 00", "00 3F 00 00 00 01 00 01 00",
       "0"},
      {"PTP_setReflectorTimeout", put(PTP_setReflectorTimeout, 300), "00 40 00 01 00 00 00 02 01 2C",
       "00 40 00 01 00 01 00 00", ""},
      {"PTP_getReflectorTimeout", get(PTP_getReflectorTimeout), "00 40 00 00 00 00 00 00",
       "00 40 00 00 00 01 00 02 01 2C", "300"},
      {"PTP_setLeaseExtension", put(PTP_setLeaseExtension, 3600), "00 41 00 01 00 00 00 04 00 00 0E 10",
       "00 41 00 01 00 01 00 00", ""},
      {"PTP_getLeaseExtension", get(PTP_getLeaseExtension), "00 41 00 00 00 00 00 00",
       "00 41 00 00 00 01 00 04 00 00 0E 10", "3600"},
      {"PTP_getExtendedMode", get(PTP_getExtendedMode), "00 42 00 00 00 00 00 00", "00 42 00 00 00 01 00 01 01", "1"},
  };
}

// Runs once per table row. Rows differ only in data, so covering a new call means adding a row,
// not a test.
class PtpGoldenTest : public golden::Fixture, public ::testing::WithParamInterface<golden::Case> {
 protected:
  PtpGoldenTest() : Fixture("/tmp/.gmbase2") {}
};

TEST_P(PtpGoldenTest, RequestBytesAndReplyValues) { check(GetParam()); }

// The row's name becomes part of the test name. GoogleTest accepts only letters, digits and
// underscores there and requires unique names, so two rows for the same call need different names.
INSTANTIATE_TEST_SUITE_P(EveryCall, PtpGoldenTest, ::testing::ValuesIn(ptp_cases()),
                         [](const ::testing::TestParamInfo<golden::Case>& info) {
                           return std::string(info.param.name);
                         });

// The server is configured here but not started: each test that uses it calls start() itself,
// after any rule changes. clock_ must stay declared before scoped_clock_, which is built from it
// and must be destroyed first.
class PtpLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.on_any(MgmtAnswer::ok()); }
  kit::ScopedCardRoot root_;
  kit::LogCapture logs_;
  kit::SteppingClock clock_;
  plat::ScopedClock scoped_clock_{clock_};
  fakes::MgmtServer server_{"/tmp/.gmbase2"};
};

// The instance number is the suffix of the socket path, so 3 and 255 reach different servers.
// Instance 4 has no listener: its call returns -1 and adds the one expected log line. The
// fixture's own server is not started and plays no part.
TEST_F(PtpLibraryTest, EachInstanceHasItsOwnSocket) {
  fakes::MgmtServer port3("/tmp/.gmbase3");
  fakes::MgmtServer bonded("/tmp/.gmbase255");
  for (fakes::MgmtServer* s : {&port3, &bonded}) {
    s->on_any(MgmtAnswer::ok());
    ASSERT_TRUE(s->start());
  }
  EXPECT_EQ(PTP_setTTLValue(3, 1), 0);
  EXPECT_EQ(PTP_setTTLValue(255, 2), 0);
  EXPECT_EQ(PTP_setTTLValue(4, 3), -1);
  ASSERT_EQ(port3.requests().size(), 1u);
  // Index 8 is the first payload byte and holds the TTL. The distinct values 1 and 2 show which
  // call reached which socket.
  EXPECT_EQ(port3.requests()[0][8], 1);
  ASSERT_EQ(bonded.requests().size(), 1u);
  EXPECT_EQ(bonded.requests()[0][8], 2);
  EXPECT_EQ(logs_.texts(), std::vector<std::string>{"PTP: Failed to connect to socket"});
}

TEST_F(PtpLibraryTest, UpgradeCommandsUpTo254CharactersAreSent) {
  ASSERT_TRUE(server_.start());
  struct Row {
    std::size_t length;
    int rc;
  };
  // The command starts at index 30 (header 8, address 20, VLAN 2) in a 256-byte field, making 286
  // bytes. With 254 characters the last one sits at 283, and 284 and 285 stay zero. At 255 the
  // call returns -1 without sending or logging anything.
  for (Row r : {Row{254, 0}, Row{255, -1}, Row{1000, -1}}) {
    SCOPED_TRACE(r.length);
    // Requests and log lines accumulate in the fixture, so both are emptied per row; otherwise the
    // empty checks of the refused rows would see the accepted one.
    server_.clear_requests();
    logs_.clear();
    std::string command(r.length, 'c');
    EXPECT_EQ(PTP_upgradeClientManagementMessage(2, &kClient, 7, command.c_str()), r.rc);
    if (r.rc == 0) {
      ASSERT_EQ(server_.requests().size(), 1u);
      const std::vector<uint8_t> req = server_.requests()[0];
      ASSERT_EQ(req.size(), 286u);
      EXPECT_EQ(req[283], 'c');
      EXPECT_EQ(req[284], 0);
    } else {
      EXPECT_TRUE(server_.requests().empty());
      EXPECT_TRUE(logs_.texts().empty());
    }
  }
}

TEST_F(PtpLibraryTest, StateFilePathsMustKeepTheirTerminatorInTheField) {
  ASSERT_TRUE(server_.start());
  struct Row {
    std::size_t length;
    int rc;
  };
  // Both calls have the same signature and packet layout, so one loop covers them. The path begins
  // at index 10, after the header and two zero bytes, in a 128-byte field. A path of 126
  // characters ends at 135, which leaves a zero at 136 in the 138-byte packet; 127 characters are
  // already refused.
  for (auto* call : {PTP_standbyCardRedundancyEvent, PTP_activeCardRedundancyEvent}) {
    for (Row r : {Row{126, 0}, Row{127, -1}, Row{300, -1}}) {
      SCOPED_TRACE(r.length);
      server_.clear_requests();
      // The prefix "/tmp/" accounts for 5 of the characters, so the total is exactly r.length. The
      // path is never opened by the test; only its length matters.
      std::string path = "/tmp/" + std::string(r.length - 5, 'p');
      EXPECT_EQ(call(2, path.c_str()), r.rc);
      if (r.rc == 0) {
        ASSERT_EQ(server_.requests().size(), 1u);
        const std::vector<uint8_t> req = server_.requests()[0];
        ASSERT_EQ(req.size(), 138u);
        EXPECT_EQ(req[135], 'p');
        EXPECT_EQ(req[136], 0);
      } else {
        EXPECT_TRUE(server_.requests().empty());
      }
    }
  }
}

TEST_F(PtpLibraryTest, ManagementAnswersLongerThan383BytesAreRefused) {
  struct Row {
    std::uint16_t length;  // the data length the daemon reports
    std::uint16_t status;
    int rc;
    std::uint16_t data_length;  // what the caller gets
    const char* log;            // the call's own line, if any
  };
  // The limit is 383 even though the packet's data area has 384 bytes. Zero is a valid length and
  // succeeds. FFFF hex has to be read as unsigned 65535, since a signed reading would give -1 and
  // slip under the limit. The last row has an acceptable length but a failure status. The two
  // trailing spaces in the log texts are part of the comparison.
  const Row rows[] = {
      {383, 1, 0, 383, nullptr},
      {0, 1, 0, 0, nullptr},
      {384, 1, -1, 0, "PTP: received wrong packet length: 384  "},
      {0xFFFF, 1, -1, 0, "PTP: received wrong packet length: 65535  "},
      {12, 2, -1, 0, nullptr},
  };
  ASSERT_TRUE(server_.start());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.length);
    server_.clear_rules();
    std::vector<uint8_t> data(383, 0xAB);
    // The reported length goes to bytes 32 and 33 independently of the data at 34, which is 383
    // bytes in each row. That way the packet stays 418 bytes long while claiming any length.
    std::vector<std::pair<std::size_t, std::vector<uint8_t>>> fields = {
        {32, {static_cast<uint8_t>(r.length >> 8), static_cast<uint8_t>(r.length)}}, {34, data}};
    MgmtAnswer a = MgmtAnswer::ok(418, fields);
    a.status = r.status;
    server_.on_any(a);
    logs_.clear();
    std::array<uint8_t, 400> out;
    // The buffer is longer than the largest accepted answer and pre-filled, so the checks below
    // can tell that exactly the reported number of bytes was copied: for 383, the remaining 17
    // must still be EE. On refusal all 400 must be untouched.
    out.fill(0xEE);
    uint16_t length = 0x5555;
    EXPECT_EQ(PTP_getManagementMessage(2, &kClient, 0, 1, out.data(), &length), r.rc);
    // The odd starting value 5555 hex proves that a refused call writes 0 to the length, instead
    // of leaving the caller's variable alone.
    EXPECT_EQ(length, r.data_length);
    std::size_t copied = r.rc == 0 ? r.length : 0;
    EXPECT_EQ(std::count(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(copied), 0xAB),
              static_cast<std::ptrdiff_t>(copied));
    EXPECT_EQ(std::count(out.begin() + static_cast<std::ptrdiff_t>(copied), out.end(), 0xEE),
              static_cast<std::ptrdiff_t>(out.size() - copied));
    std::vector<std::string> expected;
    if (r.log != nullptr) {
      expected.push_back(r.log);
    }
    EXPECT_EQ(logs_.texts(), expected);
  }
}

TEST_F(PtpLibraryTest, PortEnabledWaitsAboutTenSecondsForItsReplyWithoutBlocking) {
  struct Row {
    const char* name;
    MgmtAnswer answer;
    std::int64_t release_at_ms;  // the daemon answers once the caller has slept this long
    int rc;
    int sleeps;
    const char* log;  // logged at LOG_LOCAL4 | LOG_DEBUG
  };
  MgmtAnswer enabled = MgmtAnswer::ok(10, {{8, {1}}});
  // Each wait is one second of fake time, so an answer released at 2500 ms is seen after the third
  // sleep, at 3000. An answer at 8500 is caught by the tenth read, at 9000. One at 9500 arrives
  // during the tenth sleep, and no read follows it, so the call gives up as if there had been no
  // answer.
  const Row rows[] = {
      {"answer after 2.5 s", MgmtAnswer::held(enabled), 2500, 0, 3, nullptr},
      {"answer after 8.5 s", MgmtAnswer::held(enabled), 8500, 0, 9, nullptr},
      // The tenth read comes after 9 s; the sleep after it is the last.
      {"answer after 9.5 s", MgmtAnswer::held(enabled), 9500, -1, 10, "recvPacketNonBlock Count expired,giving up."},
      {"never", MgmtAnswer::held(enabled), 1000000, -1, 10, "recvPacketNonBlock Count expired,giving up."},
      {"closes after 1.5 s", MgmtAnswer::held(MgmtAnswer::close()), 1500, -1, 2, "recvPacketNonBlock Socket went away"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The server is stopped before its rules change and the hold is put back, because the previous
    // row may have released it. Without release(false) the next held answer would go out at once
    // and the sleep counts would be wrong.
    server_.stop();
    server_.clear_rules();
    server_.release(false);
    server_.on_any(r.answer);
    ASSERT_TRUE(server_.start());
    clock_.reset();
    bool released = false;
    // Runs inside the library's own sleep, on the calling thread, so fake time and the daemon's
    // answer advance in step without real delays. The flag makes the release happen once, although
    // later sleeps also pass the threshold.
    clock_.on_sleep([&](std::int64_t slept) {
      if (!released && slept >= r.release_at_ms) {
        released = true;
        // The served count is taken before the release. Read afterwards, it might already include
        // this answer, and the wait would then ask for one more that never comes.
        std::size_t done = server_.served();
        server_.release();
        // Blocks until the server has dealt with the answer, so the next non-blocking read finds
        // it. Without this the outcome would depend on thread timing.
        server_.wait_served(done + 1);
      }
    });
    logs_.clear();
    uint8_t value = 0xEE;
    EXPECT_EQ(PTP_isPTPPortEnabled(2, &value), r.rc);
    // The callback refers to locals of this iteration, so it is removed before they go out of
    // scope.
    clock_.on_sleep(nullptr);
    EXPECT_EQ(clock_.sleeps(), r.sleeps);
    // On a timeout or a closed socket the caller's variable keeps its old value, EE hex.
    EXPECT_EQ(value, r.rc == 0 ? 1 : 0xEE);
    if (r.log != nullptr) {
      std::vector<kit::LogCapture::Line> lines = logs_.lines();
      ASSERT_FALSE(lines.empty());
      // Only the first line is pinned down; others may follow it.
      EXPECT_EQ(lines[0].text, r.log);
      EXPECT_EQ(lines[0].priority, LOG_LOCAL4 | LOG_DEBUG);
    }
  }
}

// pPacket is visible outside the library, so what it holds after a call is part of the behaviour
// under test.
TEST_F(PtpLibraryTest, TheBufferShowsTheLastCallsPacket) {
  ASSERT_TRUE(server_.start());
  ASSERT_EQ(PTP_setTTLValue(2, 64), 0);
  // The request went out as 00 0A 00 01 00 00 00 02 40 00 and the 8-byte reply came back over it.
  EXPECT_EQ(hex_text({pPacket, 10}), "00 0A 00 01 00 01 00 00 40 00");
}

// Two threads calling at once each get their own reply, and each daemon sees only its own
// caller's requests, whole.
TEST_F(PtpLibraryTest, OverlappingCallsNeverMix) {
  constexpr uint32_t kRounds = 200;
  // Port 2 takes the limits the first thread sets; port 3 answers the second thread's get
  // with values drawn from its own counter.
  server_.clear_rules();
  server_.on(21, 1, MgmtAnswer::ok());
  ASSERT_TRUE(server_.start());
  fakes::MgmtServer port3("/tmp/.gmbase3");
  // Atomic because the reply is built while serving a request, not in the test's own loop.
  std::atomic<uint32_t> counter{0};
  MgmtAnswer counted;
  counted.make = [&](std::span<const uint8_t> request) {
    uint32_t n = ++counter;
    // The reply starts as a copy of the 8-byte request, which keeps the command and get fields,
    // and grows to 16 bytes. Status 1 and length 8 are then written over the header, followed by n
    // and n * 3.
    std::vector<uint8_t> reply(request.begin(), request.end());
    reply.resize(16);
    plat::put_be16(reply.data() + 4, 1);
    plat::put_be16(reply.data() + 6, 8);
    plat::put_be32(reply.data() + 8, n);
    plat::put_be32(reply.data() + 12, n * 3);
    return reply;
  };
  port3.on(21, 0, counted);
  ASSERT_TRUE(port3.start());

  // The async policy forces a real second thread. With the default policy the setter could be
  // deferred until get(), and the calls would never overlap.
  auto setter = std::async(std::launch::async, [&] {
    int failures = 0;
    for (uint32_t i = 1; i <= kRounds; ++i) {
      // Failures are counted instead of asserted in the thread and checked once it has finished.
      // The second limit is offset by 1000000, far from the at most 600 that the other port
      // returns, so data from the wrong call stands out.
      failures += PTP_setMaxClientsLimits(2, i, i + 1000000) != 0;
    }
    return failures;
  });
  int mismatches = 0;
  for (uint32_t i = 1; i <= kRounds; ++i) {
    uint32_t clients = 0;
    uint32_t rate = 0;
    // This thread is the only caller on port 3 and waits for each reply, so the daemon's counter
    // must equal i. A lost, repeated or foreign request would put the two out of step for the
    // remaining rounds.
    if (PTP_getMaxClientsLimits(3, &clients, &rate) != 0 || clients != i || rate != i * 3) {
      ++mismatches;
    }
  }
  // Waits for the setter thread to finish, so it must come before the recorded requests are read.
  EXPECT_EQ(setter.get(), 0);
  EXPECT_EQ(mismatches, 0);
  std::vector<std::vector<uint8_t>> sets = server_.requests();
  ASSERT_EQ(sets.size(), kRounds);
  for (uint32_t i = 1; i <= kRounds; ++i) {
    std::vector<uint8_t> expected(16);
    // 00150001 hex writes two header fields at once: command 21 and 1 for set. The next word, 8,
    // covers status 0 and length 8 the same way.
    plat::put_be32(expected.data(), 0x00150001);
    plat::put_be32(expected.data() + 4, 8);
    plat::put_be32(expected.data() + 8, i);
    plat::put_be32(expected.data() + 12, i + 1000000);
    // The setter sends one request at a time, so arrival order equals i and request i is at index
    // i - 1. The first mismatch ends the test instead of printing up to 200 of them.
    ASSERT_EQ(hex_text(sets[i - 1]), hex_text(expected)) << "set " << i;
  }
  // Each get must be the bare 8-byte header; bytes from a 16-byte set leaking in would lengthen or
  // alter it.
  for (const std::vector<uint8_t>& get : port3.requests()) {
    ASSERT_EQ(hex_text(get), "00 15 00 00 00 00 00 00");
  }
  EXPECT_TRUE(logs_.texts().empty());
}

}  // namespace
