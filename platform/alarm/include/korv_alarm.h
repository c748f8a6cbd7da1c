/* libkorv_alarm: raise, clear and query the card's alarms.
 *
 * On the card the alarm library belongs to the platform; this is our stand-in, which records
 * every call under the card root (see platform/alarm_store.h) so that tests and the simulator
 * can see what was raised and cleared. */
#ifndef KORV_ALARM_H
#define KORV_ALARM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of the summary that query_event_summary() writes. */
#define KORV_ALARM_SUMMARY_BYTES 14

/* Raise (state 1) or clear (state 0) one instance of an alarm, with a value that goes with the
 * event. Returns 0 when the alarm was reported, non-zero otherwise. */
int send_event(uint32_t event_id, uint32_t instance, uint32_t state, uint32_t value);

/* The same with a block of data (for example an 8-byte clock identity). A negative result is a
 * failure. */
int send_event_with_data(uint32_t event_id, uint32_t instance, uint32_t state, const void* data, int length);

/* Whether this instance of the alarm is active: 0 on success with *raised non-zero while it is
 * raised and *value the value it was raised with (value may be NULL). reserved is 0. */
int query_event(uint32_t event_id, uint32_t instance, uint32_t reserved, uint8_t* raised, uint32_t* value);

/* One bit per alarm id with any instance raised: id i at byte i / 8, bit i % 8 counted from the
 * least significant bit. summary must hold KORV_ALARM_SUMMARY_BYTES bytes. Returns 0 with
 * *length set to 14. */
int query_event_summary(uint8_t* summary, int* length);

#ifdef __cplusplus
}
#endif

#endif
