// libkorv_rcom: requests to the timing-engine link daemon.
//
// Each GET, SET or file call sends one request datagram to "/tmp/udpScomServer" and waits for
// the answer on a reply endpoint of its own, "/tmp/udpToScom<thread id>"; raw messages are
// sent from "/tmp/udpToScom00" and get no answer. Results are the status the engine or the
// daemon answered (negative: failure) or one of the library's codes below.
#pragma once

#include <stdint.h>

#include "korv_local_udp.h"

// Library result codes.
#define RCOM_NO_REPLY (-1000000)      // time-out, receive error or a reply of the wrong size
#define RCOM_BAD_SEQUENCE (-1000001)  // a fourth reply carrying another sequence number
#define RCOM_BAD_ID (-1000002)        // GET reply for another parameter id
#define RCOM_BAD_INDEX1 (-1000003)    // GET reply for another index 1
#define RCOM_BAD_INDEX2 (-1000004)    // GET reply for another index 2

// Longest raw message payload.
#define RCOM_MAX_MSG_DATA 1050

extern "C" {

// The calling thread's kernel thread id.
int get_task_id(void);

// Reads engine parameter id (index1, index2). The value is stored only when the reply's
// sequence number, id and both indexes match.
int rcom_get_value(int16_t id, int16_t index1, int16_t index2, uint32_t* value);

// Writes engine parameter id (index1, index2).
int rcom_set_value(int16_t id, int16_t index1, int16_t index2, uint32_t value);

// Downloads the program file at path (fewer than 100 characters; a longer path or none gives
// -1) to the engine. Returns the daemon's final status.
int rcom_send_file(const char* path);

// Passes length bytes of data to serial-link port link_port. Returns 1 (whether or not the
// datagram could be sent), or -1 when length exceeds 1050 or data is missing.
int rcom_send_msg(int link_port, const void* data, unsigned length);

}  // extern "C"

// A new bound endpoint on the calling thread's reply path; thread_id receives the thread id
// that names it (the kernel thread id masked to 24 bits). The caller deletes the endpoint.
// Returns nullptr only when no memory is left.
CLocalUdp* CreateDynamicSocket(int* thread_id);
