/*
 * Checks the record codecs against fixed byte strings. golden() ties a value, its expected hex
 * text and its encode and decode functions into closures that hide the record type, so records()
 * can return different records in one list. Two tests walk that list: one compares bytes in both
 * directions, the other cuts the input short. A last test gives the client record encoder too
 * little room.
 */
#include "korv_ptp_records_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kit/hex.h"
#include "port_address_for_test.h"

namespace {

using kit::hex_bytes;
using kit::hex_text;
using namespace ptp_records;

// One record kind: a value, its exact bytes, and its encode and decode.
struct Golden {
  const char* name;
  std::size_t size;
  // Compared as text with what hex_text returns, so spacing and letter case must match its output
  // exactly.
  std::string bytes;
  // Encodes the value; decodes into a fresh record and encodes that again ("" when the decode
  // failed); decodes into a record of 0xEE bytes and says whether it was left as it was.
  std::function<std::string()> encode;
  std::function<std::string(const std::vector<std::uint8_t>&)> decode_encode;
  std::function<bool(const std::vector<std::uint8_t>&)> decode_leaves_untouched;
};

// The closures outlive this call, so they capture the value and both function pointers by copy.
template <class Record>
Golden golden(const char* name, std::size_t size, std::string bytes, Record value,
              void (*enc)(const Record&, plat::BeWriter&), bool (*dec)(plat::BeReader&, Record&)) {
  auto encode_one = [enc](const Record& r) {
    // Scratch space well above the largest record listed here, the 80 bytes of PtpEngineCounters.
    std::vector<std::uint8_t> out(512);
    plat::BeWriter w(out);
    enc(r, w);
    // The marker can equal no hex text, so an overflow shows up as a mismatch.
    return w.ok() ? hex_text(w.written()) : std::string("<overflow>");
  };
  return Golden{
      name,
      size,
      std::move(bytes),
      [=] { return encode_one(value); },
      [=](const std::vector<std::uint8_t>& in) {
        plat::BeReader r(in);
        Record back{};
        return dec(r, back) ? encode_one(back) : std::string();
      },
      [=](const std::vector<std::uint8_t>& in) {
        Record back;
        // None of the golden strings contains the byte EE, so a field stored before the decode
        // gave up changes the pattern.
        std::memset(&back, 0xEE, sizeof back);
        Record before = back;
        plat::BeReader r(in);
        return !dec(r, back) && std::memcmp(&back, &before, sizeof back) == 0;
      },
  };
}

std::vector<Golden> records() {
  PtpClientRecord client{};
  client.address = ipv4("10.1.2.3");
  const std::uint8_t id[8] = {0x00, 0x1B, 0x19, 0xFF, 0xFE, 0x00, 0x00, 0x01};
  std::memcpy(client.clockIdentity, id, sizeof id);
  // Every field its own value, so that two fields swapped show.
  client.vlanTag = 100;
  client.isStatic = 1;
  client.isPaused = 2;
  client.announceGranted = 3;
  client.syncGranted = 4;
  client.delayRespGranted = 5;
  client.reserved35 = 0x35;
  client.announceLogInterval = 1;
  // Negative intervals travel as one two's complement byte: -4 becomes FC and -3 becomes FD.
  client.syncLogInterval = -4;
  client.delayRespLogInterval = -3;
  client.reserved39 = 0x39;
  client.announceDuration = 300;
  client.syncDuration = 301;
  client.delayRespDuration = 60;
  client.reserved52 = 0x52525252;

  AcceptableMasterTable masters{};
  // Only one entry counts as in use, yet the expected bytes hold both: 4 bytes of sizes plus 2
  // entries of 21 bytes.
  masters.maxTableSize = 2;
  masters.actualTableSize = 1;
  masters.entries[0] = {ipv4("10.0.0.9"), 0x7F};
  masters.entries[1] = {ipv4("10.0.0.10"), 0x80};

  // Filled by position, so the values follow the declaration order of the fields. The negative
  // ones show sign handling: -8 becomes FF FF FF F8.
  PtpEngineCounters counters{1, 2, 3, 4, 5, 6, 7, -8, 9, 10, -11, 12, 13, 14, 15, 16, 17, 18, 19, 1234};

  return {
      golden("PortAddress", kPortAddressSize, "00 01 00 08 31 30 2E 31 2E 32 2E 33 00 00 00 00 00 00 00 00",
             ipv4("10.1.2.3"), encode_port_address, decode_port_address),
      golden("PtpClientRecord", kClientRecordSize,
             "00 01 00 08 31 30 2E 31 2E 32 2E 33 00 00 00 00 00 00 00 00 00 1B 19 FF FE 00 00 01 00 64 "
             "01 02 03 04 05 35 01 FC FD 39 00 00 01 2C 00 00 01 2D 00 00 00 3C 52 52 52 52",
             client, encode_client_record, decode_client_record),
      golden("ClockOverrideParams", kClockOverrideSize, "06 21 4E 5D 20 01 01 00 01",
             ClockOverrideParams{6, 0x21, 0x4E5D, 0x20, 1, 1, 0, 1}, encode_clock_override, decode_clock_override),
      golden("AcceptableMasterTable", kAcceptableMasterTableSize,
             "00 02 00 01 00 01 00 08 31 30 2E 30 2E 30 2E 39 00 00 00 00 00 00 00 00 7F "
             "00 01 00 09 31 30 2E 30 2E 30 2E 31 30 00 00 00 00 00 00 00 80",
             masters, encode_acceptable_masters, decode_acceptable_masters),
      golden("CustomAccuracyTable", kAccuracyTableSize,
             "00 00 00 05 00 00 00 0A 00 00 00 0F 00 00 00 14 00 00 00 19 00 00 00 1E 00 00 00 23 00 00 00 28 "
             "00 00 00 2D",
             CustomAccuracyTable{{5, 10, 15, 20, 25, 30, 35, 40, 45}}, encode_accuracy_table, decode_accuracy_table),
      golden("PtpEngineCounters", kEngineCountersSize,
             "00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 06 00 00 00 07 FF FF FF F8 "
             "00 00 00 09 00 00 00 0A FF FF FF F5 00 00 00 0C 00 00 00 0D 00 00 00 0E 00 00 00 0F 00 00 00 10 "
             "00 00 00 11 00 00 00 12 00 00 00 13 00 00 04 D2",
             counters, encode_engine_counters, decode_engine_counters),
  };
}

TEST(PtpRecordsCodec, GoldenBytesBothWays) {
  for (const Golden& g : records()) {
    SCOPED_TRACE(g.name);
    const std::vector<std::uint8_t> bytes = hex_bytes(g.bytes);
    // A wrong length ends the whole test here, while the checks below let the remaining records
    // run.
    ASSERT_EQ(bytes.size(), g.size);
    EXPECT_EQ(g.encode(), g.bytes);
    // Comparing re-encoded bytes needs no equality operator on the records; a failed decode gives
    // an empty string and so differs.
    EXPECT_EQ(g.decode_encode(bytes), g.bytes);
  }
}

TEST(PtpRecordsCodec, ShortInputLeavesTheRecordUntouched) {
  for (const Golden& g : records()) {
    SCOPED_TRACE(g.name);
    std::vector<std::uint8_t> bytes = hex_bytes(g.bytes);
    // With just the last byte missing, every field before the final one can still be read, which
    // exposes a decode that stores fields as it goes.
    bytes.pop_back();
    EXPECT_TRUE(g.decode_leaves_untouched(bytes));
  }
}

// A record written where it does not fit fails the writer instead of running past the buffer.
TEST(PtpRecordsCodec, EncodeIntoAShortBufferFails) {
  // One byte less than the record needs, so only the end of the encoding fails to fit.
  std::vector<std::uint8_t> out(kClientRecordSize - 1, 0xEE);
  plat::BeWriter w(out);
  encode_client_record(PtpClientRecord{}, w);
  EXPECT_FALSE(w.ok());
}

}  // namespace
