// The grandmaster's management requests as libkorv_ptp writes them, decoded into their named
// fields; short payloads fail and leave the fields alone; a whole request keeps zeros past what
// arrived.
#include "ptpgm/mgmt_request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "kit/hex.h"

namespace ptpgm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The client fd00::1 on UDP/IPv6 and its text in the expectations.
constexpr const char* kClientHex = "00 02 00 10 FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01";
// Must match what describe() prints for a ClientRequest: protocol and address length in decimal,
// then the address in hex. A change to either format has to be made in both places.
constexpr const char* kClientText = "client 2/16/FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01";

Bytes hex(const std::string& text) { return kit::hex_bytes(text); }
// The bytes of the text, then zeros up to size.
Bytes padded(const std::string& text, std::size_t size) {
  Bytes b = hex(text);
  // resize also cuts, so size must not be smaller than the number of bytes in the text.
  b.resize(size, 0);
  return b;
}
// No terminating NUL is added; the cases that need one append zero bytes themselves.
Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

std::string describe(const PortAddress& a) {
  // Prints the address field whole and does not cut it to addressLength, so stray bytes past the
  // length would show. The word "client" is left to the callers, which put it in front.
  return std::to_string(a.networkProtocol) + "/" + std::to_string(a.addressLength) + "/" + kit::hex_text(a.address);
}
// std::to_string takes the byte as a number, so 0x80 becomes "128" and not a character.
std::string describe(const ValueRequest& f) { return "value " + std::to_string(f.value); }
std::string describe(const WordRequest& f) { return "value " + std::to_string(f.value); }
std::string describe(const HalfWordRequest& f) { return "value " + std::to_string(f.value); }
std::string describe(const EngineRequest& f) { return "engine " + std::to_string(f.engine); }
std::string describe(const MessageLimitsRequest& f) {
  // The interval keeps its sign in the text: the byte FD has to come out as "-3". Reading it as
  // unsigned would give "253" and fail the comparison.
  return "type " + std::to_string(f.messageType) + " interval " + std::to_string(f.logInterval) + " duration " +
         std::to_string(f.duration);
}
std::string describe(const MulticastIntervalRequest& f) {
  return "type " + std::to_string(f.messageType) + " interval " + std::to_string(f.logInterval);
}
std::string describe(const MaxClientsRequest& f) {
  return "clients " + std::to_string(f.maxClients) + " packets " + std::to_string(f.maxPacketsPerSecond);
}
std::string describe(const CorrectionsRequest& f) {
  return "sync " + std::to_string(f.syncCorrection) + " delayResp " + std::to_string(f.delayRespCorrection);
}
std::string describe(const LeapSecondRequest& f) {
  return "offset " + std::to_string(f.utcOffset) + " valid " + std::to_string(f.utcOffsetValid) + " pending " +
         std::to_string(f.pending);
}
std::string describe(const LoadThresholdRequest& f) {
  return "instance " + std::to_string(f.instance) + " percent " + std::to_string(f.percent);
}
std::string describe(const AccuracyTableRequest& f) {
  std::string out = "holdover";
  // Prints the entries in array order, so a table decoded with two entries swapped gives a
  // different text.
  for (std::uint32_t s : f.table.holdoverSeconds) {
    out += " " + std::to_string(s);
  }
  return out;
}
std::string describe(const OverrideParamsRequest& f) {
  const ClockOverrideParams& p = f.params;
  // The two traceable flags are printed with no space between them, frequency first: "traceable
  // 10" means frequency 1 and time 0. The case with 01 00 at that place therefore also catches the
  // two flags being swapped.
  return "class " + std::to_string(p.clockClass) + " accuracy " + std::to_string(p.clockAccuracy) + " variance " +
         std::to_string(p.offsetScaledLogVariance) + " source " + std::to_string(p.timeSource) + " traceable " +
         std::to_string(p.frequencyTraceable) + std::to_string(p.timeTraceable) + " ptp " +
         std::to_string(p.ptpTimescale) + " utcValid " + std::to_string(p.currentUtcOffsetValid) + " slot " +
         std::to_string(f.slot);
}
std::string describe(const OverrideStatesRequest& f) { return "enable " + kit::hex_text(f.enable); }
std::string describe(const MessageIntervalRequest& f) {
  return "type " + std::to_string(f.messageType) + " interval " + std::to_string(f.logInterval) + " duration " +
         std::to_string(f.duration) + " client " + describe(f.client);
}
std::string describe(const AddClientRequest& f) {
  return "id " + kit::hex_text(f.clockIdentity) + " client " + describe(f.client) + " vlan " + std::to_string(f.vlan);
}
std::string describe(const ClientMessageRequest& f) {
  return "type " + std::to_string(f.messageType) + " client " + describe(f.client);
}
std::string describe(const ClientRequest& f) { return "client " + describe(f.client); }
std::string describe(const ClockIdRequest& f) { return "id " + kit::hex_text(f.clockIdentity); }
std::string describe(const StateFileRequest& f) { return "path " + f.path; }
// The overloads for the acceptable master, slave upgrade and management requests start with this
// text, which is why their expectations all begin with the same string.
std::string describe(const ClientTarget& f) {
  return "client " + describe(f.target) + " vlan " + std::to_string(f.vlan);
}
std::string describe(const AccMasterRequest& f) { return describe(f.to) + " table " + kit::hex_text(f.table); }
std::string describe(const SlaveUpgradeRequest& f) { return describe(f.to) + " command " + f.command; }
std::string describe(const ManagementGetRequest& f) {
  return describe(f.to) + " managementId " + std::to_string(f.managementId);
}

