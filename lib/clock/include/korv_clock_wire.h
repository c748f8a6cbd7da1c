// The time-of-day daemon's service socket on the wire: the layout of each message and reply,
// and its encode and decode through the platform codec. Multi-byte fields are big-endian.
// libkorv_clock writes the messages and reads the replies; the daemon (and its test stand-in)
// does the reverse.
//
// Messages (the command, the message's length in bytes, then its arguments):
//   query        {command, 2}                                   get source, get time, get leap,
//                                                               get correction, time sync, get holdover
//   byte pair    {command, 4, a, b}                             set source, leap from user,
//                                                               auto timescale, forward leap
//   correction   {8, 8, correction (signed), source, leap time (4)}
//
// Between the daemon and the management card's clock daemon (daemon id 7 on both cards):
//   sync request    {100, 6, 0 (4)}                             to the management card
//   update request  {103, 2}                                    to the management card
//   sync window     {101, 2}, update done {104, 2}              from the management card
//   imc correction  {102, 8, correction (signed), source, leap GPS second (4)}
//   forward leap    {105, 4, GPS-UTC offset, valid}             (a byte pair)
//
// Replies (the command, a length byte the client does not look at, then the values):
//   source       4 bytes: 2 source, 3 zero
//   time         8 bytes: 2 seconds since 1970 (4), 6 valid, 7 zero (the length byte is 8 from
//                the daemon, 12 from its test stand-in; the client does not look at it)
//   leap         4 bytes: 2 leap seconds, 3 valid
//   correction   8 bytes: 2 correction (signed), 3 zero, 4 event time (4)
//   holdover     6 bytes: 2 holdover time (4)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/codec.h"

