/*
 * Checks the framing layer in both directions: bodies encoded to exact wire bytes, and byte
 * streams turned back into stored frames. feed() gives a stream to a new link, empties its receive
 * ring and collects frames, counters and logged error cases in an Outcome for the table test to
 * compare. That test runs its streams twice, whole and byte by byte. The last two tests push the
 * error log and the block pool past their limits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enginelink/crc16.h"
#include "enginelink/frame.h"
#include "enginelink/link.h"
#include "enginelink/runtime.h"
#include "enginelink/serial.h"
#include "kit/hex.h"

namespace enginelink {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The buffer starts at the largest wire size and is cut to the size the encoder returns, so a
// refused body, size 0, comes back as an empty vector.
Bytes encode(const Bytes& body) {
  Bytes wire(kMaxWireFrame);
  wire.resize(EncodeEngineLinkFrame(body, wire));
  return wire;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

std::string hex(const Bytes& b) {
  std::string s;
  // Two hex digits, a space and the terminator fill the four bytes exactly.
  char t[4];
  for (std::uint8_t x : b) {
    std::snprintf(t, sizeof(t), "%02x ", x);
    s += t;
  }
  if (!s.empty()) {
    s.pop_back();
  }
  return s;
}

TEST(Crc16, XmodemCheckValueAndSelfCheck) {
  CCRC16 crc;
  for (char c : std::string("123456789")) {
    crc.Update(static_cast<std::uint8_t>(c));
  }
  EXPECT_EQ(crc.crc, 0x31C3);
  // The CRC goes in high byte first; in the other order the remainder would not come out as 0.
  crc.Update(0x31);
  crc.Update(0xC3);
  EXPECT_EQ(crc.crc, 0) << "a buffer followed by its CRC checks to 0";
}

TEST(FrameEncode, GoldenBytes) {
  struct Case {
    Bytes body;
    const char* wire;
  };
  // One flag opens a frame and two close it, with the CRC just before them. An escaped byte is
  // sent as 7D and then the byte with bit 0x20 flipped: 7E becomes 7D 5E, and 7D becomes 7D 5D.
  const Case cases[] = {
      // A data frame whose payload holds both special bytes: each goes out escaped.
      {{0x92, 0x40, 0x00, 0x03, 0x7E, 0x7D, 0x41}, "7e 92 40 00 03 7d 5e 7d 5d 41 e8 44 7e 7e"},
      {{0xC9, 0x22}, "7e c9 22 a8 ec 7e 7e"},
      {{0xD3, 0x20, 0x00, 0x00}, "7e d3 20 00 00 b5 19 7e 7e"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(encode(c.body)), c.wire);
  }
  Bytes out(kMaxWireFrame);
  EXPECT_EQ(EncodeEngineLinkFrame(Bytes{0x80}, out), 0u) << "a body of one byte is never sent";
  EXPECT_EQ(EncodeEngineLinkFrame(Bytes(1055, 0x7E), out), 0u) << "nor one longer than 1054";
  // One opening flag, 2108 bytes of escaped body, two CRC bytes that need no escape here and two
  // closing flags make 2113.
  EXPECT_EQ(EncodeEngineLinkFrame(Bytes(1054, 0x7E), out), 1 + 2 * 1054 + 2 + 2u) << "every body byte escaped";
}

// What a link made of a byte stream: the stored frames and the frame side's counters.
struct Outcome {
  std::vector<Bytes> frames;
  int frameErrors = 0;
  int crcErrors = 0;
  int receivedFrames = 0;
  std::vector<int> errorCases;  // oldest first
  int results = 0;              // the sum of ReceiveBytes' positive results
  int errorResults = 0;         // how many calls returned -1

  bool operator==(const Outcome&) const = default;
};

Outcome feed(const Bytes& stream, bool byteByByte) {
  Runtime runtime;
  CSerialPtp port("/dev/ttyS1");  // never opened
  // ReceiveBytes stores frames but sends no answer, so neither a manager nor an open port is
  // needed.
  CSPtpLink link(runtime, nullptr, &port);
  Outcome o;
  auto account = [&](int r) {
    if (r > 0) {
      o.results += r;
    } else if (r < 0) {
      ++o.errorResults;
    }
  };
  if (byteByByte) {
    for (std::uint8_t b : stream) {
      account(link.ReceiveBytes(&b, 1));
    }
  } else {
    account(link.ReceiveBytes(stream.data(), static_cast<int>(stream.size())));
  }
  // A block taken from the ring belongs to the caller, so it is copied and then released to the
  // pool.
  while (CMemBlock* block = link.TakeReceived()) {
    o.frames.emplace_back(block->Data(), block->Data() + block->Length());
    block->Release();
  }
  const FrameReceiver& rx = link.Receiver();
  o.frameErrors = rx.frameErrors;
  o.crcErrors = rx.crcErrors;
  o.receivedFrames = rx.receivedFrames;
  // Case 0 marks a slot not yet written. Reading from slot 0 gives the oldest first as long as a
  // stream makes at most 22 errors; after that the log wraps.
  for (const auto& e : rx.errorLog) {
    if (e.errorCase != 0) {
      o.errorCases.push_back(e.errorCase);
    }
  }
  return o;
}

TEST(FrameReceive, StreamsGiveFramesCountersAndErrorCases) {
  const Bytes data = {0x92, 0x40, 0x00, 0x03, 0x7E, 0x7D, 0x41};
  const Bytes ack = {0xD3, 0x20};
  Bytes badCrc = encode(data);
  // The wire ends in e8 44 7e 7e, so this turns 44 into 45. That is not a special byte, so the
  // framing stays intact and the CRC check alone fails.
  badCrc[badCrc.size() - 3] ^= 0x01;  // the CRC's low byte
  // The length field 0x041A is 1050: the 1054 bytes of the body less the 4 of the header.
  Bytes longBody = {0x92, 0x40, 0x04, 0x1A};
  longBody.resize(1054, 0x7E);  // the largest body, every payload byte escaped on the wire
  // The largest body and its CRC take 1056 bytes, so 1057 is the first size that is too long.
  const Bytes overflow = cat({{0x7E}, Bytes(1057, 0x11), {0x7E}});

  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Bytes> frames;
    int frameErrors;
    int crcErrors;
    std::vector<int> errorCases;
  };
  // A bad CRC counts in both counters. A wrong length field is found later, when the frame is
  // stored: it is logged as case 3 and counted in neither.
  const Case cases[] = {
      {"escaped bytes come back unchanged", encode(data), {data}, 0, 0, {}},
      {"repeated flags between frames are quiet",
       cat({{0x7E, 0x7E, 0x7E}, encode(data), {0x7E, 0x7E, 0x7E}, encode(data)}),
       {data, data},
       0,
       0,
       {}},
      {"3-byte frame", {0x7E, 0x92, 0x40, 0x00, 0x7E}, {}, 1, 0, {1}},
      {"bad CRC", badCrc, {}, 1, 1, {2}},
      {"7D 41 drops the rest of its frame",
       cat({{0x7E, 0x92, 0x7D, 0x41, 0x40, 0x00}, encode(data)}),
       {data},
       1,
       0,
       {5}},
      {"7D 7D", cat({{0x7E, 0x92, 0x7D, 0x7D, 0x40}, encode(data)}), {data}, 1, 0, {4}},
      {"length field disagrees with the size", encode({0x92, 0x40, 0x00, 0x05, 1, 2, 3}), {}, 0, 0, {3}},
      {"1057 bytes overflow the buffer", cat({overflow, encode(data)}), {data}, 1, 0, {6}},
      {"4-byte supervisory frame", encode(ack), {{0xD3, 0x20, 0x00, 0x00}}, 0, 0, {}},
      {"6-byte supervisory frame", encode({0xD3, 0x20, 0x00, 0x00}), {{0xD3, 0x20, 0x00, 0x00}}, 0, 0, {}},
      {"largest body", encode(longBody), {longBody}, 0, 0, {}},
      {"bytes before the first flag are ignored",
       cat({{0x01, 0x7D, 0x02}, encode(ack)}),
       {{0xD3, 0x20, 0, 0}},
       0,
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome whole = feed(c.stream, false);
    EXPECT_EQ(whole.frames, c.frames);
    EXPECT_EQ(whole.frameErrors, c.frameErrors);
    EXPECT_EQ(whole.crcErrors, c.crcErrors);
    EXPECT_EQ(whole.errorCases, c.errorCases);
    EXPECT_EQ(whole.receivedFrames, static_cast<int>(c.frames.size()));
    EXPECT_EQ(whole.results, static_cast<int>(c.frames.size()));
    // A call returns -1 for errors when it stored no frame; one good frame in the same call hides
    // them.
    EXPECT_EQ(whole.errorResults, c.frames.empty() && c.frameErrors > 0 ? 1 : 0);

    // An open frame or a pending escape must survive from one call to the next for the single
    // bytes to give the same outcome.
    const Outcome bytes = feed(c.stream, true);
    EXPECT_EQ(bytes.frames, whole.frames);
    EXPECT_EQ(bytes.frameErrors, whole.frameErrors);
    EXPECT_EQ(bytes.crcErrors, whole.crcErrors);
    EXPECT_EQ(bytes.errorCases, whole.errorCases);
    EXPECT_EQ(bytes.results, whole.results);
    EXPECT_EQ(bytes.errorResults, c.frameErrors) << "one byte at a time, each error is its own call";
  }
}

TEST(FrameReceive, ErrorLogKeepsTheNewest22) {
  Bytes stream;
  for (int i = 0; i < 25; ++i) {
    // Each flag closes the frame before it and opens the next one.
    stream.push_back(0x7E);
    stream.insert(stream.end(), static_cast<std::size_t>(i % 3 + 1), 0x11);  // 1 to 3 bytes: case 1
  }
  stream.push_back(0x7E);
  Runtime runtime;
  CSPtpLink link(runtime, nullptr, nullptr);
  EXPECT_EQ(link.ReceiveBytes(stream.data(), static_cast<int>(stream.size())), -1);
  const FrameReceiver& rx = link.Receiver();
  EXPECT_EQ(rx.frameErrors, 25);
  // With 25 errors in 22 slots the next write goes to slot 25 % 22 = 3, which holds the oldest
  // error kept.
  EXPECT_EQ(rx.errorLogIndex, 3);
  for (int k = 0; k < FrameReceiver::kErrorLogEntries; ++k) {
    // With k = 0 this is error 3 in slot 3, and with k = 21 it is error 24 in slot 24 % 22 = 2.
    const int error = 25 - FrameReceiver::kErrorLogEntries + k;  // the errors kept, oldest first
    const auto& e = rx.errorLog[(3 + k) % FrameReceiver::kErrorLogEntries];
    EXPECT_EQ(e.errorCase, 1);
    EXPECT_EQ(e.length, error % 3 + 1) << k;
  }
}

TEST(FrameReceive, AnExhaustedPoolDropsTheFrame) {
  Runtime runtime;
  CSPtpLink link(runtime, nullptr, nullptr);
  const Bytes wire = encode({0xD3, 0x20});
  // The pool has 100 + 10 + 6 = 116 blocks. A short frame takes a larger block once the small ones
  // are gone, so the last 4 of the 120 frames find none.
  for (int i = 0; i < 120; ++i) {
    link.ReceiveBytes(wire.data(), static_cast<int>(wire.size()));
  }
  EXPECT_EQ(link.Receiver().receivedFrames, 116) << "every block of the pool holds a frame";
  EXPECT_EQ(link.Receiver().oomDropped, 4);
  // A frame dropped for want of a block is logged as case 3, like a wrong length. The four drops
  // fill slots 0 to 3.
  EXPECT_EQ(link.Receiver().errorLog[3].errorCase, 3);
  EXPECT_EQ(link.Receiver().frameErrors, 0);
  while (CMemBlock* b = link.TakeReceived()) {
    b->Release();
  }
  EXPECT_EQ(link.ReceiveBytes(wire.data(), static_cast<int>(wire.size())), 1) << "released blocks are used again";
}

}  // namespace
}  // namespace enginelink
