/* libkorv_ccom: requests to the card-communication daemon (cardlinkd).
 *
 * A program sends messages to a daemon of another card (0 the management card, 1 IOC1,
 * 2 IOC2), registers a daemon id with the local daemon, asks for a card's link status and
 * statistics, reads and sets the inter-card address set, and reads the probe data channels.
 * Every call opens its own connection to "/tmp/.cardlinkd", sends one request, reads one reply
 * (except ccom_forward_probe) and closes. Results: 0 success, -1 failure; out arguments are
 * written only on success (a null out pointer is skipped).
 */
#ifndef KORV_CCOM_H
#define KORV_CCOM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define CCOM_API __attribute__((visibility("default")))
#else
#define CCOM_API
#endif

/* Card ids on the card link. */
#define CCOM_CARD_IMC 0
#define CCOM_CARD_IOC1 1
#define CCOM_CARD_IOC2 2

/* Daemon ids of the far card's registry. */
#define CCOM_DAEMON_ALARM 1
#define CCOM_DAEMON_PARAMD 3
#define CCOM_DAEMON_HSBD 4
#define CCOM_DAEMON_PARAMD_REPLY 6
#define CCOM_DAEMON_TODD 7
#define CCOM_DAEMON_PROBE 8
#define CCOM_DAEMON_REFSRV 9

/* Size limits. */
#define CCOM_MAX_PAYLOAD 1014     /* data bytes of one forwarded message */
#define CCOM_MAX_REGISTER_PATH 60 /* characters of a registered socket path */
#define CCOM_STATISTICS_SIZE 76   /* the daemon's statistics record */
#define CCOM_PROBE_BLOCK_SIZE 1024

/* A connected descriptor to the daemon's service socket, or -1. */
CCOM_API int service_get_socket(void);
/* A connected descriptor to a probe socket (card path), or -1. */
CCOM_API int probe_get_socket(const char* path);

/* Register socket path (at most 60 characters) under daemon_id; *result: 0 registered, other
 * values refused. */
CCOM_API int ccom_register(uint8_t daemon_id, const char* path, uint8_t* result);
/* Link status of a card. Returns 0 also when the daemon reports the channel down: *status
 * then holds the daemon's non-zero result byte. */
CCOM_API int ccom_get_status(uint8_t card_id, uint8_t* status);
/* The 76-byte statistics record of a card; -1 when the channel to it is down. */
CCOM_API int ccom_get_statistic(uint8_t card_id, uint8_t* record);
CCOM_API int ccom_get_ipaddr_set(uint8_t* ip_set);
CCOM_API int ccom_set_ipaddr_set(uint8_t ip_set, uint8_t* result);
/* Hand a payload (fewer than 1015 bytes) to the daemon for daemon_id of card card_id.
 * 0 when the local daemon could send it (*result := its value byte); delivery at the far card
 * is not confirmed. ccom_forward_ack sends the same bytes and logs its own messages. */
CCOM_API int ccom_forward(uint8_t card_id, uint8_t daemon_id, const void* payload, int length, uint8_t* result);
CCOM_API int ccom_forward_ack(uint8_t card_id, uint8_t daemon_id, const void* payload, int length, uint8_t* result);
/* A probe record for probe channel 1 or 2 (daemon_id 8); no reply is read. */
CCOM_API int ccom_forward_probe(uint8_t daemon_id, uint8_t channel, const void* payload, int length);
/* One block of at most 1024 bytes from probe channel 1 or 2 into buffer (1024 bytes). The
 * channel's connection is opened on first use and kept; 0 with *length 0 when the daemon closed
 * it, and the next call connects anew. */
CCOM_API int ccom_get_probe_data(int channel, void* buffer, int32_t* length);
CCOM_API int ccom_probe_enable(uint8_t channel);
/* Closes the channel's kept connection, then tells the daemon. */
CCOM_API int ccom_probe_disable(int channel);

#ifdef __cplusplus
}
#endif

#endif /* KORV_CCOM_H */