// The decoded fields as text, or "short" when the decode refused the payload; a refused decode
// must leave the fields as they were.
template <class Fields>
std::function<std::string(std::span<const std::uint8_t>)> decodes(bool (*decode)(std::span<const std::uint8_t>,
                                                                                 Fields&)) {
  // Fields is deduced from the decoder's signature, which also picks the describe() overload. The
  // returned function hides that type, so decoders of different requests fit in one table.
  return [decode](std::span<const std::uint8_t> in) {
    Fields f{};
    if (!decode(in, f)) {
      // f started out value-initialised, so comparing its text with that of a fresh value shows
      // whether a failed decode wrote anything. The check is non-fatal: "short" is still returned
      // and the calling test goes on to its own comparison.
      EXPECT_EQ(describe(f), describe(Fields{})) << "a refused payload changed the fields";
      return std::string("short");
    }
    return describe(f);
  };
}

// One request layout, used by two tests: the whole payload must decode to the expected text, and a
// payload cut below layoutSize must be refused.
struct LayoutCase {
  const char* name;
  Bytes payload;
  std::function<std::string(std::span<const std::uint8_t>)> decode;
  // The exact text describe() gives for the decoded fields, so a new field in describe() needs its
  // value here too.
  std::string fields;
  // Bytes the layout needs at least: one fewer is refused.
  std::size_t layoutSize;
};

