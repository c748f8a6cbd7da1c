/*
 * Manages a message descriptor that points at a malloc'ed buffer: set attaches it without copying,
 * and free releases it and clears every field but length.
 */
#include "ptpstack/message.h"

#include <cstdlib>

void PTP2_Message_init(PTP2_Message* msg) { *msg = PTP2_Message{}; }

void PTP2_Message_reset(PTP2_Message* msg) { *msg = PTP2_Message{}; }

void PTP2_Message_free(PTP2_Message* msg) {
  if (msg->buffer != nullptr) {
    std::free(msg->buffer);
  }
  msg->buffer = nullptr;
  msg->dataLength = 0;
  msg->data = nullptr;
  msg->messageType = 0;
  msg->flag = 0;
  msg->address = PortAddress{};
}

// Copies the pointers, not the bytes. Both descriptors then share one buffer, so only one of them
// may be passed to PTP2_Message_free().
void PTP2_Message_copy(PTP2_Message* dst, const PTP2_Message* src) { *dst = *src; }

void PTP2_Message_set(PTP2_Message* msg, std::uint8_t* buffer, std::uint32_t length, std::uint8_t messageType,
                      std::uint16_t networkProtocol, std::uint8_t flag) {
  msg->buffer = buffer;
  msg->data = buffer;
  msg->length = length;
  msg->dataLength = length;
  msg->messageType = messageType;
  msg->address.networkProtocol = networkProtocol;
  msg->flag = flag;
}
