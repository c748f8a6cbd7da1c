// PTP2_Message: the descriptor that carries one PTP message buffer between the port interface,
// the daemon's event queue and the protocol code. Copying a descriptor shares its buffer; the
// buffer is released once, by PTP2_Message_free of its last holder. Buffers are allocated with
// malloc/calloc (std::malloc), since PTP2_Message_free releases them with std::free.
#pragma once

#include <cstdint>

// PortAddress (networkProtocol 2 = UDP/IPv6 with the 16 address octets; 1 = UDP/IPv4) is the
// record the PTP client library exchanges with the daemons, defined once for both.
#include "korv_ptp_records.h"

// PTP messageType values.
inline constexpr std::uint8_t PTP2_MSG_SYNC = 0;
inline constexpr std::uint8_t PTP2_MSG_DELAY_REQ = 1;
inline constexpr std::uint8_t PTP2_MSG_PDELAY_REQ = 2;
inline constexpr std::uint8_t PTP2_MSG_PDELAY_RESP = 3;
inline constexpr std::uint8_t PTP2_MSG_FOLLOW_UP = 8;
inline constexpr std::uint8_t PTP2_MSG_DELAY_RESP = 9;
inline constexpr std::uint8_t PTP2_MSG_PDELAY_RESP_FOLLOW_UP = 10;
inline constexpr std::uint8_t PTP2_MSG_ANNOUNCE = 11;
inline constexpr std::uint8_t PTP2_MSG_SIGNALING = 12;
inline constexpr std::uint8_t PTP2_MSG_MANAGEMENT = 13;

struct PTP2_Message {
  std::uint32_t length;      // length of buffer
  std::uint8_t* buffer;      // the owned allocation
  std::uint32_t dataLength;  // message octets at data
  std::uint8_t* data;        // the message octets (equal to buffer for filled and received messages)
  std::uint8_t messageType;
  std::uint8_t flag;    // option byte of the sender, carried unread
  PortAddress address;  // destination to send to, or source of a received frame
};

void PTP2_Message_init(PTP2_Message* msg);
void PTP2_Message_reset(PTP2_Message* msg);
// Releases the buffer when set, then clears buffer, dataLength, data, messageType, flag and
// address (length is kept).
void PTP2_Message_free(PTP2_Message* msg);
void PTP2_Message_copy(PTP2_Message* dst, const PTP2_Message* src);
void PTP2_Message_set(PTP2_Message* msg, std::uint8_t* buffer, std::uint32_t length, std::uint8_t messageType,
                      std::uint16_t networkProtocol, std::uint8_t flag);
