/* Client calls to the health-monitor daemon hmonsrv on "/tmp/.hmon" (libkorv_hmon).
 *
 * The monitor watches the card's hardware and counts daemon kills. Each call opens one
 * connection, sends a one- or three-byte request, reads the statistics reply when there is
 * one, and closes. All log lines go to syslog at LOG_LOCAL4 | LOG_DEBUG. */
#ifndef KORV_HMON_H
#define KORV_HMON_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Request command bytes (HealthMonitorRequest: raw bytes, no header, no length). */
enum {
  HMON_CMD_ETH_STATE = 222,     /* 222, port, state: port 0 (eth2) / 1 (eth3) enabled or not */
  HMON_CMD_ETH_IN_CONFIG = 186, /* 186, port, flag: 1 being reconfigured, 0 finished */
  HMON_CMD_GET_STATS = 173      /* 173: answered with a HealthMonitorStats record */
};

/* Results. */
enum {
  HMON_OK = 0,
  HMON_ERR_ARG = -1,      /* an argument out of range; nothing sent */
  HMON_ERR_CONNECT = -20, /* no connection to the monitor */
  HMON_ERR_SEND = -40,    /* the request was not sent (in time) */
  HMON_ERR_RECV = -50     /* no statistics (in time) */
};

/* Size of the statistics record on the wire: 23 signed 32-bit big-endian words. */
enum { HMON_STATS_SIZE = 92 };

/* The monitor's statistics, in host order (decoded from the 92-byte reply). */
typedef struct HealthMonitorStats {
  int32_t fpga_temp_cur; /* FPGA temperature, degrees Celsius */
  int32_t fpga_temp_max;
  int32_t fpga_temp_min;
  int32_t vccint_cur; /* VCCint supply, millivolts */
  int32_t vccint_max;
  int32_t vccint_min;
  int32_t vccaux_cur; /* VCCaux supply, millivolts */
  int32_t vccaux_max;
  int32_t vccaux_min;
  int32_t eth2_link; /* non-zero: link up */
  int32_t eth3_link;
  int32_t dti_out1_state; /* 0 down, 1 up, 2 disabled, 3 error */
  int32_t dti_out2_state;
  int32_t kills_dtisrv; /* kill counts of the daemons */
  int32_t kills_paramd;
  int32_t kills_alarmd;
  int32_t kills_cardlinkd;
  int32_t kills_todd;
  int32_t kills_enginelinkd;
  int32_t kills_ptp_port0;
  int32_t kills_ptp_port1;
  int32_t kills_hsbd;
  int32_t watchdog_timeout; /* seconds */
} HealthMonitorStats;

/* Tell the monitor whether packet port 0 or 1 is enabled (1) or disabled (0). Arguments are
 * checked on their low 8 bits. 0, -1, -20 or -40. */
int hmon_set_eth_state(int port, int state);

/* Tell the monitor that packet port 0 or 1 is being reconfigured (1) or is done (0).
 * 0, -1, -20 or -40. */
int hmon_eth_in_config(int port, int flag);

/* Fetch the statistics. Waits up to 15 s to send and up to 15 s for the reply. A reply shorter
 * than 92 bytes still counts: only the fields it carries are replaced. 0, -1 (null record),
 * -20, -40 or -50. */
int hmon_get_stats(HealthMonitorStats* stats);

#ifdef __cplusplus
} /* extern "C" */
#endif
#endif /* KORV_HMON_H */