namespace todd_wire {

enum Command : std::uint8_t {
  kGetTodSource = 0,
  kSetTodSource = 1,
  kGetSysTime = 2,
  kGetLeapSec = 5,
  kSetLeapSecFromUser = 6,
  kGetLeapSecCorr = 7,
  kSetLeapSecCorr = 8,
  kReqTimeSync = 9,
  kAutoTimescale = 10,
  kGetHoldoverTime = 11,
  kImcTimeSync = 100,
  kSyncWindowOpen = 101,
  kImcLeapSecCorr = 102,
  kUpdateConfig = 103,
  kUpdateConfigDone = 104,
  kForwardLeapSec = 105,
};

inline constexpr std::size_t kQuerySize = 2;
inline constexpr std::size_t kBytePairSize = 4;
inline constexpr std::size_t kCorrectionSize = 8;
inline constexpr std::size_t kSourceReplySize = 4;
inline constexpr std::size_t kTimeReplySize = 8;
inline constexpr std::size_t kLeapReplySize = 4;
inline constexpr std::size_t kCorrectionReplySize = 8;
inline constexpr std::size_t kHoldoverReplySize = 6;
inline constexpr std::size_t kMaxReplySize = 8;
inline constexpr std::uint8_t kTimeReplyLengthByte = 12;
inline constexpr std::size_t kImcSyncRequestSize = 6;

struct LeapCorrection {
  std::int8_t correction = 0;
  std::uint8_t source = 0;
  std::uint32_t leap_time = 0;
};

struct TimeReply {
  std::uint32_t seconds = 0;
  std::uint8_t valid = 0;
};

struct LeapReply {
  std::uint8_t leap_sec = 0;
  std::uint8_t valid = 0;
};

struct CorrectionReply {
  std::int8_t correction = 0;
  std::uint32_t leap_time = 0;
};

// Each encode writes the whole message at the start of out and returns its size, or 0 when it
// does not fit.
inline std::size_t encode_query(Command command, std::span<std::uint8_t> out) {
  plat::BeWriter w(out);
  w.u8(command).u8(kQuerySize);
  return w.ok() ? w.size() : 0;
}

inline std::size_t encode_byte_pair(Command command, std::uint8_t a, std::uint8_t b, std::span<std::uint8_t> out) {
  plat::BeWriter w(out);
  w.u8(command).u8(kBytePairSize).u8(a).u8(b);
  return w.ok() ? w.size() : 0;
}

inline std::size_t encode_correction(const LeapCorrection& c, std::span<std::uint8_t> out,
                                     Command command = kSetLeapSecCorr) {
  plat::BeWriter w(out);
  w.u8(command).u8(kCorrectionSize).i8(c.correction).u8(c.source).u32(c.leap_time);
  return w.ok() ? w.size() : 0;
}

inline std::size_t encode_imc_sync_request(std::span<std::uint8_t> out) {
  plat::BeWriter w(out);
  w.u8(kImcTimeSync).u8(kImcSyncRequestSize).u32(0);
  return w.ok() ? w.size() : 0;
}

inline std::size_t encode_source_reply(std::uint8_t source, std::span<std::uint8_t> out) {
  plat::BeWriter w(out);
  w.u8(kGetTodSource).u8(kSourceReplySize).u8(source).u8(0);
  return w.ok() ? w.size() : 0;
}

inline std::size_t encode_time_reply(const TimeReply& t, std::span<std::uint8_t> out,
                                     std::uint8_t length_byte = kTimeReplyLengthByte) {
  plat::BeWriter w(out);
  w.u8(kGetSysTime).u8(length_byte).u32(t.seconds).u8(t.valid).u8(0);
  return w.ok() ? w.size() : 0;
}

inline std::size_t encode_leap_reply(const LeapReply& l, std::span<std::uint8_t> out) {
  plat::BeWriter w(out);
  w.u8(kGetLeapSec).u8(kLeapReplySize).u8(l.leap_sec).u8(l.valid);
  return w.ok() ? w.size() : 0;
}

inline std::size_t encode_correction_reply(const CorrectionReply& c, std::span<std::uint8_t> out) {
  plat::BeWriter w(out);
  w.u8(kGetLeapSecCorr).u8(kCorrectionReplySize).i8(c.correction).u8(0).u32(c.leap_time);
  return w.ok() ? w.size() : 0;
}

inline std::size_t encode_holdover_reply(std::uint32_t holdover, std::span<std::uint8_t> out) {
  plat::BeWriter w(out);
  w.u8(kGetHoldoverTime).u8(kHoldoverReplySize).u32(holdover);
  return w.ok() ? w.size() : 0;
}

// The command of a message and its first argument; false when the message has none.
inline bool decode_first_argument(std::span<const std::uint8_t> in, std::uint8_t& command, std::uint8_t& argument) {
  plat::BeReader r(in);
  std::uint8_t c = 0;
  std::uint8_t a = 0;
  if (!r.u8(c) || !r.skip(1) || !r.u8(a)) {
    return false;
  }
  command = c;
  argument = a;
  return true;
}

// The arguments of a message whose fields the daemon reads (the length byte is not looked at);
// false (out untouched) when the message is shorter than its fields.
inline bool decode_byte_pair(std::span<const std::uint8_t> in, std::uint8_t& a, std::uint8_t& b) {
  plat::BeReader r(in);
  std::uint8_t x = 0;
  std::uint8_t y = 0;
  if (!r.skip(2) || !r.u8(x) || !r.u8(y)) {
    return false;
  }
  a = x;
  b = y;
  return true;
}

inline bool decode_correction(std::span<const std::uint8_t> in, LeapCorrection& out) {
  plat::BeReader r(in);
  LeapCorrection c;
  if (!r.skip(2) || !r.i8(c.correction) || !r.u8(c.source) || !r.u32(c.leap_time)) {
    return false;
  }
  out = c;
  return true;
}

// Each decode reads a reply's values after its command and length bytes (neither looked at);
// false (out untouched) when the input is shorter than the reply.
inline bool decode_source_reply(std::span<const std::uint8_t> in, std::uint8_t& source) {
  plat::BeReader r(in);
  std::uint8_t s = 0;
  if (!r.skip(2) || !r.u8(s) || !r.skip(1)) {
    return false;
  }
  source = s;
  return true;
}

inline bool decode_time_reply(std::span<const std::uint8_t> in, TimeReply& out) {
  plat::BeReader r(in);
  TimeReply t;
  if (!r.skip(2) || !r.u32(t.seconds) || !r.u8(t.valid) || !r.skip(1)) {
    return false;
  }
  out = t;
  return true;
}

inline bool decode_leap_reply(std::span<const std::uint8_t> in, LeapReply& out) {
  plat::BeReader r(in);
  LeapReply l;
  if (!r.skip(2) || !r.u8(l.leap_sec) || !r.u8(l.valid)) {
    return false;
  }
  out = l;
  return true;
}

inline bool decode_correction_reply(std::span<const std::uint8_t> in, CorrectionReply& out) {
  plat::BeReader r(in);
  CorrectionReply c;
  if (!r.skip(2) || !r.i8(c.correction) || !r.skip(1) || !r.u32(c.leap_time)) {
    return false;
  }
  out = c;
  return true;
}

inline bool decode_holdover_reply(std::span<const std::uint8_t> in, std::uint32_t& holdover) {
  plat::BeReader r(in);
  std::uint32_t h = 0;
  if (!r.skip(2) || !r.u32(h)) {
    return false;
  }
  holdover = h;
  return true;
}

}  // namespace todd_wire
