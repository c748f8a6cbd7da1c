/* Client calls to the DTI daemon dtisrv on "/tmp/.dtisrv" (libkorv_dti).
 *
 * Every call builds one DtiApiRequest (a 32-bit big-endian command id and the command's
 * arguments), opens one connection, sends it, reads the raw reply of the size the command
 * defines (when it has one) and closes. Results: 0 success, -1 failure. Multi-byte replies
 * are big-endian on the wire; the calls hand them out in host order.
 *
 * While the file "/tmp/dtisrv_api_norun" exists (created by the operator), every request but
 * DTISRV_API_ID_GET_DEBUG and DTISRV_API_ID_SET_DEBUG is refused without contacting the
 * daemon: the call returns -1 and its reply is all zeros. */
#ifndef KORV_DTI_H
#define KORV_DTI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Command ids of the daemon's dispatch table. */
typedef enum DtiApiId {
  DTISRV_API_ID_SET_SHELFID = 0,
  DTISRV_API_ID_SET_INPUTSTATE = 1,
  DTISRV_API_ID_GET_INPUTSTATUS = 2,
  DTISRV_API_ID_SET_OUTPUTSTATE = 3,
  DTISRV_API_ID_GET_OUTPUTSTATUS = 4,
  DTISRV_API_ID_SET_TODMSGMODE = 5,
  DTISRV_API_ID_SET_ROOTPRIORITY = 6,
  DTISRV_API_ID_SET_TOD = 7,
  DTISRV_API_ID_SET_CLOCKTYPE = 8,
  DTISRV_API_ID_SET_CLOCKLOOPSTATUS = 9,
  DTISRV_API_ID_SET_IPV4 = 10,
  DTISRV_API_ID_GET_ACTIVE_INPUT = 11,
  DTISRV_API_ID_GET_ROOTSERVERINFO = 12,
  DTISRV_API_ID_GET_UPSTREAMSERVERSTATUS = 13,
  DTISRV_API_ID_GET_CABLEDELAY = 14,
  DTISRV_API_ID_GET_INPUTLEDCOLOR = 15,
  DTISRV_API_ID_GET_OUTPUTLEDCOLOR = 16,
  DTISRV_API_ID_GET_REFLEDCOLOR = 17,
  DTISRV_API_ID_GET_DEBUG = 18,
  DTISRV_API_ID_SET_DEBUG = 19,
  DTISRV_API_ID_GET_INPUTLINKSTATUS = 20,
  DTISRV_API_ID_GET_OUTPUTLINKSTATUS = 21,
  DTISRV_API_ID_SET_JAMSYNC = 22,
  DTISRV_API_ID_SET_LEAPSECONDS = 23,
  DTISRV_API_ID_SET_GPSSEC = 24,
  DTISRV_API_ID_GET_DAEMONSTATUS = 25,
  DTISRV_API_ID_SET_HOPPATH = 26,
  DTISRV_API_ID_GET_FPGA_STATUS = 27,
  DTISRV_API_ID_SET_TRIGGERTIME = 28,
  DTISRV_API_ID_SET_FOREGROUND = 29,
  DTISRV_API_ID_SET_CURR_ACT_REF = 30,
  DTISRV_API_ID_GET_TOD = 31,
  DTISRV_API_ID_SET_INPSELTIMINGLOOPVAL = 32,
  DTISRV_API_ID_MAX = 33 /* end of the table, never sent */
} DtiApiId;

/* Sizes of the multi-byte replies and records. */
enum {
  DTI_ROOT_SERVER_INFO_SIZE = 12,
  DTI_UPSTREAM_SERVER_STATUS_SIZE = 2,
  DTI_CFG_IMAGE_SIZE = 1072, /* the daemon's configuration record image (DTISRVCfg) */
  DTI_DEBUG_RECORD_SIZE = 36
};

/* The debug record of DTISRV_API_ID_SET_DEBUG: a sub-command and its argument, sent as nine
 * big-endian words. Sub-commands: 1 set the daemon's debug flags, 2 print its configuration
 * record to syslog, 3 force time-of-day valid, 4 server device type, 5 server status flag,
 * 6 write the record to "/tmp/dticfg.dmp", 7 clear the statistics, 8 stop the daemon. */
