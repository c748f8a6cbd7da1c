/* libkorv_istate: requests to the parameter daemon (paramd).
 *
 * Every call opens one connection to "/tmp/.paramd", sends one parameter request, reads the
 * reply on the same connection and closes it; the library keeps no state between calls. Ids and
 * indexes are sent as their low 16 bits. Results: 0 when a reply came (the daemon's verdict is in
 * *status), -1 on failure (nothing delivered, *status 0), and -2 for the time-out variant when no
 * reply came within 3 s.
 */
#ifndef KORV_ISTATE_H
#define KORV_ISTATE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ISTATE_API __attribute__((visibility("default")))
#else
#define ISTATE_API
#endif

/* Longest value one request or reply carries (a packet is at most 512 bytes with its 16-byte
   header); a caller's value buffer holds this many bytes and a NUL. A SET or TEST of a longer
   text fails (-1) without contacting the daemon. */
#define ISTATE_VALUE_MAX 496

/* A connected descriptor to the daemon's request socket (100 attempts), or -1. */
ISTATE_API int istate_get_socket(void);

/* SET: validate, store and act on the value text (NULL or "" sends no value). */
ISTATE_API int istate_set_param(int id, int ind1, int ind2, int ind3, const char* value, uint8_t* status);
/* TEST: only validate the value text. */
ISTATE_API int istate_test_param(int id, int ind1, int ind2, int ind3, const char* value, uint8_t* status);

/* GET: the reply's value bytes with a NUL appended go to value (when not NULL, which then also
 * receives *status). */
ISTATE_API int istate_get_param(int id, int ind1, int ind2, int ind3, char* value, uint8_t* status);
/* GET queued ahead of ordinary requests. */
ISTATE_API int istate_get_param_hi_pri(int id, int ind1, int ind2, int ind3, char* value, uint8_t* status);
/* GET that gives up with -2 when no reply is readable within 3 s. */
ISTATE_API int istate_get_param_tmo(int id, int ind1, int ind2, int ind3, char* value, uint8_t* status);

/* The parameter's name (NUL-terminated, when name is not NULL) and its descriptor flags (when
 * flags is not NULL). */
ISTATE_API int istate_get_param_name(int id, char* name, uint16_t* flags);

/* The kind of card this runs on: "IOC". */
ISTATE_API const char* istate_get_card_name(void);

#ifdef __cplusplus
}
#endif

#endif /* KORV_ISTATE_H */