std::vector<LayoutCase> layoutCases() {
  const Bytes client = hex(kClientHex);
  // The client address followed by VLAN 00 64, which is 100 in the expected text below. Requests
  // sent on to a client start with these bytes.
  const Bytes target = join({client, hex("00 64")});
  const std::string to = std::string(kClientText) + " vlan 100";
  Bytes table = hex("00 02 00 01");
  table.insert(table.end(), client.begin(), client.end());
  table.push_back(0x80);
  // The decoder copies the table as raw bytes, so what matters here is the exact length. A table
  // one byte shorter would be refused.
  table.resize(PTP2_ACC_MASTER_TABLE_LENGTH, 0);
  // The size in each case is the least the decoder accepts, not the payload's length. Text
  // requests count only the part before the text, and the management request carries two bytes
  // more than its layout. The VLAN 20 64 in the add client case is expected as 8292, which shows
  // that all 16 bits are kept and not just the lower twelve. A new decoder needs a describe()
  // overload before it can be listed here.
  return {
      {"priority 1 SET", hex("80"), decodes(decode_value_request), "value 128", kValueRequestSize},
      {"leap event -1", hex("FF FF FF FF"), decodes(decode_word_request), "value 4294967295", kWordRequestSize},
      {"client by index", hex("00 00 00 07"), decodes(decode_word_request), "value 7", kWordRequestSize},
      {"reflector timeout SET", hex("01 2C"), decodes(decode_half_word_request), "value 300", kHalfWordRequestSize},
      {"port redundancy", hex("00 01"), decodes(decode_engine_request), "engine 1", kEngineRequestSize},
      {"message limits SET", hex("0B FD 00 00 01 2C"), decodes(decode_message_limits_request),
       "type 11 interval -3 duration 300", kMessageLimitsRequestSize},
      {"multicast interval", hex("00 FC"), decodes(decode_multicast_interval_request), "type 0 interval -4",
       kMulticastIntervalRequestSize},
      {"max clients SET", hex("00 00 03 E8 00 00 27 10"), decodes(decode_max_clients_request),
       "clients 1000 packets 10000", kMaxClientsRequestSize},
      {"corrections", hex("00 00 00 64 FF FF FF 38"), decodes(decode_corrections_request), "sync 100 delayResp -200",
       kCorrectionsRequestSize},
      {"leap second", hex("00 25 01 FF"), decodes(decode_leap_second_request), "offset 37 valid 1 pending -1",
       kLeapSecondRequestSize},
      {"load threshold", hex("00 02 50"), decodes(decode_load_threshold_request), "instance 2 percent 80",
       kLoadThresholdRequestSize},
      {"accuracy table",
       hex("00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 06 00 00 00 07 00 00 00 08"
           " 00 01 51 80"),
       decodes(decode_accuracy_table_request), "holdover 1 2 3 4 5 6 7 8 86400", kAccuracyTableRequestSize},
      {"override slot SET", hex("06 21 4E 5D A0 01 00 01 01 03"), decodes(decode_override_params_request),
       "class 6 accuracy 33 variance 20061 source 160 traceable 10 ptp 1 utcValid 1 slot 3",
       kOverrideParamsRequestSize},
      {"override slot GET", hex("00 00 00 00 00 00 00 00 00 05"), decodes(decode_override_params_request),
       "class 0 accuracy 0 variance 0 source 0 traceable 00 ptp 0 utcValid 0 slot 5", kOverrideParamsRequestSize},
      {"override states", hex("01 00 01 00 00 01"), decodes(decode_override_states_request), "enable 01 00 01 00 00 01",
       kOverrideStatesRequestSize},
      {"message interval", join({hex("0B 01 00 00 0E 10"), client}), decodes(decode_message_interval_request),
       "type 11 interval 1 duration 3600 " + std::string(kClientText), kMessageIntervalRequestSize},
      {"add client", join({hex("00 1B 19 FF FE 00 00 01"), client, hex("20 64")}), decodes(decode_add_client_request),
       "id 00 1B 19 FF FE 00 00 01 " + std::string(kClientText) + " vlan 8292", kAddClientRequestSize},
      {"cancel message", join({hex("09 00"), client}), decodes(decode_client_message_request),
       "type 9 " + std::string(kClientText), kClientMessageRequestSize},
      {"remove client", join({hex("00 00"), client}), decodes(decode_client_message_request),
       "type 0 " + std::string(kClientText), kClientMessageRequestSize},
      {"client info", client, decodes(decode_client_request), kClientText, kClientRequestSize},
      {"deactivate", hex("00 1B 19 FF FE 00 00 02"), decodes(decode_clock_id_request), "id 00 1B 19 FF FE 00 00 02",
       kClockIdRequestSize},
      // The library writes the path NUL-padded in a 127-byte field.
      {"state file", join({hex("00 00"), textBytes("/tmp/.ptp1_state_xfer"), Bytes(106, 0)}),
       decodes(decode_state_file_request), "path /tmp/.ptp1_state_xfer", kStateFileTextOffset},
      {"state file to the end", join({hex("00 00"), textBytes("/tmp/x")}), decodes(decode_state_file_request),
       "path /tmp/x", kStateFileTextOffset},
      {"slave reset", target, decodes(decode_client_target), to, kClientTargetSize},
      {"acceptable masters", join({target, table}), decodes(decode_acc_master_request),
       to + " table " + kit::hex_text(table), kAccMasterRequestSize},
      {"slave upgrade", join({target, textBytes("upgrade 1"), Bytes(1, 0)}), decodes(decode_slave_upgrade_request),
       to + " command upgrade 1", kClientTargetSize},
      {"slave upgrade over 254 bytes", join({target, Bytes(300, 'a')}), decodes(decode_slave_upgrade_request),
       to + " command " + std::string(kUpgradeCommandMax, 'a'), kClientTargetSize},
      {"management request", join({target, hex("20 00 00 00")}), decodes(decode_management_get_request),
       to + " managementId 8192", kManagementGetRequestSize},
  };
}

TEST(MgmtRequestLayouts, RealRequestsDecodeToTheirFields) {
  for (const LayoutCase& c : layoutCases()) {
    SCOPED_TRACE(c.name);
    // Comparing texts checks all the printed fields at once, and a failure shows the decoded
    // values beside the expected ones.
    EXPECT_EQ(c.decode(c.payload), c.fields);
  }
}

