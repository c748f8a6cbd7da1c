/* Readable dumps of the DTI daemon's records and its small file helpers (libkorv_dti).
 *
 * Each dump prints one record image, one line per field ("label=value"), to standard output
 * (toConsole non-zero, each line followed by a newline) or to syslog at LOG_DEBUG. The images
 * are the daemon's records as they travel and are stored: every field big-endian. */
#ifndef KORV_DTI_DUMP_H
#define KORV_DTI_DUMP_H

#include <stddef.h>
#include <stdint.h>

#include "korv_dti.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Image sizes of the records (the configuration record: DTI_CFG_IMAGE_SIZE). */
enum {
  DTI_OUTPUT_GETALL_SIZE = 40,       /* DTIOutputGetAll */
  DTI_OUTPUT_SETALL_FPGA_SIZE = 136, /* DTIOutputSetAll_FPGA */
  DTI_INPUT_GETALL_FPGA_SIZE = 100,  /* DTIInputGetAll_FPGA */
  DTI_INPUT_GETALL_SIZE = 80         /* DTIInputGetAll */
};

/* Target types of the daemon's configuration record. */
enum { DTISRV_TARGET_IMC = 0, DTISRV_TARGET_IOC = 1, DTISRV_TARGET_EXP = 2 };

/* The configuration record (DTI_CFG_IMAGE_SIZE bytes). It then prints the record's two output
 * get-all records to standard output whatever toConsole says, after writing their port words
 * (0 and 1) into the image: the image is not read-only. */
void dtisrv_dump_dticfg_info(int toConsole, void* cfg);
void dtisrv_dump_output_getall_info(int toConsole, const void* rec);
void dtisrv_dump_output_setall_info(int toConsole, const void* blk);
void dtisrv_dump_input_getall_info(int toConsole, const void* blk);        /* FPGA block */
void dtisrv_dump_input_getall_info_dticfg(int toConsole, const void* rec); /* the daemon's record */

/* Write size bytes to the file at path (a card path: the card root is put in front of an
 * absolute path). With overwrite 0 an existing file is left alone; otherwise the file is
 * created or replaced. A file that cannot be opened is only logged. */
void dtisrv_writefile(int overwrite, const char* path, const void* data, size_t size);

/* Read the whole regular file at path (a card path) into a new buffer of its size plus 64
 * spare bytes, stored in *buffer (the caller frees it with free()). Returns the size read, or
 * 0 with *buffer null when the file cannot be read; an empty file gives 0 and a buffer. */
size_t dtisrv_readfile(const char* path, void** buffer);

/* "imc", "ioc", "exp" or "unknown". */
const char* dtisrv_get_targettype_str(int target);

#ifdef __cplusplus
} /* extern "C" */
#endif
#endif /* KORV_DTI_DUMP_H */