typedef struct DtiApiDebugRecord {
  uint32_t cmd;
  uint32_t value;
  uint32_t spare[7];
} DtiApiDebugRecord;

/* Trace every request and reply byte by byte (non-zero), to standard output when
 * g_dtiapi_dbg_fg is non-zero, else to syslog at LOG_DEBUG. Both 0 at load. */
extern int g_dtiapi_dbg_flag;
extern int g_dtiapi_dbg_fg;

/* Transport. */
int dti_get_client_socket(void); /* a stream socket connected to the daemon, or -1 */
/* Send request_len bytes (the first four the big-endian command id); when reply is non-null
 * and reply_len positive, receive exactly reply_len raw bytes into it. */
int dti_send_api_request(const void* request, int request_len, void* reply, int reply_len);
int dti_send_api_request_cmd_only(int cmd, void* reply, int reply_len);

/* Calls. A port is one of the two DTI ports, 0 or 1; byte arguments are sent as their low
 * 8 bits. An out pointer may be null (the answer is then dropped). */
int dti_set_shelfid(int shelfid);
int dti_set_input_state(int port, int state);
int dti_get_input_status(int port, uint32_t* status);
int dti_set_output_state(int port, int state);
int dti_get_output_status(int port, uint32_t* status);
int dti_set_tod_message_mode(int mode);
int dti_set_root_priority(int port, int priority);
int dti_set_tod(int tod_source);
int dti_set_clock_type(int type);
int dti_set_clock_loop_status(int state);
/* The address as a number, first octet most significant (192.168.250.11 is 0xC0A8FA0B). */
int dti_set_dti_ipv4(uint32_t address);
int dti_get_active_input(uint8_t* input); /* 255 until an answer came */
int dti_get_root_server_info(int port, uint8_t info[DTI_ROOT_SERVER_INFO_SIZE]);
int dti_get_upstream_server_status(int port, uint8_t status[DTI_UPSTREAM_SERVER_STATUS_SIZE]);
int dti_get_cable_delay(int port, uint32_t* delay);
int dti_get_input_led_color(int port, uint32_t* color);
int dti_get_output_led_color(int port, uint32_t* color);
int dti_get_ref_led_color(uint32_t* color);
int dti_get_debug(uint8_t image[DTI_CFG_IMAGE_SIZE]); /* raw configuration record image */
int dti_set_sebug(const DtiApiDebugRecord* record);
/* Input link status of the port and the kind of server at its far end (0 management card,
 * 1 I/O card, 2 expansion shelf, 3 unknown); both 0 when the call fails. */
int dti_get_input_link_status_ex(int port, uint32_t* link_status, uint32_t* upstream_kind);
int dti_get_input_link_status(int port, uint32_t* link_status);
int dti_get_output_link_status(int port, uint32_t* status);
int dti_set_jamsync(uint32_t value);
int dti_set_leapseconds(int leapseconds);
int dti_set_gpssec(uint32_t seconds);
int dti_get_daemon_status(uint32_t* status); /* 0 until an answer came */
int dti_set_hop_count(int port, uint32_t hop_mask);
int dti_get_fpga_status_ex(uint32_t which, uint32_t* status); /* 0 until an answer came */
int dti_get_fpga_status(uint32_t* status);
int dti_set_triggertime(uint32_t time);
int dti_set_foreground(int flag);
int dti_set_curr_act_ref(int reference);
int dti_get_tod(uint32_t* tod_source); /* all ones until an answer came */
int dti_set_inpsel_timingloop_value(uint32_t ticks);

/* Device names (no daemon involved): copy "/dev/fpga_pci" (14 bytes with its NUL) or
 * "/proc/fpga_pci" (15 bytes) into out; return out. */
char* dti_get_devicename(char* out);
char* dti_get_devprocname(char* out);

#ifdef __cplusplus
} /* extern "C" */
#endif
#endif /* KORV_DTI_H */
