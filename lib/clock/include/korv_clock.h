// libkorv_clock: calls to the time-of-day daemon on "/tmp/.todd".
//
// Each call connects, sends one message (byte 0 command, byte 1 total length, then the
// payload, big-endian), reads the fixed-size reply when the message has one, and closes.
// Setters succeed when their message was sent; whether the daemon took it is not reported.
// Every call returns 0 on success and -1 on failure; out arguments are written only on
// success (and only when given).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A descriptor connected to the daemon (100 tries back to back), or -1. The caller closes it.
int clk_get_socket(void);

// Time-of-day source: 0 the satellite receiver, 1 the user; the library accepts 0 to 4.
int clk_get_tod_source(uint32_t* source);
int clk_set_tod_source(uint32_t source);

// The card's time. text (at least 20 bytes, may be null) receives "YYYY-MM-DD hh:mm:ss" UTC.
int clk_get_sys_time(char* text, uint8_t* time_valid);

// Leap seconds as TAI - UTC and their valid flag.
int clk_get_leap_sec(uint8_t* leap_sec, uint8_t* valid);
int clk_set_leap_sec_from_user(uint8_t leap_sec);

// Pending leap correction (-1, 0, +1) and, in date (at least 11 bytes, may be null), the UTC
// date of the second before the leap event as "Y-M-D" without leading zeros.
int clk_get_leap_sec_corr(int8_t* correction, char* date);
int clk_set_leap_sec_corr(int8_t correction, uint32_t leap_time, uint8_t source);

int clk_req_time_sync(void);
int clk_auto_timescale(uint8_t flag);
int clk_forward_leap_sec(uint8_t leap_sec, uint8_t valid);
int clk_get_holdover_time(uint32_t* holdover);

#ifdef __cplusplus
}  // extern "C"
#endif