TEST(MgmtRequestLayouts, APayloadShorterThanItsLayoutIsRefused) {
  for (const LayoutCase& c : layoutCases()) {
    SCOPED_TRACE(c.name);
    // One byte less than the minimum makes the last required read fail after the earlier ones have
    // worked. With seven bytes of a max clients request the first number is read and the second is
    // not, and decodes() then checks that the first was not handed out. first() needs a payload of
    // at least layoutSize - 1 bytes, so a case must not state a size beyond that.
    EXPECT_EQ(c.decode(std::span<const std::uint8_t>(c.payload).first(c.layoutSize - 1)), "short");
    // An empty payload must be refused even where the text may have any length, because the bytes
    // before the text are still required.
    EXPECT_EQ(c.decode({}), "short");
  }
}

TEST(MgmtRequestDecode, KeepsTheHeaderAndThePayloadWithZerosPastWhatArrived) {
  struct Case {
    const char* name;
    Bytes packet;
    mgmt::MgmtHeader header;
    // The payload bytes that really arrive, which may differ from the length in the header.
    std::size_t payloadReceived;
  };
  // The header values are id, action, status and length as numbers: 00 0E is 14 and 01 9A is 410.
  // In the third case the header announces 6 bytes but only one follows, so 1 is expected. The
  // last packet is five bytes too long, and the count must stop at kMgmtPayloadMax.
  const Case cases[] = {
      {"message limits SET", hex("00 0E 00 01 00 00 00 06 0B FD 00 00 01 2C"), {14, 1, 0, 6}, 6},
      {"header only", hex("00 06 00 00 00 00 00 00"), {6, 0, 0, 0}, 0},
      {"message limits GET: the type only", hex("00 0E 00 00 00 00 00 06 0B"), {14, 0, 0, 6}, 1},
      {"longer than a packet",
       padded("00 28 00 00 00 00 01 9A 00 02", kMgmtPacketMax + 5),
       {40, 0, 0, 410},
       kMgmtPayloadMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MgmtRequest q;
    q.payload.fill(0xA5);  // what an earlier request left
    // A refused packet ends the test here, since the checks below would only compare the filler.
    ASSERT_TRUE(decode_mgmt_request(c.packet, q));
    EXPECT_EQ(q.header.id, c.header.id);
    EXPECT_EQ(q.header.action, c.header.action);
    EXPECT_EQ(q.header.status, c.header.status);
    EXPECT_EQ(q.header.payload_length, c.header.payload_length);
    EXPECT_EQ(q.payloadReceived, c.payloadReceived);
    // Takes the expected bytes from the packet itself, up to the count the case states. That count
    // must not exceed the bytes after the header, or the range would run past the end of the
    // packet.
    Bytes expected(c.packet.begin() + mgmt::kHeaderSize, c.packet.begin() + mgmt::kHeaderSize + c.payloadReceived);
    // Zeros are expected up to the full array, so a filler byte that survives behind the received
    // bytes makes the comparison fail.
    expected.resize(kMgmtPayloadMax, 0);
    EXPECT_EQ(kit::hex_text(q.payload), kit::hex_text(expected));
  }
}

TEST(MgmtRequestDecode, AFieldTheRequestDidNotCarryReadsZero) {
  MgmtRequest q;
  // Nine bytes: the header and a message type, with the interval and the duration left out.
  ASSERT_TRUE(decode_mgmt_request(hex("00 0E 00 00 00 00 00 06 0B"), q));
  MessageLimitsRequest f;
  // The whole payload array is passed, not just the one byte that arrived. With that byte alone
  // the decoder would refuse the request; with the zeros behind it, the six bytes it needs are
  // there and the missing fields read as 0.
  ASSERT_TRUE(decode_message_limits_request(q.payload, f));
  EXPECT_EQ(describe(f), "type 11 interval 0 duration 0");
  // The packet's action is 0, the value of a GET.
  EXPECT_FALSE(q.isSet());
}

TEST(MgmtRequestDecode, FewerThanTheHeaderBytesIsRefusedAndLeavesTheRequestAlone) {
  // No bytes at all, two bytes, and seven, which is one short of the eight-byte header.
  for (const Bytes& packet : {Bytes{}, hex("00 0E"), hex("00 0E 00 01 00 00 00")}) {
    MgmtRequest q;
    // These values could not come from the packets, whose id bytes are absent or read 14. Finding
    // them unchanged after the call shows that the refusal came before anything was written to the
    // request.
    q.header.id = 77;
    q.payload.fill(0xA5);
    EXPECT_FALSE(decode_mgmt_request(packet, q));
    EXPECT_EQ(q.header.id, 77);
    EXPECT_EQ(q.payload[0], 0xA5);
  }
}

}  // namespace
}  // namespace ptpgm
